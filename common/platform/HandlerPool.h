// THandlerPool: threads that run posted handlers, for work that may block and so must not
// run on an I/O thread (the servers' handlers, IoRuntime.h) or must never wait for
// another job (the task scheduler's jobs, ThreadPool.h). A handler runs on an idle thread,
// or on a new one while fewer than Most run (0: no bound, so a handler never waits for
// another); beyond that it waits in the queue. Beyond Kept, a thread that finds nothing to
// do ends. Threads are named "<Name>-1", "<Name>-2" ... in the order they start.
//
// Threads: Post from any thread, also from a handler. Destruction (Join) runs what is
// queued, then ends and joins every thread: handlers must end by themselves.
//
// Locking: FLock guards the queue and the thread records; handlers run outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/Mutex.h"

namespace korva {

class THandlerPool {
 public:
  THandlerPool(size_t Kept, size_t Most, std::string Name);
  ~THandlerPool() { Join(); }
  THandlerPool(const THandlerPool&) = delete;
  THandlerPool& operator=(const THandlerPool&) = delete;

  // Queues Handler. An exception escaping it is dropped (its owner reports its own
  // failures). Throws when the pool is stopping or no thread can be started.
  void Post(std::function<void()> Handler) EXCLUDES(FLock);
  // Runs what is queued, then ends every thread; idempotent.
  void Join() EXCLUDES(FLock);

  // Threads alive now (busy and idle), and those idle.
  size_t ThreadCount() const EXCLUDES(FLock);
  size_t IdleCount() const EXCLUDES(FLock);

 private:
  void Worker(size_t Number) EXCLUDES(FLock);
  void ReapFinishedLocked() REQUIRES(FLock);

  const size_t FKept;
  const size_t FMost;
  const std::string FName;
  mutable TMutex FLock;  // guards every field below
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue GUARDED_BY(FLock);
  size_t FIdle GUARDED_BY(FLock) = 0;
  size_t FStarted GUARDED_BY(FLock) = 0;
  bool FStopping GUARDED_BY(FLock) = false;
  std::map<std::thread::id, std::thread> FThreads GUARDED_BY(FLock);
  std::vector<std::thread::id> FFinished GUARDED_BY(FLock);  // ended threads not joined yet
};

}  // namespace korva
