// The display push renders each changed order once: the text form of the order JSON of a
// typical NP6 order (eight lines with modifiers, a tender).
//   build/bench/OrderJsonBench
#include <benchmark/benchmark.h>

#include "intake/Order.h"
#include "intake/OrderEntry.h"
#include "plugins/screenfeed/OrderJson.h"
#include "support/PosClient.h"

namespace {

using namespace korva;

static void BM_OrderJsonText(benchmark::State& State) {
  const IPtr<TOrderEntry> entry = TOrderEntry::Create(test::SampleNp6Order(4711, "1"), TListenerType::ltNewpos6);
  size_t bytes = 0;
  for (auto _ : State) {
    const std::string text = OrderJsonText(*entry->GetOrder());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  State.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OrderJsonText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
