// The whole order road over loopback: POS connections send NP6 frames carrying a typical
// order document with lines (about 2 KB) to the NP6 controller, which copies, imports,
// stores and announces each one. Each connection has its own workstation and waits for
// the announcement of its order (notification 8 on the message bus) before it sends the
// next one.
//
// Reports orders stored and announced per second (items_per_second) and the time from the
// first byte sent to notification 8 received by a bus subscriber: median (p50_us) and
// 99th percentile (p99_us), over all connections.
//
// Back to back (BM_OrdersStoredAndAnnounced) measures the most the road takes. Paced
// (BM_PacedOrders/<orders per second>) measures it at the rates restaurants send: the
// connections together send that many orders a second on a fixed schedule (each
// connection every connections/rate seconds, staggered), still one order in flight per
// connection. late_sends counts orders sent more than 1 ms after their scheduled time
// because the previous one was not yet announced (or the sender woke late).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/MessageBus.h"
#include "intake/NP6Controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using korva::bench::TLatencies;

constexpr int kMaxConnections = 64;
constexpr auto kAnnounceWait = std::chrono::seconds(5);

// Announcements seen per workstation ("1".."64").
struct TSlot {
  std::atomic<uint64_t> Announced{0};
};
std::array<TSlot, kMaxConnections + 1> gSlots;

class BenchRoad {
 public:
  BenchRoad() {
    FController = korva::IPtr<korva::TNP6Controller>(new korva::TNP6Controller(FFolder.Path()));
    FSubscription = korva::TMessageBus::Default().Subscribe(
        [](const korva::TObject*, const korva::TPluginNotification& message) {
          if (message.PluginMessage != korva::pnOrderEntryChanged) return;
          // {"workstationid":"N"}
          const size_t start = message.PluginParams.find(":\"") + 2;
          const int workStation = std::atoi(message.PluginParams.c_str() + start);
          if (workStation < 1 || workStation > kMaxConnections) return;
          gSlots[workStation].Announced.fetch_add(1);
          gSlots[workStation].Announced.notify_all();
        });
    FController->SetPort(0);
    FController->SetActive(true);
  }
  ~BenchRoad() {
    FController->SetActive(false);
    korva::TMessageBus::Default().Unsubscribe(FSubscription);
  }
  uint16_t Port() const { return FController->ListeningPort(); }

 private:
  korva::bench::TBenchFolder FFolder;
  korva::IPtr<korva::TNP6Controller> FController;
  uint64_t FSubscription = 0;
};

BenchRoad& Road() {
  static BenchRoad road;
  return road;
}

// The POS connection of one benchmark thread, with a workstation of its own (the thread's
// number + 1).
class BenchPos {
 public:
  explicit BenchPos(const benchmark::State& state)
      : FFrame(korva::test::Np6Frame(korva::test::SampleNp6Order(4711, std::to_string(state.thread_index() + 1)))),
        FSlot(gSlots[static_cast<size_t>(state.thread_index() + 1)]),
        FPos(Road().Port(), kAnnounceWait) {}
  // Sends the frame, takes the ACK, waits for the order's announcement.
  bool Order() {
    const uint64_t before = FSlot.Announced.load();
    if (!FPos.Acknowledged(FFrame)) return false;
    const auto deadline = Clock::now() + kAnnounceWait;
    while (FSlot.Announced.load() == before) {
      if (Clock::now() > deadline) return false;
      FSlot.Announced.wait(before);
    }
    return true;
  }
  size_t FrameBytes() const { return FFrame.size(); }

 private:
  const std::string FFrame;
  TSlot& FSlot;
  korva::bench::TBenchPos FPos;
};

TLatencies gLatencies;

void BM_OrdersStoredAndAnnounced(benchmark::State& state) {
  BenchPos pos(state);
  std::vector<double>& latencies = gLatencies.Start(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pos.Order()) {
      state.SkipWithError("order not acknowledged or not announced");
      break;
    }
    latencies.push_back(TLatencies::MicrosecondsSince(start));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["frame_bytes"] = static_cast<double>(pos.FrameBytes());
  gLatencies.Report(state);
}

BENCHMARK(BM_OrdersStoredAndAnnounced)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_PacedOrders(benchmark::State& state, int rate) {
  BenchPos pos(state);
  std::vector<double>& latencies = gLatencies.Start(state);
  const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto interval = spacing * state.threads();
  auto scheduled = Clock::now() + spacing * state.thread_index();
  int64_t late = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(scheduled);
    const auto start = Clock::now();
    if (start - scheduled > std::chrono::milliseconds(1)) ++late;
    if (!pos.Order()) {
      state.SkipWithError("order not acknowledged or not announced");
      break;
    }
    latencies.push_back(TLatencies::MicrosecondsSince(start));
    scheduled += interval;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["late_sends"] = static_cast<double>(late);  // summed over the connections
  gLatencies.Report(state);
}

}  // namespace

// Paced runs take a fixed number of orders: about kPacedSeconds at their rate.
int main(int argc, char** argv) {
  constexpr int kPacedSeconds = 10;
  for (const int rate : {200, 500})
    for (const int connections : {1, 8})
      benchmark::RegisterBenchmark(("BM_PacedOrders/" + std::to_string(rate)).c_str(), BM_PacedOrders, rate)
          ->Threads(connections)
          ->Iterations(rate * kPacedSeconds / connections)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
