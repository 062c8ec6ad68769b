// Sensor readings recorded by the core data store: producers queue readings as the
// sensor manager does (InsertSensorData) and wait for the writer every 1000 readings, so
// items_per_second is readings committed to the database per second (wall clock).
// Arguments: channels per reading (1: single values, 8: a burst of 8 channels, 8000: a wide
// sensor).
// Counters: the writer's queue depth, sampled every 16 readings (mean and max).
// BM_StoreBytesPerReading: what one reading adds to Data/coredata.db3 (the readings table
// only grows; docs/operations.md gives the figure and how to prune it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "bench/BenchSupport.h"
#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/platform/SQLite.h"
#include "server/CoreDataController.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFlushEvery = 1000;
constexpr int kSampleEvery = 16;

class BenchStore {
 public:
  BenchStore() {
    FStore = new korva::TCoreDataController(FFolder.Path());
    FRef = FStore;
    FRef->SetActive(true);
    if (!FRef->GetActive()) throw std::runtime_error("the store did not start");
  }
  ~BenchStore() {
    FRef->SetActive(false);
    FRef.reset();
  }
  korva::TCoreDataController& Store() { return *FStore; }

 private:
  korva::bench::TBenchFolder FFolder;
  korva::TCoreDataController* FStore = nullptr;
  korva::IPtr<korva::ICoreDataController> FRef;
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

// A sensor of Channels channels and one reading of each.
void MakeBenchSensor(const std::string& Key, int Channels, korva::TSensorConfig& Config, korva::TSensorData& Data) {
  Config.SetSensorKey(Key);
  Config.SetSensorName("Bench sensor");
  for (int c = 1; c <= Channels; ++c) {
    Config.AddChannel("c" + std::to_string(c), static_cast<uint16_t>(c), 0.5, 1);
    Data.AddChannel(static_cast<uint16_t>(c), static_cast<uint32_t>(c * 100));
  }
}

void BM_SensorReadingsRecorded(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  korva::TCoreDataController& store = Store().Store();
  korva::TSensorConfig config;
  korva::TSensorData data;
  MakeBenchSensor("BENCH-" + std::to_string(state.thread_index()), channels, config, data);
  int64_t queued = 0, samples = 0, depthSum = 0, depthMax = 0;
  for (auto _ : state) {
    store.InsertSensorData(&config, &data);
    if (++queued % kSampleEvery == 0) {
      const int depth = store.WriterQueueSize();
      depthSum += depth;
      depthMax = std::max<int64_t>(depthMax, depth);
      ++samples;
    }
    if (queued % kFlushEvery == 0 && !store.WaitForWrites(60s)) state.SkipWithError("writer stalled");
  }
  if (!store.WaitForWrites(60s)) state.SkipWithError("writer stalled");
  state.SetItemsProcessed(queued);
  state.counters["queue_mean"] = benchmark::Counter(samples ? double(depthSum) / samples : 0, benchmark::Counter::kAvgThreads);
  state.counters["queue_max"] = benchmark::Counter(double(depthMax), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SensorReadingsRecorded)->Arg(1)->Arg(8)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

// The price of answering a reading only after its commit: each producer queues one
// reading and waits for the writer before the next, as a SOAP call would wait.
// items_per_second is confirmed readings per second; its inverse per thread is the time
// a call would add.
void BM_SensorReadingsConfirmedOneByOne(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  korva::TCoreDataController& store = Store().Store();
  korva::TSensorConfig config;
  korva::TSensorData data;
  MakeBenchSensor("BENCH-C-" + std::to_string(state.thread_index()), channels, config, data);
  int64_t confirmed = 0;
  for (auto _ : state) {
    store.InsertSensorData(&config, &data);
    if (!store.WaitForWrites(60s)) state.SkipWithError("writer stalled");
    ++confirmed;
  }
  state.SetItemsProcessed(confirmed);
}
BENCHMARK(BM_SensorReadingsConfirmedOneByOne)->Arg(1)->Arg(8)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
// A wide sensor (8,000 channels, about the most one SOAP registration names): the time one
// reading takes the writer.
BENCHMARK(BM_SensorReadingsConfirmedOneByOne)->Arg(8000)->Threads(1)->UseRealTime()->MinTime(1.0);

// The bytes a sensor's readings take in the file, per reading: a fresh store, Arg1
// readings of Arg2 channels each, from a sensor keyed by a GUID text as sensor clients
// register them (Arg3 1) or by a 4-character key (Arg3 0), named "Drive lane loop".
// Counter bytes_per_reading: the file's growth (its pages, including those still in the
// WAL) divided by the readings.
void BM_StoreBytesPerReading(benchmark::State& state) {
  const int readings = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::string key = state.range(2) ? "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}" : "LANE";
  double perReading = 0;
  for (auto _ : state) {
    korva::bench::TBenchFolder folder;
    auto* store = new korva::TCoreDataController(folder.Path());
    korva::IPtr<korva::ICoreDataController> ref(store);
    ref->SetActive(true);
    const auto fileBytes = [&] {
      korva::TSQLiteConnection connection(store->DatabaseFileName());
      korva::TSQLiteStatement pages =
          connection.Prepare("select page_count * page_size from pragma_page_count, pragma_page_size");
      return pages.Step() ? pages.ColumnInt64(0) : 0;
    };
    const int64_t before = fileBytes();
    korva::TSensorConfig config;
    korva::TSensorData data;
    MakeBenchSensor(key, channels, config, data);
    config.SetSensorName("Drive lane loop");
    for (int i = 0; i < readings; ++i) {
      data.Channels()[0]->SetChannelData(static_cast<uint32_t>(i));
      store->InsertSensorData(&config, &data);
      if (i % kFlushEvery == 0 && !store->WaitForWrites(60s)) state.SkipWithError("writer stalled");
    }
    if (!store->WaitForWrites(60s)) state.SkipWithError("writer stalled");
    perReading = static_cast<double>(fileBytes() - before) / readings;
    ref->SetActive(false);
  }
  state.counters["bytes_per_reading"] = perReading;
}
BENCHMARK(BM_StoreBytesPerReading)
    ->Args({100000, 1, 0})
    ->Args({100000, 1, 1})
    ->Args({100000, 4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
