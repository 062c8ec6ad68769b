// The whole order road over loopback: POS connections send NP6 frames carrying a typical
// order document with lines (about 2 KB) to the NP6 controller, which copies, imports,
// stores and announces each one. Each connection has its own workstation and waits for
// the announcement of its order (notification 8 on the message bus) before it sends the
// next one.
//
// Reports orders stored and announced per second (items_per_second) and the time from the
// first byte sent to notification 8 received by a bus subscriber: median (p50_us) and
// 99th percentile (p99_us), over all connections.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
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

class BenchPos {
 public:
  explicit BenchPos(uint16_t port) : FPos(port, kAnnounceWait) {}
  // Sends the frame, takes the ACK, waits for the order's announcement.
  bool Order(const std::string& frame, TSlot& slot) {
    const uint64_t before = slot.Announced.load();
    if (!FPos.Acknowledged(frame)) return false;
    const auto deadline = Clock::now() + kAnnounceWait;
    while (slot.Announced.load() == before) {
      if (Clock::now() > deadline) return false;
      slot.Announced.wait(before);
    }
    return true;
  }

 private:
  korva::bench::TBenchPos FPos;
};

TLatencies gLatencies;

void BM_OrdersStoredAndAnnounced(benchmark::State& state) {
  const int workStation = state.thread_index() + 1;
  const std::string frame =
      korva::test::Np6Frame(korva::test::SampleNp6Order(4711, std::to_string(workStation)));
  BenchPos pos(Road().Port());
  TSlot& slot = gSlots[static_cast<size_t>(workStation)];
  std::vector<double>& latencies = gLatencies.Start(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pos.Order(frame, slot)) {
      state.SkipWithError("order not acknowledged or not announced");
      break;
    }
    latencies.push_back(TLatencies::MicrosecondsSince(start));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["frame_bytes"] = static_cast<double>(frame.size());
  gLatencies.Report(state);
}

BENCHMARK(BM_OrdersStoredAndAnnounced)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
