// The program's one clock. Every component that measures time outs or waits for a moment
// (the POS listener's stalled-session pass, the display sessions' expiry, the task
// scheduler, the empty-order window of the NP6 controller, interval timers) takes an
// IClock, SystemClock() unless told otherwise, and reads and waits through it only.
//
//   IClock& clock = SystemClock();
//   const uint32_t start = clock.Ticks();
//   ...
//   if (static_cast<uint32_t>(clock.Ticks() - start) > TimeoutMs) ...
//
// Two readings: Ticks, milliseconds of a steady clock as an unsigned 32-bit value that
// wraps (compare ticks by their difference, never by order), and Now, the local wall time
// (TDateTime). A wait on a condition variable that must end when a span of this clock has
// passed goes through WaitFor, so that a test clock can end it.
//
// TManualClock is the clock of tests: it stands still until a test moves it with Advance,
// which wakes every WaitFor on it whose span has passed; SetNow sets the wall time alone
// (as the system's wall clock may jump while the steady clock does not).
//
// Threads: every operation may be called from any thread. SystemClock's readings are one
// clock_gettime each (no lock); TManualClock's take its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/DateTime.h"

namespace korva {

class IClock {
 public:
  using TDone = std::function<bool()>;

  virtual ~IClock() = default;
  // Milliseconds of a steady clock, from an arbitrary start, wrapping at 2^32.
  virtual uint32_t Ticks() const = 0;
  // The same milliseconds, not wrapping (Ticks are its low 32 bits): what orders moments
  // that may lie more than 2^32 ms apart. A clock that never runs that long (a test's) may
  // leave it to Ticks.
  virtual uint64_t Milliseconds() const { return Ticks(); }
  // The local wall time.
  virtual TDateTime Now() const = 0;
  // With Lock held on the mutex Wake is used with: waits until Done() is true (checked
  // under Lock, also before the first wait) or Span of this clock has passed; returns
  // Done(). Spurious wake-ups are handled here. Done must not call into this clock.
  virtual bool WaitFor(std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake,
                       std::chrono::milliseconds Span, const TDone& Done) = 0;

  // Milliseconds from Start to now, correct across one wrap of the counter.
  uint32_t TicksSince(uint32_t Start) const { return Ticks() - Start; }
};

// steady_clock's milliseconds, not wrapping: what orders moments that may lie more than
// 2^32 ms apart.
inline uint64_t SteadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The ticks of the real clock: steady_clock's milliseconds (SteadyMs' low 32 bits).
inline uint32_t SteadyTicks() { return static_cast<uint32_t>(SteadyMs()); }

// The real clock: steady_clock for ticks, the system's local time for Now.
class TSystemClock final : public IClock {
 public:
  uint32_t Ticks() const override { return SteadyTicks(); }
  uint64_t Milliseconds() const override { return SteadyMs(); }
  TDateTime Now() const override { return korva::Now(); }
  bool WaitFor(std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake, std::chrono::milliseconds Span,
               const TDone& Done) override {
    return Wake.wait_for(Lock, Span, Done);
  }
};

// The one real clock of the program (of each module; it has no state).
IClock& SystemClock();

// A clock that moves only when told. Starts at Ticks() == StartTicks and Now() == StartTime.
class TManualClock final : public IClock {
 public:
  explicit TManualClock(uint32_t StartTicks = 1000, TDateTime StartTime = 46000.5);
  ~TManualClock() override;
  TManualClock(const TManualClock&) = delete;
  TManualClock& operator=(const TManualClock&) = delete;

  uint32_t Ticks() const override;
  uint64_t Milliseconds() const override;
  TDateTime Now() const override;
  bool WaitFor(std::unique_lock<std::mutex>& Lock, std::condition_variable& Wake, std::chrono::milliseconds Span,
               const TDone& Done) override;

  // Moves both readings forward by Span and wakes the waiters, whose own threads then see
  // the new time; returns without waiting for them.
  void Advance(std::chrono::milliseconds Span);
  // Sets the wall time; the ticks stay.
  void SetNow(TDateTime Value);
  // From now on every reading of the ticks first moves both readings on by Step (0 ends
  // it), as the real clock moves while code runs on a loaded machine. The steps wake no
  // waiter.
  void StepAtEveryReading(std::chrono::milliseconds Step);
  // The waits in progress on this clock (a test waits for a thread to be asleep on it),
  // and the waits begun so far (a thread that was woken to work is done with it once it
  // has begun its next wait).
  size_t Waiters() const;
  uint64_t WaitsBegun() const;

 private:
  struct TWaiter {
    std::mutex* Mutex;
    std::condition_variable* Wake;
    int Notifying = 0;  // Advance calls about to wake it; guarded by FLock
  };

  mutable std::mutex FLock;  // guards every field below
  std::condition_variable FNotified;  // a waiter's Notifying fell to 0
  mutable uint64_t FTicks;  // mutable: a reading may step it (StepAtEveryReading)
  mutable TDateTime FNow;
  uint64_t FStepMs = 0;
  std::vector<TWaiter*> FWaiters;
  uint64_t FWaitsBegun = 0;
};

// The real clock's ticks, for code that only ever measures real time (log timings, bounded
// polls of the file system); what a test should be able to move takes an IClock.
inline uint32_t GetTickCount() { return SteadyTicks(); }
inline uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }

}  // namespace korva
