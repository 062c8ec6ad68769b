/*
 * Runs the timer loop on its own thread. Each pass notes the change count, fires the event when
 * more than Interval ticks have passed since the last call, works out how long until the next
 * tick, and sleeps on FChanged through the clock until then, a change or termination. Setters bump
 * FChanges and notify, so a sleeping pass starts again with the new settings. The destructor sets
 * FTerminated, wakes the thread and joins it.
 */
#include "common/TimerThread.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/LoggerManager.h"
#include "common/platform/ThreadName.h"

namespace korva {

TTimerThread::TTimerThread(uint32_t AnInterval, std::string AName, IClock& Clock)
    : FName(std::move(AName)), FClock(Clock), FInterval(AnInterval), FThread([this] { Execute(); }) {}

TTimerThread::~TTimerThread() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TTimerThread::SetEnabled(bool Value) {
  std::unique_lock lock(FLock);
  FEnabled = Value;
  ++FChanges;
  FChanged.notify_all();
  // On the timer thread (inside the event) the pass in progress is this call's own, so waiting
  // would only run out the full timeout.
  if (std::this_thread::get_id() == FThread.get_id()) return;
  FChanged.wait_for(lock, std::chrono::milliseconds(TimerPassWaitMs), [this] { return !FInPass; });
}

void TTimerThread::SetInterval(uint32_t Value) {
  std::lock_guard lock(FLock);
  FInterval = Value;
  ++FChanges;
  FChanged.notify_all();
}

void TTimerThread::SetTimeGranularity(uint32_t Value) {
  if (Value == 0) Value = 1;
  if (Value > 1000) Value = 1000;
  FTimeGranularity = Value;
}

void TTimerThread::SetOnTimerEvent(TNotifyEvent Event) {
  std::lock_guard lock(FLock);
  FOnTimerEvent = std::move(Event);
}

void TTimerThread::Execute() {
  SetCurrentThreadName(FName);
  // Counting starts when the thread does, so the first tick comes after one full interval, not at
  // once.
  FLastFired = FClock.Ticks();
  for (;;) {
    // Changes are counted from the start of the pass: one made while the pass reads the
    // settings (enabling it, say) makes the pass run again instead of being slept through.
    uint64_t seen = 0;
    {
      std::lock_guard lock(FLock);
      if (FTerminated) return;
      FInPass = true;
      seen = FChanges;
    }
    // Milliseconds until the next tick is due; none while disabled.
    std::optional<uint32_t> due;
    if (FEnabled) {
      if (FClock.TicksSince(FLastFired) > FInterval) {
        Fire();
        FLastFired = FClock.Ticks();
      }
      const uint32_t since = FClock.TicksSince(FLastFired);
      // With Interval 100 and 30 ms since the last call, it sleeps 71 ms, when 101 > 100 fires.
      due = since > FInterval ? 0 : FInterval - since + 1;
    }
    std::unique_lock lock(FLock);
    FInPass = false;
    FChanged.notify_all();
    const auto changed = [this, seen] { return FTerminated || FChanges != seen; };
    if (due)
      FClock.WaitFor(lock, FChanged, std::chrono::milliseconds(*due), changed);
    else
      FChanged.wait(lock, changed);
  }
}

void TTimerThread::Fire() {
  TNotifyEvent event;
  {
    std::lock_guard lock(FLock);
    // Copied under the lock and called outside it, so the event may replace itself or call any
    // setter without deadlocking.
    event = FOnTimerEvent;
  }
  if (!event) return;
  try {
    event();
  } catch (const std::exception& e) {
    CurrentLoggerManager()->LogError(this, std::string("Error in timer event. Reason : ") + e.what());
  } catch (...) {
    CurrentLoggerManager()->LogError(this, "Error in timer event. Reason : unknown exception");
  }
}

}  // namespace korva
