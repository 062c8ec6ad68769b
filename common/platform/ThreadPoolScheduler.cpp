/*
 * Runs each started task on a worker thread: a waiting idle worker takes it from FTasks, otherwise
 * a new thread is started with it. A worker loops running tasks and parks as idle. It leaves when
 * the pool already has FPoolSize idle threads or stopping begins, and it records its id in
 * FFinished as it leaves. Start joins and forgets those recorded threads under FLock. The
 * destructor empties the queue, wakes idle workers and joins them all.
 */
#include "common/platform/ThreadPoolScheduler.h"

#include <stdexcept>

namespace korva {

TThreadPoolScheduler::TThreadPoolScheduler(size_t PoolSize) : FPoolSize(PoolSize) {}

TThreadPoolScheduler::~TThreadPoolScheduler() {
  // The threads are moved out and joined outside FLock, because a worker must take FLock to record
  // its end; joining under the lock would deadlock.
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    FTasks.clear();
    threads.swap(FThreads);
  }
  FWake.notify_all();
  for (auto& [id, thread] : threads) thread.join();
}

void TThreadPoolScheduler::Start(std::function<void()> Task) {
  std::lock_guard lock(FLock);
  if (FStopping) throw std::logic_error("Thread pool scheduler is stopping");
  ReapFinishedLocked();
  // Each queued task already has an idle worker claiming it, so a new task can be handed off only
  // when idle threads outnumber queued tasks. With 2 idle and 2 queued, a new thread is started.
  if (FIdle > FTasks.size()) {
    FTasks.push_back(std::move(Task));
    FWake.notify_one();
    return;
  }
  // Started under the lock, so the new thread is registered before it can end.
  std::thread thread([this, task = std::move(Task)]() mutable { Worker(std::move(task)); });
  const std::thread::id id = thread.get_id();
  FThreads.emplace(id, std::move(thread));
}

size_t TThreadPoolScheduler::ThreadCount() const {
  std::lock_guard lock(FLock);
  return FThreads.size() - FFinished.size();
}

size_t TThreadPoolScheduler::IdleCount() const {
  std::lock_guard lock(FLock);
  return FIdle;
}

void TThreadPoolScheduler::Worker(std::function<void()> Task) {
  for (;;) {
    try {
      Task();
    } catch (...) {
    }
    Task = nullptr;
    std::unique_lock lock(FLock);
    // Ending here instead of parking keeps at most FPoolSize threads idle.
    if (FStopping || FIdle >= FPoolSize) {
      FFinished.push_back(std::this_thread::get_id());
      return;
    }
    ++FIdle;
    FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
    --FIdle;
    // Woken with an empty queue only happens when stopping, so the worker ends.
    if (FTasks.empty()) {
      FFinished.push_back(std::this_thread::get_id());
      return;
    }
    Task = std::move(FTasks.front());
    FTasks.pop_front();
  }
}

// A thread in FFinished has only its return left, so join waits at most briefly; the find covers
// an id the destructor already took away.
void TThreadPoolScheduler::ReapFinishedLocked() {
  for (const std::thread::id& id : FFinished) {
    auto it = FThreads.find(id);
    if (it == FThreads.end()) continue;
    // The thread has left its loop and only returns from its function now.
    it->second.join();
    FThreads.erase(it);
  }
  FFinished.clear();
}

}  // namespace korva
