// Driving a thread that sleeps on a TManualClock (a timer, a clean-up loop) one pass at a
// time.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/platform/Clock.h"
#include "support/TempFolder.h"

namespace korva::test {

// Moves Clock on by Span and returns once the one thread asleep on it has woken, run the
// pass the move made due and gone back to sleep; false when that does not happen within
// WaitFor's bound.
inline bool AdvanceOnePass(TManualClock& Clock, std::chrono::milliseconds Span) {
  const uint64_t begun = Clock.WaitsBegun();
  Clock.Advance(Span);
  return WaitFor([&] { return Clock.WaitsBegun() > begun && Clock.Waiters() == 1; });
}

}  // namespace korva::test
