/*
 * Provides the program's real clock and a manual test clock whose readings and waiter list sit
 * under FLock. WaitFor registers a TWaiter that lives on the waiting thread's stack. Advance moves
 * the time, marks and wakes each registered waiter, then signals FNotified, so that WaitFor
 * returns only once no Advance still holds that waiter's address.
 */
#include "common/platform/Clock.h"

#include <algorithm>
#include <cmath>

namespace korva {

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

TManualClock::TManualClock(uint32_t StartTicks, TDateTime StartTime) : FTicks(StartTicks), FNow(StartTime) {}

TManualClock::~TManualClock() = default;

// Reads through Milliseconds, so each Ticks call also applies the step, then keeps the low 32
// bits.
uint32_t TManualClock::Ticks() const { return static_cast<uint32_t>(Milliseconds()); }

uint64_t TManualClock::Milliseconds() const {
  std::lock_guard lock(FLock);
  FTicks += FStepMs;
  FNow += static_cast<double>(FStepMs) / MSecsPerDay;
  return FTicks;
}

void TManualClock::StepAtEveryReading(std::chrono::milliseconds Step) {
  std::lock_guard lock(FLock);
  FStepMs = static_cast<uint64_t>(std::max<int64_t>(Step.count(), 0));
}

TDateTime TManualClock::Now() const {
  std::lock_guard lock(FLock);
  return FNow;
}

size_t TManualClock::Waiters() const {
  std::lock_guard lock(FLock);
  return FWaiters.size();
}

uint64_t TManualClock::WaitsBegun() const {
  std::lock_guard lock(FLock);
  return FWaitsBegun;
}

void TManualClock::SetNow(TDateTime Value) {
  std::lock_guard lock(FLock);
  FNow = Value;
}

bool TManualClock::WaitFor(std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake,
                           std::chrono::milliseconds Span, const TDone& Done) {
  if (Done()) return true;
  TWaiter self{Lock.mutex(), &Wake};
  uint64_t until = 0;
  {
    std::lock_guard lock(FLock);
    // Example: at FTicks 1000, a Span of 300 gives until 1300. Advance(200) wakes the thread,
    // which waits again; Advance(100) then ends the wait.
    until = FTicks + static_cast<uint64_t>(std::max<int64_t>(Span.count(), 0));
    FWaiters.push_back(&self);
    ++FWaitsBegun;
  }
  const auto passed = [&] {
    std::lock_guard lock(FLock);
    return FTicks >= until;
  };
  // Advance changes the time under FLock and then takes Lock before it notifies, so no
  // wake-up falls between this check and the wait.
  while (!Done() && !passed()) Wake.wait(Lock);
  // Leave the list, and wait for an Advance about to take Lock to be done with it:
  // without Lock, which that Advance needs.
  Lock.unlock();
  {
    std::unique_lock lock(FLock);
    std::erase(FWaiters, &self);
    // self is on this thread's stack and Advance holds its address from its copy of the list, so
    // this frame must not end while Notifying is above 0.
    FNotified.wait(lock, [&] { return self.Notifying == 0; });
  }
  Lock.lock();
  return Done();
}

void TManualClock::Advance(std::chrono::milliseconds Span) {
  std::vector<TWaiter*> waiters;
  {
    std::lock_guard lock(FLock);
    FTicks += static_cast<uint64_t>(std::max<int64_t>(Span.count(), 0));
    FNow += static_cast<double>(Span.count()) / MSecsPerDay;
    waiters = FWaiters;
    for (TWaiter* waiter : waiters) ++waiter->Notifying;
  }
  for (TWaiter* waiter : waiters) {
    { std::lock_guard held(*waiter->Mutex); }
    waiter->Wake->notify_all();
  }
  {
    std::lock_guard lock(FLock);
    for (TWaiter* waiter : waiters) --waiter->Notifying;
  }
  FNotified.notify_all();
}

}  // namespace korva
