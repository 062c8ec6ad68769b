// TReadWriteSync: a multi-reader, single-writer lock that lets no writer starve: once a
// writer waits, new readers wait behind it. Not re-entrant: a thread holding it must not
// take it again (a nested read would deadlock behind a waiting writer), and a read lock
// is never upgraded (release it, take the write lock, check again).
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/platform/Mutex.h"

namespace korva {

class CAPABILITY("mutex") TReadWriteSync {
 public:
  void BeginRead() ACQUIRE_SHARED();
  void EndRead() RELEASE_SHARED();
  void BeginWrite() ACQUIRE();
  void EndWrite() RELEASE();

  // std::shared_lock / std::unique_lock compatibility.
  void lock_shared() ACQUIRE_SHARED() { BeginRead(); }
  void unlock_shared() RELEASE_SHARED() { EndRead(); }
  void lock() ACQUIRE() { BeginWrite(); }
  void unlock() RELEASE() { EndWrite(); }

  // The writers waiting for the lock now (for tests and diagnostics).
  int WaitingWriters();

 private:
  std::mutex FLock;  // guards the three counters below
  std::condition_variable FChanged;
  int FReaders = 0;
  int FWritersWaiting = 0;
  bool FWriting = false;
};

}  // namespace korva
