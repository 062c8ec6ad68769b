#include "common/ReadWriteSync.h"

namespace korva {

// The lock this class implements is not a capability the analysis can follow through the
// counters; its callers are checked instead.

void TReadWriteSync::BeginRead() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return !FWriting && FWritersWaiting == 0; });
  ++FReaders;
}

void TReadWriteSync::EndRead() NO_THREAD_SAFETY_ANALYSIS {
  std::lock_guard lock(FLock);
  if (--FReaders == 0) FChanged.notify_all();
}

void TReadWriteSync::BeginWrite() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(FLock);
  ++FWritersWaiting;
  FChanged.wait(lock, [this] { return !FWriting && FReaders == 0; });
  --FWritersWaiting;
  FWriting = true;
}

void TReadWriteSync::EndWrite() NO_THREAD_SAFETY_ANALYSIS {
  std::lock_guard lock(FLock);
  FWriting = false;
  FChanged.notify_all();
}

int TReadWriteSync::WaitingWriters() {
  std::lock_guard lock(FLock);
  return FWritersWaiting;
}

}  // namespace korva
