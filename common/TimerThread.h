// TTimerThread: an interval timer on a thread of its own. While enabled it calls its
// event once more than Interval ms have passed since the last call, so ticks come every
// Interval + 1 ms or so, and a slow handler delays the next tick by its own duration.
// Between ticks the thread sleeps until the next one is due; while disabled it sleeps
// until it is enabled (or ends). The POS listener uses one to drop stalled connections,
// the task scheduler one as its clock, and ScreenFeed's session controller one to end
// expired display sessions ("cod-clean"). Time is read from, and waited on, the
// IClock given at construction (common/platform/Clock.h): a test that gives a
// TManualClock makes the timer tick by advancing it.
//
// Owned by its user; the thread starts in the constructor (disabled), names itself Name
// (cut to 15 bytes, as `top -H` shows it) and is joined by the destructor. Setters may be
// called from any thread, also from inside the event.
// An exception escaping the event is logged ("TimerThread_") and the timer keeps ticking.
//
// Locking: FLock guards FOnTimerEvent, FInPass, FChanges and FTerminated, and is held
// when FEnabled and FInterval change, so the sleeping thread sees every change. The event
// runs outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/Object.h"
#include "common/platform/Clock.h"

namespace korva {

// How long setting Enabled waits for a pass in progress to finish.
constexpr uint32_t TimerPassWaitMs = 1000;

class TTimerThread : public TObject {
 public:
  using TNotifyEvent = std::function<void()>;

  explicit TTimerThread(uint32_t AnInterval, std::string AName = "timer", IClock& Clock = SystemClock());
  ~TTimerThread() override;
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  bool GetEnabled() const { return FEnabled; }
  // Stores the flag; then, unless called on the timer thread, waits until no pass is in
  // progress (at most TimerPassWaitMs), so that usually no tick of the old state runs
  // after the call returns.
  void SetEnabled(bool Value);

  uint32_t GetInterval() const { return FInterval; }
  void SetInterval(uint32_t Value);

  uint32_t GetTimeGranularity() const { return FTimeGranularity; }
  // 0 becomes 1, values above 1000 become 1000. Kept for callers that set it; the timer
  // sleeps until its next tick is due whatever it is.
  void SetTimeGranularity(uint32_t Value);

  void SetOnTimerEvent(TNotifyEvent Event);

 private:
  void Execute();
  void Fire();

  const std::string FName;  // the thread's
  IClock& FClock;
  std::atomic<bool> FEnabled{false};
  std::atomic<uint32_t> FInterval;
  std::atomic<uint32_t> FLastFired{0};  // tick of the last call; timer thread only
  std::atomic<uint32_t> FTimeGranularity{10};

  mutable std::mutex FLock;  // guards FOnTimerEvent, FInPass, FChanges, FTerminated
  std::condition_variable FChanged;
  TNotifyEvent FOnTimerEvent;
  bool FInPass = false;
  uint64_t FChanges = 0;  // counts changes of FEnabled and FInterval
  bool FTerminated = false;

  std::thread FThread;  // last: starts once the fields above exist
};

}  // namespace korva
