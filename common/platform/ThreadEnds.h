// TThreadEnds: which of a set of threads have ended, so that their owner can stop them
// within a bound: it joins those that ended and leaves a thread still busy then (in a
// handler that blocks, say) to end on its own, rather than wait for it without end.
//
//   // each thread, as the last thing it does:   core->Ends.MarkEnded();
//   // the owner, once the threads were told to end:
//   size_t left = core->Ends.JoinOrDetach(threads, 2000ms);
//
// Ownership: the owner keeps it in a core shared with the threads (each holds the core
// until it returns), so a thread left running past the bound marks its end in a record
// that is still there.
//
// Threads: MarkEnded from the threads themselves, also while holding a lock of the owner's
// (THandlerPool marks a thread's end together with its own records): such a lock is taken
// before FLock, never after. TakeEnded and EndedCount from any thread; JoinOrDetach from the
// owner's thread, holding none of its locks that a thread takes before it marks its end.
//
// Locking: FLock guards the ids of the threads that ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "common/platform/Mutex.h"

namespace korva {

class TThreadEnds {
 public:
  // As a bound: wait until every thread has ended.
  static constexpr std::chrono::milliseconds NoBound = std::chrono::milliseconds::max();

  // Records that the calling thread ended: from here on it only returns from its function.
  void MarkEnded();
  // The threads that ended since the last call (or JoinOrDetach), for their owner to join.
  std::vector<std::thread::id> TakeEnded();
  // The number of threads that ended and were not taken yet.
  size_t EndedCount() const;

  // Waits until each of Threads has ended, for at most Bound. If one is still running
  // then, runs OnBoundPassed first (outside FLock: its owner drops what that thread would
  // begin next, say). Then joins the threads that ended and detaches the others, and
  // forgets the ended ones; the number detached (0: all joined). Threads not joinable are
  // passed over; every thread is left not joinable.
  size_t JoinOrDetach(std::vector<std::thread>& Threads, std::chrono::milliseconds Bound,
                      const std::function<void()>& OnBoundPassed = {});

 private:
  bool AllEndedLocked(const std::vector<std::thread::id>& Ids) const REQUIRES(FLock);

  mutable TMutex FLock;  // guards FEnded
  std::condition_variable FEndedWake;
  std::vector<std::thread::id> FEnded GUARDED_BY(FLock);
};

}  // namespace korva
