#include "common/platform/HandlerPool.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/platform/ThreadName.h"

namespace korva {

THandlerPool::THandlerPool(size_t Kept, size_t Most, std::string Name)
    : FKept(std::max<size_t>(Kept, 1)), FMost(Most), FName(std::move(Name)) {}

void THandlerPool::Post(std::function<void()> Handler) {
  TLockGuard lock(FLock);
  if (FStopping) throw std::logic_error("The handler pool is stopping");
  ReapFinishedLocked();
  FQueue.push_back(std::move(Handler));
  if (FIdle >= FQueue.size() || (FMost != 0 && FThreads.size() - FFinished.size() >= FMost)) {
    FWake.notify_one();
    return;
  }
  // Started under the lock, so the new thread is registered before it can end.
  const size_t number = ++FStarted;
  std::thread thread([this, number] { Worker(number); });
  const std::thread::id id = thread.get_id();
  FThreads.emplace(id, std::move(thread));
}

void THandlerPool::Join() {
  std::map<std::thread::id, std::thread> threads;
  {
    TLockGuard lock(FLock);
    FStopping = true;
    threads.swap(FThreads);
    FFinished.clear();
  }
  FWake.notify_all();
  for (auto& [id, thread] : threads)
    if (thread.joinable()) thread.join();
}

size_t THandlerPool::ThreadCount() const {
  TLockGuard lock(FLock);
  return FThreads.size() - FFinished.size();
}

size_t THandlerPool::IdleCount() const {
  TLockGuard lock(FLock);
  return FIdle;
}

void THandlerPool::Worker(size_t Number) {
  SetCurrentThreadName(FName + "-" + std::to_string(Number));
  TUniqueLock lock(FLock);
  for (;;) {
    if (FQueue.empty()) {
      if (FStopping || FIdle >= FKept) break;
      ++FIdle;
      FWake.wait(lock.native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return FStopping || !FQueue.empty(); });
      --FIdle;
      continue;
    }
    std::function<void()> handler = std::move(FQueue.front());
    FQueue.pop_front();
    lock.native().unlock();
    try {
      handler();
    } catch (...) {
    }
    handler = nullptr;
    lock.native().lock();
  }
  if (!FStopping) FFinished.push_back(std::this_thread::get_id());
}

void THandlerPool::ReapFinishedLocked() {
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
