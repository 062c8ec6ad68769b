// Order import throughput of every POS format: documents per second and bytes per
// second, each document imported from its text into a fresh order. NP6, extended NP6
// and Micros at a small, a typical and a large size; Simphony as the six events of one
// check applied to one order (items are events, bytes the events' bytes).
#include <benchmark/benchmark.h>

#include "intake/MicrosXMLImporter.h"
#include "intake/NewPos6ExtendedImporter.h"
#include "intake/NewPos6Importer.h"
#include "intake/Order.h"
#include "intake/SimphonyImporter.h"
#include "support/SampleDocuments.h"

namespace {

// Imports Document into Order; false (and the benchmark skipped) on failure.
template <class TImporter>
bool Import(benchmark::State& state, korva::TOrder& order, const std::string& document) {
  korva::IPtr<korva::IImporter> importer(new TImporter());
  importer->SetOrder(&order);
  if (importer->ImportOrder(document, korva::TImportFormats::ifXML)) return true;
  state.SkipWithError(importer->GetLastError().c_str());
  return false;
}

template <class TImporter, std::string (*MakeDocument)(size_t)>
void BM_ImportDocument(benchmark::State& state) {
  const std::string document = MakeDocument(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    korva::TOrder order;
    if (!Import<TImporter>(state, order, document)) break;
    benchmark::DoNotOptimize(order.TotalValue());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
  state.counters["doc_bytes"] = static_cast<double>(document.size());
}

void BM_ImportSimphonyCheck(benchmark::State& state) {
  const std::vector<std::string> events = korva::test::SimphonyCheckEvents("4");
  int64_t bytes = 0;
  for (const std::string& event : events) bytes += static_cast<int64_t>(event.size());
  for (auto _ : state) {
    korva::TOrder order;
    for (const std::string& event : events)
      if (!Import<korva::TSimphonyImporter>(state, order, event)) return;
    benchmark::DoNotOptimize(order.TotalValue());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["doc_bytes"] = static_cast<double>(bytes) / static_cast<double>(events.size());
}

}  // namespace

using korva::test::MakeMicrosDocument;
using korva::test::MakeNP6Document;
using korva::test::MakeNP6ExtendedDocument;

BENCHMARK_TEMPLATE(BM_ImportDocument, korva::TNewPos6Importer, MakeNP6Document)
    ->Name("BM_ImportNP6")->Arg(1024)->Arg(4 * 1024)->Arg(200 * 1024);
BENCHMARK_TEMPLATE(BM_ImportDocument, korva::TNewPos6ExtendedImporter, MakeNP6ExtendedDocument)
    ->Name("BM_ImportNP6Extended")->Arg(1024)->Arg(4 * 1024)->Arg(200 * 1024);
BENCHMARK_TEMPLATE(BM_ImportDocument, korva::TMicrosXMLImporter, MakeMicrosDocument)
    ->Name("BM_ImportMicros")->Arg(1024)->Arg(4 * 1024)->Arg(200 * 1024);
BENCHMARK(BM_ImportSimphonyCheck);

BENCHMARK_MAIN();
