// TThreadPool: runs jobs on pooled threads and lets their starter follow each job's status
// and wait for it. Every job starts at once on a kept idle thread or a new one, so a job
// never waits for another to finish (a THandlerPool without a bound below it, whose
// threads are named "job-N").
//
// GlobalThreadPool is the module's one pool, made on first use; the task scheduler runs
// its jobs on it and nothing else does. Jobs run at the lowest disk priority
// (LowerCurrentThreadIoPriority), so a backup yields the disk to the order road, and at the
// normal CPU priority: a job holds the C library's arena locks (every allocation) and the
// logger's, which the road needs too, so a job that lost the processor must get it back as
// soon as any thread. ReleaseGlobalThreadPool frees it (waiting for the jobs that run); the
// module's `ReleaseThreadPool` export calls it, so that a host can stop the pool's
// threads before it unloads the module. A later use makes a new pool.
//
// Threads: every operation may be called from any thread. A job's status changes under
// its own lock; waiting never holds a pool lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/platform/HandlerPool.h"

namespace korva {

// Idle threads the global pool keeps for reuse.
constexpr size_t GlobalThreadPoolKeptThreads = 4;

class TPoolJob {
 public:
  enum class TStatus { WaitingToRun, Running, Completed, Canceled, Exception };

  TStatus Status() const;
  // Completed, canceled or ended by an exception.
  bool Ended() const;
  // Blocks until the job has ended.
  void Wait() const;
  // False when the job has not ended within Timeout.
  bool WaitFor(std::chrono::milliseconds Timeout) const;

 private:
  friend class TThreadPool;
  void SetStatus(TStatus Value);

  mutable std::mutex FLock;  // guards FStatus
  mutable std::condition_variable FChanged;
  TStatus FStatus = TStatus::WaitingToRun;
};

class TThreadPool {
 public:
  explicit TThreadPool(size_t KeptThreads);
  // Waits until every job started has ended.
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // Starts Work as a job and returns it. An exception escaping Work ends the job with
  // status Exception. Throws when no thread can be started.
  std::shared_ptr<TPoolJob> Run(std::function<void()> Work);

 private:
  void JobEnded();

  std::mutex FLock;  // guards FPending
  std::condition_variable FIdle;
  size_t FPending = 0;  // jobs started and not ended
  THandlerPool FScheduler;
};

// The module's pool, made on first use. The reference keeps it alive while a caller uses
// it, also across ReleaseGlobalThreadPool.
std::shared_ptr<TThreadPool> GlobalThreadPool();
// Drops the module's pool; it is freed once no caller holds it any more. A second call
// does nothing.
void ReleaseGlobalThreadPool();

}  // namespace korva
