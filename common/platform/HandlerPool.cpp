#include "common/platform/HandlerPool.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/platform/ThreadName.h"

namespace korva {

THandlerPool::THandlerPool(size_t Kept, size_t Most, std::string Name, std::shared_ptr<void> KeepAlive)
    : FKept(std::max<size_t>(Kept, 1)), FMost(Most), FName(std::move(Name)), FKeepAlive(std::move(KeepAlive)) {}

void THandlerPool::Post(std::function<void()> Handler, const std::string& Key) {
  TCore& core = *FCore;
  TLockGuard lock(core.Lock);
  if (core.Stopping) throw std::logic_error("The handler pool is stopping");
  ReapFinishedLocked(core);
  core.Queue.Push(Key, std::move(Handler));
  // Every thread that left its loop was just joined: the others are all alive.
  if (core.Idle >= core.Queue.Size() || (FMost != 0 && core.Threads.size() >= FMost)) {
    core.Wake.notify_one();
    return;
  }
  // Started under the lock, so the new thread is registered before it can end.
  const size_t number = ++core.Started;
  std::thread thread(&THandlerPool::Worker, FCore, FKept, FName + "-" + std::to_string(number), FKeepAlive);
  const std::thread::id id = thread.get_id();
  core.Threads.emplace(id, std::move(thread));
}

size_t THandlerPool::Join(std::chrono::milliseconds Bound) {
  TCore& core = *FCore;
  std::vector<std::thread> threads;
  {
    TLockGuard lock(core.Lock);
    core.Stopping = true;
    core.Wake.notify_all();
    for (auto& [id, thread] : core.Threads) threads.push_back(std::move(thread));
    core.Threads.clear();
  }
  TTurnQueue<std::function<void()>> dropped;
  const size_t left = core.Ends.JoinOrDetach(threads, Bound, [&core, &dropped] {
    TLockGuard lock(core.Lock);
    std::swap(dropped, core.Queue);  // handlers that have not begun do not begin now
  });
  dropped = TTurnQueue<std::function<void()>>();  // outside the lock: a handler's captures may do anything as they go
  return left;
}

size_t THandlerPool::ThreadCount() const {
  TLockGuard lock(FCore->Lock);
  // Once Join took the thread records, those still ending are none of the count.
  return FCore->Threads.size() - std::min(FCore->Threads.size(), FCore->Ends.EndedCount());
}

size_t THandlerPool::IdleCount() const {
  TLockGuard lock(FCore->Lock);
  return FCore->Idle;
}

size_t THandlerPool::QueuedCount() const {
  TLockGuard lock(FCore->Lock);
  return FCore->Queue.Size();
}

void THandlerPool::Worker(std::shared_ptr<TCore> Core, size_t Kept, std::string Name,
                          std::shared_ptr<void> KeepAlive) {
  SetCurrentThreadName(Name);
  TCore& core = *Core;
  TUniqueLock lock(core.Lock);
  for (;;) {
    if (core.Queue.Empty()) {
      if (core.Stopping || core.Idle >= Kept) break;
      ++core.Idle;
      core.Wake.wait(lock.native(), [&core]() NO_THREAD_SAFETY_ANALYSIS { return core.Stopping || !core.Queue.Empty(); });
      --core.Idle;
      continue;
    }
    std::function<void()> handler = core.Queue.Pop();
    lock.native().unlock();
    try {
      handler();
    } catch (...) {
    }
    handler = nullptr;
    lock.native().lock();
  }
  core.Ends.MarkEnded();  // under Lock: Post and ThreadCount see it gone at once
}

void THandlerPool::ReapFinishedLocked(TCore& Core) {
  for (const std::thread::id& id : Core.Ends.TakeEnded()) {
    auto it = Core.Threads.find(id);
    if (it == Core.Threads.end()) continue;
    // The thread has left its loop and only returns from its function now.
    it->second.join();
    Core.Threads.erase(it);
  }
}

}  // namespace korva
