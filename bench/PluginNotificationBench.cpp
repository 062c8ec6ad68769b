// From the publication of a notification on the message bus to a plug-in's handler: the
// plug-in manager queues it, its notification thread (idle, waiting for work) wakes and
// broadcasts it, and the test plug-in module's handler runs in its own module and hands
// the message straight to the host application, where the time is taken.
//
// Reports the median (p50_us) and 99th percentile (p99_us) of that delay. Before each
// publication the thread is left idle for a millisecond, so every sample includes the
// wake-up of a waiting thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/PluginMessages.h"
#include "server/DMPluginManager.h"
#include "server/MessageRegistry.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host side of the echo: the time the plug-in handed the message over.
class TStampingHost final : public korva::IHostApplication {
 public:
  void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
  intptr_t SendMessage(uint32_t, uintptr_t, intptr_t) override {
    FStamp.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    return 0;
  }
  Clock::rep Stamp() const { return FStamp.load(std::memory_order_acquire); }

 private:
  std::atomic<Clock::rep> FStamp{0};
};

void BM_PublishToPluginHandler(benchmark::State& state) {
  korva::test::TempFolder logs;
  korva::CurrentLoggerManager()->SetRootPath(logs.Path());
  korva::test::TestPluginFolder folder;
  korva::test::TestPluginControl echo;
  echo.PluginID = "Echo";
  echo.Echo = true;
  folder.Install("Echo.so", echo);

  TStampingHost host;
  korva::TMessageBus bus;
  korva::TPluginManagerServices services;
  korva::IPtr<korva::IMessageRegistry> registry(new korva::TMessageRegistry(1000));
  services.MessageRegistry = [registry] { return registry; };
  korva::TDMPluginManager manager(&host, services, folder.Plugins(), bus);
  manager.Start();

  std::vector<double> samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::rep before = host.Stamp();
    const auto published = Clock::now();
    bus.Publish(nullptr, {korva::pnOrderEntryChanged, R"({"workstationid":"1"})"});
    while (host.Stamp() == before) std::this_thread::yield();
    const auto delay = Clock::time_point(Clock::duration(host.Stamp())) - published;
    const double seconds = std::chrono::duration<double>(delay).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  manager.Stop();

  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PublishToPluginHandler)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
