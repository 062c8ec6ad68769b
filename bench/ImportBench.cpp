// NP6 order import throughput: documents per second and bytes per second for a small,
// a typical and a large document, each imported from its text into a fresh order.
#include <benchmark/benchmark.h>

#include "intake/NewPos6Importer.h"
#include "intake/Order.h"
#include "support/SampleDocuments.h"

namespace {

void BM_ImportNP6(benchmark::State& state) {
  const std::string document = korva::test::MakeNP6Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    korva::TOrder order;
    korva::IPtr<korva::IImporter> importer(new korva::TNewPos6Importer());
    importer->SetOrder(&order);
    if (!importer->ImportOrder(document, korva::TImportFormats::ifXML)) {
      state.SkipWithError(importer->GetLastError().c_str());
      break;
    }
    benchmark::DoNotOptimize(order.TotalValue());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
  state.counters["doc_bytes"] = static_cast<double>(document.size());
}

}  // namespace

BENCHMARK(BM_ImportNP6)->Arg(1024)->Arg(4 * 1024)->Arg(200 * 1024);

BENCHMARK_MAIN();
