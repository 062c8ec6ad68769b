// The tick count: milliseconds of a steady clock as an unsigned 32-bit value that wraps,
// for measuring intervals. Compare ticks by their difference, never by order.
#pragma once

#include <chrono>
#include <cstdint>

namespace korva {

inline uint32_t GetTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Milliseconds from `start` to now, correct across one wrap of the counter.
inline uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }

}  // namespace korva
