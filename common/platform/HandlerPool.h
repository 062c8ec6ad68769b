// THandlerPool: threads that run posted handlers, for work that may block and so must not
// run on an I/O thread (the servers' handlers, IoRuntime.h) or must never wait for
// another job (the task scheduler's jobs, ThreadPool.h). A handler runs on an idle thread,
// or on a new one while fewer than Most run (0: no bound, so a handler never waits for
// another); beyond that it waits in the queue, where the handlers of each key (a peer's
// address) take turns (TTurnQueue, common/TurnQueue.h): many handlers of one key never make
// another key's handler wait for more than one of each key's, and a key that had no turn
// lately goes first. Beyond Kept, a thread that finds nothing to
// do ends. Threads are named "<Name>-1", "<Name>-2" ... in the order they start.
//
// Threads: Post from any thread, also from a handler. Join (and destruction) runs what is
// queued, then ends and joins every thread; the bounded Join drops what is still queued
// when its bound passes and leaves a thread still busy then to end on its own.
//
// Ownership: the queue and the thread records live in a core shared with the threads, so
// a thread left running past a bounded Join never outlives what it uses; it also holds
// the KeepAlive object given at construction (its owner's I/O context, say) until it ends.
//
// Locking: TCore::Lock guards the queue and the thread records; handlers run outside it. A
// thread marks its end in TCore::Ends while holding it, so the end counts at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TurnQueue.h"
#include "common/platform/Mutex.h"
#include "common/platform/ThreadEnds.h"

namespace korva {

class THandlerPool {
 public:
  THandlerPool(size_t Kept, size_t Most, std::string Name, std::shared_ptr<void> KeepAlive = nullptr);
  ~THandlerPool() { Join(); }
  THandlerPool(const THandlerPool&) = delete;
  THandlerPool& operator=(const THandlerPool&) = delete;

  // Queues Handler under Key (its turn among the keys waiting, see TTurnQueue). An
  // exception escaping it is dropped (its owner reports its own failures). Throws when the
  // pool is stopping or no thread can be started.
  void Post(std::function<void()> Handler, const std::string& Key = {});
  // Runs what is queued, then ends and joins every thread; idempotent.
  void Join() { Join(TThreadEnds::NoBound); }
  // As Join, for at most Bound: then what is still queued is dropped (destroyed on this
  // thread) and a thread still running a handler is detached, to end once that handler
  // returns; it keeps the pool's core and the KeepAlive object until then. Returns the
  // number of threads so left (0: all joined). TThreadEnds::NoBound: as Join.
  size_t Join(std::chrono::milliseconds Bound);

  // Threads alive now (busy and idle), those idle, and the handlers waiting for one.
  size_t ThreadCount() const;
  size_t IdleCount() const;
  size_t QueuedCount() const;

 private:
  struct TCore {
    TMutex Lock;  // guards every field below but Ends
    std::condition_variable Wake;  // a handler queued, or the stop
    TTurnQueue<std::function<void()>> Queue GUARDED_BY(Lock);
    size_t Idle GUARDED_BY(Lock) = 0;
    size_t Started GUARDED_BY(Lock) = 0;
    bool Stopping GUARDED_BY(Lock) = false;
    std::map<std::thread::id, std::thread> Threads GUARDED_BY(Lock);
    TThreadEnds Ends;  // the threads that left their loop, not joined yet; locked after Lock
  };

  static void Worker(std::shared_ptr<TCore> Core, size_t Kept, std::string Name, std::shared_ptr<void> KeepAlive);
  static void ReapFinishedLocked(TCore& Core) REQUIRES(Core.Lock);

  const size_t FKept;
  const size_t FMost;
  const std::string FName;
  const std::shared_ptr<void> FKeepAlive;
  const std::shared_ptr<TCore> FCore = std::make_shared<TCore>();
};

}  // namespace korva
