// Start-up of the real server program: from exec to both its listeners (POS and SOAP)
// accepting connections, and its resident memory once it idles. Each repetition starts a
// fresh program in a temporary program folder; report the median of 10:
//   build/bench/ServerStartBench
#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ProcStatus.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"

namespace {

using namespace korva::test;

void BM_StartUntilListenersAccept(benchmark::State& state) {
  for (auto _ : state) {
    TServerProcess server;
    const auto start = std::chrono::steady_clock::now();
    server.Start({"-autostart"});
    const bool up = WaitFor([&] { return Accepting(server.PosPort()) && Accepting(server.SoapPort()); },
                            std::chrono::milliseconds(20000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!up) {
      state.SkipWithError("the listeners did not accept within 20 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // Idle: the start sequence is done and nothing arrives.
    WaitFor([&] { return server.Log().find("KorvaServer started.") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["idle_rss_KiB"] = static_cast<double>(ResidentKiB(server.Pid()));
    server.Signal(SIGTERM);
    int code = 0;
    server.WaitExit(code);
  }
}
BENCHMARK(BM_StartUntilListenersAccept)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
