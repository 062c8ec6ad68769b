// TReadWriteSync: a multi-reader, single-writer lock that lets no writer starve: once a
// writer waits, new readers wait behind it. Not re-entrant: a thread holding it must not
// take it again (a nested read would deadlock behind a waiting writer), and a read lock
// is never upgraded (release it, take the write lock, check again).
#pragma once

#include <condition_variable>
#include <mutex>

namespace korva {

class TReadWriteSync {
 public:
  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // std::shared_lock / std::unique_lock compatibility.
  void lock_shared() { BeginRead(); }
  void unlock_shared() { EndRead(); }
  void lock() { BeginWrite(); }
  void unlock() { EndWrite(); }

 private:
  std::mutex FLock;  // guards the three counters below
  std::condition_variable FChanged;
  int FReaders = 0;
  int FWritersWaiting = 0;
  bool FWriting = false;
};

}  // namespace korva
