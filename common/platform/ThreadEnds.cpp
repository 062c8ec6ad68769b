#include "common/platform/ThreadEnds.h"

#include <algorithm>

namespace korva {

void TThreadEnds::MarkEnded() {
  TLockGuard lock(FLock);
  FEnded.push_back(std::this_thread::get_id());
  FEndedWake.notify_all();
}

std::vector<std::thread::id> TThreadEnds::TakeEnded() {
  TLockGuard lock(FLock);
  std::vector<std::thread::id> ended;
  ended.swap(FEnded);
  return ended;
}

size_t TThreadEnds::EndedCount() const {
  TLockGuard lock(FLock);
  return FEnded.size();
}

bool TThreadEnds::AllEndedLocked(const std::vector<std::thread::id>& Ids) const {
  return std::all_of(Ids.begin(), Ids.end(), [this](const std::thread::id& id) NO_THREAD_SAFETY_ANALYSIS {
    return std::find(FEnded.begin(), FEnded.end(), id) != FEnded.end();
  });
}

size_t TThreadEnds::JoinOrDetach(std::vector<std::thread>& Threads, std::chrono::milliseconds Bound,
                                 const std::function<void()>& OnBoundPassed) {
  std::vector<std::thread::id> running;
  for (const std::thread& thread : Threads)
    if (thread.joinable()) running.push_back(thread.get_id());
  bool allEnded = false;
  {
    TUniqueLock lock(FLock);
    const auto ended = [this, &running]() NO_THREAD_SAFETY_ANALYSIS { return AllEndedLocked(running); };
    if (Bound == NoBound) {
      FEndedWake.wait(lock.native(), ended);
      allEnded = true;
    } else {
      allEnded = FEndedWake.wait_for(lock.native(), Bound, ended);
    }
  }
  if (!allEnded && OnBoundPassed) OnBoundPassed();
  // Only the threads listed here are joined: one that ends after this is detached, which
  // is as safe, as it holds what it uses until it returns.
  const std::vector<std::thread::id> ended = TakeEnded();
  size_t left = 0;
  for (std::thread& thread : Threads) {
    if (!thread.joinable()) continue;
    if (std::find(ended.begin(), ended.end(), thread.get_id()) != ended.end()) {
      thread.join();  // it only returns from its function now
    } else {
      thread.detach();
      ++left;
    }
  }
  return left;
}

}  // namespace korva
