// The POS listener over loopback: NP6 frames carrying a typical order document (about
// 2 KB) sent by real client sockets, each waiting for its acknowledgement before the next
// frame, on 1 and on 8 connections at once.
//
// Reports acknowledged frames per second (items_per_second) and the time from the first
// byte of a frame sent to its ACK received: median (p50_us) and 99th percentile (p99_us),
// over all connections.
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
#include "common/platform/TcpClient.h"
#include "intake/XMLTCPListener.h"
#include "support/PosClient.h"

namespace {

using korva::TListenerType;
using korva::TXMLTCPListener;

constexpr int kAckWaitMs = 5000;

// One listener for the whole run, set up like the NP6 controller sets it up.
class BenchListener {
 public:
  BenchListener() : FListener(32) {
    char folder[] = "/tmp/korva-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    FFolder = folder;
    korva::CurrentLoggerManager()->SetRootPath(FFolder);
    FListener.SetSynchronized(false);
    FListener.SetTimeout(10000);
    FListener.SetOnXML([this](korva::TObject*, const pugi::xml_document&, const std::string&, const std::string&) {
      FDocuments.fetch_add(1, std::memory_order_relaxed);
    });
    FListener.OpenListener(0, TListenerType::ltNewpos6);
  }
  ~BenchListener() {
    FListener.CloseListener();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  uint16_t Port() const { return FListener.GetPort(); }

 private:
  TXMLTCPListener FListener;
  std::string FFolder;
  std::atomic<uint64_t> FDocuments{0};
};

BenchListener& Listener() {
  static BenchListener listener;
  return listener;
}

// A POS connection: writes a frame, waits (bounded) for the one-byte answer.
class BenchClient {
 public:
  explicit BenchClient(uint16_t port) { FClient.Connect("127.0.0.1", port, kWait); }
  bool RoundTrip(const std::string& frame) {
    FClient.Write(frame, kWait);
    std::string answer;
    return FClient.ReadSome(answer, 1, kWait) == korva::TTcpClient::TRead::Received &&
           answer[0] == korva::test::kNp6Ack;
  }

 private:
  static constexpr auto kWait = std::chrono::milliseconds(kAckWaitMs);
  korva::TTcpClient FClient;
};

// Latencies of each benchmark thread, merged by thread 0 once all threads have left the
// measuring loop (the loop ends at a barrier of all threads).
std::array<std::vector<double>, 64> gLatencies;

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

void BM_AckedNp6Frames(benchmark::State& state) {
  const std::string frame = korva::test::Np6Frame(korva::test::SampleNp6Order(4711));
  BenchClient client(Listener().Port());
  std::vector<double>& latencies = gLatencies.at(static_cast<size_t>(state.thread_index()));
  latencies.clear();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.RoundTrip(frame)) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  std::vector<double> all;
  for (int t = 0; t < state.threads(); ++t)
    all.insert(all.end(), gLatencies[static_cast<size_t>(t)].begin(),
               gLatencies[static_cast<size_t>(t)].end());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
}

BENCHMARK(BM_AckedNp6Frames)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
