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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/platform/TcpClient.h"
#include "intake/NP6Controller.h"
#include "support/PosClient.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    char folder[] = "/tmp/korva-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    FFolder = folder;
    korva::CurrentLoggerManager()->SetRootPath(FFolder);
    FController = korva::IPtr<korva::TNP6Controller>(new korva::TNP6Controller(FFolder));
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
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  uint16_t Port() const { return FController->ListeningPort(); }

 private:
  std::string FFolder;
  korva::IPtr<korva::TNP6Controller> FController;
  uint64_t FSubscription = 0;
};

BenchRoad& Road() {
  static BenchRoad road;
  return road;
}

class BenchPos {
 public:
  explicit BenchPos(uint16_t port) { FClient.Connect("127.0.0.1", port, kAnnounceWait); }
  // Sends the frame, takes the ACK, waits for the order's announcement.
  bool Order(const std::string& frame, TSlot& slot) {
    const uint64_t before = slot.Announced.load();
    FClient.Write(frame, kAnnounceWait);
    std::string answer;
    if (FClient.ReadSome(answer, 1, kAnnounceWait) != korva::TTcpClient::TRead::Received ||
        answer[0] != korva::test::kNp6Ack)
      return false;
    const auto deadline = Clock::now() + kAnnounceWait;
    while (slot.Announced.load() == before) {
      if (Clock::now() > deadline) return false;
      slot.Announced.wait(before);
    }
    return true;
  }

 private:
  korva::TTcpClient FClient;
};

std::array<std::vector<double>, kMaxConnections> gLatencies;

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

void BM_OrdersStoredAndAnnounced(benchmark::State& state) {
  const int workStation = state.thread_index() + 1;
  const std::string frame =
      korva::test::Np6Frame(korva::test::SampleNp6Order(4711, std::to_string(workStation)));
  BenchPos pos(Road().Port());
  TSlot& slot = gSlots[static_cast<size_t>(workStation)];
  std::vector<double>& latencies = gLatencies.at(static_cast<size_t>(state.thread_index()));
  latencies.clear();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pos.Order(frame, slot)) {
      state.SkipWithError("order not acknowledged or not announced");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  std::vector<double> all;
  for (int t = 0; t < state.threads(); ++t)
    all.insert(all.end(), gLatencies[static_cast<size_t>(t)].begin(), gLatencies[static_cast<size_t>(t)].end());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
}

BENCHMARK(BM_OrdersStoredAndAnnounced)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
