// Giving memory back to the system after a large document.
//
// A document of several MiB becomes many times its size while it is parsed, imported and
// announced, on whichever thread handed it over (an I/O thread of the POS listener, or a
// handler thread). The C library keeps what was freed in that thread's arena for later
// use, so without help the server's resident memory stays at its highest. After a
// document of LargeDocumentBytes or more, the road that freed it calls ReturnFreeMemory.
#pragma once

#include <cstddef>

namespace korva {

constexpr size_t LargeDocumentBytes = 1024 * 1024;

// Has the C library serve every block of LargeBlockBytes or more from memory of its own,
// given back to the system as soon as it is freed (instead of a threshold that grows
// with the largest block freed so far). The server program calls it first thing.
constexpr size_t LargeBlockBytes = 256 * 1024;
void KeepLargeBlocksApart();

// Has the C library keep at most MallocArenasMost arenas. By default it makes one per
// thread that allocates while the others' are busy, up to eight per core, and each keeps
// what its thread freed: a burst over many threads then leaves the memory of each behind.
// The server program calls it first thing.
constexpr int MallocArenasMost = 4;
void BoundMallocArenas();

// Returns the free memory of every arena to the system (malloc_trim). Thread-safe; costs
// a walk over the heap, so it is for large documents only. It holds each arena's lock
// while it walks it, so it is never called from a thread of lowered priority (the thread
// pool's jobs): one that lost the processor there would keep every thread allocating
// from that arena waiting until the machine's other work let it run again.
void ReturnFreeMemory();

}  // namespace korva
