// Reads of the one clock (common/platform/Clock.h) against the bare reads they replace on
// the road of an order: the steady ticks (a POS session's activity, the empty-order
// window, a display session's poll) and the wall time.
#include <benchmark/benchmark.h>

#include "common/DateTime.h"
#include "common/platform/Clock.h"

namespace {

// The bare steady read the tick count used to be.
void BM_BareTicks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korva::GetTickCount());
}
BENCHMARK(BM_BareTicks);

// Through the interface, as a component that was given the system clock reads it.
void BM_SystemClockTicks(benchmark::State& state) {
  korva::IClock* clock = &korva::SystemClock();
  benchmark::DoNotOptimize(clock);
  for (auto _ : state) benchmark::DoNotOptimize(clock->Ticks());
}
BENCHMARK(BM_SystemClockTicks);

void BM_BareNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korva::Now());
}
BENCHMARK(BM_BareNow);

void BM_SystemClockNow(benchmark::State& state) {
  korva::IClock* clock = &korva::SystemClock();
  benchmark::DoNotOptimize(clock);
  for (auto _ : state) benchmark::DoNotOptimize(clock->Now());
}
BENCHMARK(BM_SystemClockNow);

}  // namespace

BENCHMARK_MAIN();
