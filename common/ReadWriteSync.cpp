#include "common/ReadWriteSync.h"

namespace korva {

void TReadWriteSync::BeginRead() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] { return !FWriting && FWritersWaiting == 0; });
  ++FReaders;
}

void TReadWriteSync::EndRead() {
  std::lock_guard lock(FLock);
  if (--FReaders == 0) FChanged.notify_all();
}

void TReadWriteSync::BeginWrite() {
  std::unique_lock lock(FLock);
  ++FWritersWaiting;
  FChanged.wait(lock, [this] { return !FWriting && FReaders == 0; });
  --FWritersWaiting;
  FWriting = true;
}

void TReadWriteSync::EndWrite() {
  std::lock_guard lock(FLock);
  FWriting = false;
  FChanged.notify_all();
}

}  // namespace korva
