#include "common/platform/HandlerPool.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/platform/ThreadName.h"

namespace korva {

namespace {

// Joins the threads in Threads that left their loop (their ids in Finished) and detaches
// the others; the number detached.
size_t JoinOrLeave(std::map<std::thread::id, std::thread>& Threads, const std::vector<std::thread::id>& Finished) {
  size_t left = 0;
  for (auto& [id, thread] : Threads) {
    if (!thread.joinable()) continue;
    if (std::find(Finished.begin(), Finished.end(), id) != Finished.end()) {
      thread.join();  // it only returns from its function now
    } else {
      thread.detach();
      ++left;
    }
  }
  return left;
}

}  // namespace

THandlerPool::THandlerPool(size_t Kept, size_t Most, std::string Name, std::shared_ptr<void> KeepAlive)
    : FKept(std::max<size_t>(Kept, 1)), FMost(Most), FName(std::move(Name)), FKeepAlive(std::move(KeepAlive)) {}

void THandlerPool::Post(std::function<void()> Handler) {
  TCore& core = *FCore;
  TLockGuard lock(core.Lock);
  if (core.Stopping) throw std::logic_error("The handler pool is stopping");
  ReapFinishedLocked(core);
  core.Queue.push_back(std::move(Handler));
  if (core.Idle >= core.Queue.size() || (FMost != 0 && core.Threads.size() - core.Finished.size() >= FMost)) {
    core.Wake.notify_one();
    return;
  }
  // Started under the lock, so the new thread is registered before it can end.
  const size_t number = ++core.Started;
  std::thread thread(&THandlerPool::Worker, FCore, FKept, FName + "-" + std::to_string(number), FKeepAlive);
  const std::thread::id id = thread.get_id();
  core.Threads.emplace(id, std::move(thread));
}

void THandlerPool::Join() {
  TCore& core = *FCore;
  std::map<std::thread::id, std::thread> threads;
  {
    TUniqueLock lock(core.Lock);
    core.Stopping = true;
    core.Wake.notify_all();
    threads.swap(core.Threads);
    core.Finished.clear();
  }
  for (auto& [id, thread] : threads)
    if (thread.joinable()) thread.join();
}

size_t THandlerPool::Join(std::chrono::milliseconds Bound) {
  TCore& core = *FCore;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;
  std::deque<std::function<void()>> dropped;
  {
    TUniqueLock lock(core.Lock);
    core.Stopping = true;
    core.Wake.notify_all();
    // Every thread has left its loop once each listed thread is also listed finished.
    const bool ended = core.Ended.wait_for(lock.native(), Bound, [&core]() NO_THREAD_SAFETY_ANALYSIS {
      return core.Finished.size() == core.Threads.size();
    });
    if (!ended) dropped.swap(core.Queue);  // handlers that have not begun do not begin now
    threads.swap(core.Threads);
    finished.swap(core.Finished);
  }
  dropped.clear();  // outside the lock: a handler's captures may do anything as they go
  return JoinOrLeave(threads, finished);
}

size_t THandlerPool::ThreadCount() const {
  TLockGuard lock(FCore->Lock);
  return FCore->Threads.size() - FCore->Finished.size();
}

size_t THandlerPool::IdleCount() const {
  TLockGuard lock(FCore->Lock);
  return FCore->Idle;
}

void THandlerPool::Worker(std::shared_ptr<TCore> Core, size_t Kept, std::string Name,
                          std::shared_ptr<void> KeepAlive) {
  SetCurrentThreadName(Name);
  TCore& core = *Core;
  TUniqueLock lock(core.Lock);
  for (;;) {
    if (core.Queue.empty()) {
      if (core.Stopping || core.Idle >= Kept) break;
      ++core.Idle;
      core.Wake.wait(lock.native(), [&core]() NO_THREAD_SAFETY_ANALYSIS { return core.Stopping || !core.Queue.empty(); });
      --core.Idle;
      continue;
    }
    std::function<void()> handler = std::move(core.Queue.front());
    core.Queue.pop_front();
    lock.native().unlock();
    try {
      handler();
    } catch (...) {
    }
    handler = nullptr;
    lock.native().lock();
  }
  core.Finished.push_back(std::this_thread::get_id());
  core.Ended.notify_all();
}

void THandlerPool::ReapFinishedLocked(TCore& Core) {
  for (const std::thread::id& id : Core.Finished) {
    auto it = Core.Threads.find(id);
    if (it == Core.Threads.end()) continue;
    // The thread has left its loop and only returns from its function now.
    it->second.join();
    Core.Threads.erase(it);
  }
  Core.Finished.clear();
}

}  // namespace korva
