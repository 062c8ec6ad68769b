// The POS listener over loopback: NP6 frames carrying a typical order document (about
// 2 KB) sent by real client sockets, each waiting for its acknowledgement before the next
// frame, on 1 and on 8 connections at once.
//
// Reports acknowledged frames per second (items_per_second) and the time from the first
// byte of a frame sent to its ACK received: median (p50_us) and 99th percentile (p99_us),
// over all connections.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "bench/BenchSupport.h"
#include "intake/XMLTCPListener.h"
#include "support/PosClient.h"

namespace {

using korva::TListenerType;
using korva::TXMLTCPListener;
using korva::bench::TLatencies;

constexpr int kAckWaitMs = 5000;

// One listener for the whole run, set up like the NP6 controller sets it up.
class BenchListener {
 public:
  BenchListener() : FListener(32) {
    FListener.SetTimeout(10000);
    FListener.SetOnXML([this](korva::TObject*, const pugi::xml_document&, const std::string&, std::string_view,
                              const std::string&, uint64_t) {
      FDocuments.fetch_add(1, std::memory_order_relaxed);
    });
    FListener.OpenListener(0, TListenerType::ltNewpos6);
  }
  ~BenchListener() { FListener.CloseListener(); }
  uint16_t Port() const { return FListener.GetPort(); }

 private:
  korva::bench::TBenchFolder FFolder;  // first: the logger's root before the listener logs
  TXMLTCPListener FListener;
  std::atomic<uint64_t> FDocuments{0};
};

BenchListener& Listener() {
  static BenchListener listener;
  return listener;
}

TLatencies gLatencies;

void BM_AckedNp6Frames(benchmark::State& state) {
  const std::string frame = korva::test::Np6Frame(korva::test::SampleNp6Order(4711));
  korva::bench::TBenchPos client(Listener().Port(), std::chrono::milliseconds(kAckWaitMs));
  std::vector<double>& latencies = gLatencies.Start(state);
  for (auto _ : state) {
    const auto start = TLatencies::TClock::now();
    if (!client.Acknowledged(frame)) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    latencies.push_back(TLatencies::MicrosecondsSince(start));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["frame_bytes"] = static_cast<double>(frame.size());
  gLatencies.Report(state);
}

BENCHMARK(BM_AckedNp6Frames)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
