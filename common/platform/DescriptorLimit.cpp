/*
 * Reads the soft and hard open-file limits with getrlimit, raises the soft one with setrlimit, and
 * splits what DescriptorReserve leaves among the HTTP servers. Count maps RLIM_INFINITY to the
 * largest uint64_t, so an unlimited value is never read as a small number.
 */
#include "common/platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace korva {

namespace {

uint64_t Count(rlim_t Value) {
  return Value == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(Value);
}

}  // namespace

TDescriptorLimits RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  // SoftBefore and Soft both start as the soft limit found. Soft moves to the hard limit only when
  // setrlimit succeeds; on failure it keeps the old value.
  TDescriptorLimits result{Count(limit.rlim_cur), Count(limit.rlim_cur), Count(limit.rlim_max)};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) result.Soft = Count(limit.rlim_cur);
  return result;
}

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<uint64_t>::max();
  return Count(limit.rlim_cur);
}

uint64_t HttpConnectionShare(uint64_t Limit) {
  constexpr uint64_t kLeast = 16;
  constexpr uint64_t kHttpServers = 3;
  if (Limit <= DescriptorReserve + kHttpServers * kLeast) return kLeast;
  // Example: Limit 1024 gives (1024 - 384) / 3 = 213 connections. Any Limit up to 384 + 3 * 16 =
  // 432 gives the floor of 16.
  return (Limit - DescriptorReserve) / kHttpServers;
}

}  // namespace korva
