#include "common/platform/Memory.h"

#include <malloc.h>

namespace korva {

void KeepLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(LargeBlockBytes)); }

void BoundMallocArenas() { mallopt(M_ARENA_MAX, MallocArenasMost); }

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace korva
