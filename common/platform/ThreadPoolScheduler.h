// TThreadPoolScheduler: runs each task on a thread of its own. Finished threads wait for
// the next task; at most PoolSize of them are kept idle for reuse, the others end. When
// every kept thread is busy a new thread is started, so a task never waits for another
// task to finish.
//
// Owned by its user (the module's TThreadPool, which runs the task scheduler's jobs; the
// servers' handler threads are their I/O runtime's, IoRuntime.h). Start may be called from
// any thread. Destruction stops idle threads and joins every thread: tasks must end by
// themselves.
//
// Locking: FLock guards every field below it; tasks run outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korva {

class TThreadPoolScheduler {
 public:
  explicit TThreadPoolScheduler(size_t PoolSize);
  ~TThreadPoolScheduler();
  TThreadPoolScheduler(const TThreadPoolScheduler&) = delete;
  TThreadPoolScheduler& operator=(const TThreadPoolScheduler&) = delete;

  // Runs Task on an idle kept thread or on a new one. An exception escaping Task is
  // swallowed (the task's owner reports its own failures). Throws when no thread can be
  // started (std::system_error) or the scheduler is being destroyed.
  void Start(std::function<void()> Task);

  size_t PoolSize() const { return FPoolSize; }
  // Threads alive now (busy and idle).
  size_t ThreadCount() const;
  size_t IdleCount() const;

 private:
  void Worker(std::function<void()> Task);
  void ReapFinishedLocked();

  const size_t FPoolSize;
  mutable std::mutex FLock;  // guards FTasks, FIdle, FStopping, FThreads, FFinished
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;  // handed to idle threads
  size_t FIdle = 0;
  bool FStopping = false;
  std::map<std::thread::id, std::thread> FThreads;
  std::vector<std::thread::id> FFinished;  // ended threads not joined yet
};

}  // namespace korva
