// How long a real POS's order takes to reach its display while other addresses flood the
// order road: this build's KorvaServer with ScreenFeed in a temporary folder, one display
// on /lane1 (it follows workstation 1), --flooders POS connections spread over --addresses
// loopback addresses (127.0.0.2 ...) sending small orders for workstations of their own,
// each as soon as its previous one is acknowledged, and beside them a POS at 127.0.0.99
// that connects for each order of workstation 1, --orders of them, one every --pause-ms.
//
//   OrderFloodDriver [--flooders 200] [--addresses 4] [--orders 200] [--pause-ms 20]
//
// Reported: the time from an order's first byte sent to its JSON received by the display
// (median, 90th percentile, maximum), the same without the flood, how many of the real
// POS's orders were acknowledged, the flood's orders acknowledged per second (a flooder
// refused or closed comes back 10 ms later), and the server's resident memory before the
// flood, at its peak and 3 s after it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/Percentile.h"
#include "bench/ServerWatch.h"
#include "bench/TimedDisplay.h"
#include "common/platform/DescriptorLimit.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TOptions {
  long Flooders = 200;
  long Addresses = 4;
  long Orders = 200;
  long PauseMs = 20;
};

constexpr char kUsage[] = "usage: OrderFloodDriver [--flooders N] [--addresses N] [--orders N] [--pause-ms N]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bench::ReadDriverOptions(argc, argv, 1,
                           {{"--flooders", &options.Flooders}, {"--addresses", &options.Addresses},
                            {"--orders", &options.Orders}, {"--pause-ms", &options.PauseMs}},
                           kUsage);
  if (options.Addresses < 1 || options.Addresses > 90) bench::DriverUsage("--addresses must be 1..90", kUsage);
  return options;
}

// Orders of workstation 1 from the real POS, from First on: the microseconds each
// acknowledged one took; Refused counts those the server refused or closed.
std::vector<int64_t> TimeOrders(TServerProcess& Server, bench::TTimedDisplay& Display, const TOptions& Options, int First,
                                long& Refused) {
  std::vector<int64_t> waits;
  Refused = 0;
  for (int i = 0; i < Options.Orders; ++i) {
    const int number = First + i;
    const auto sent = Clock::now();
    try {
      TPosClient pos;
      pos.Connect(Server.PosPort(), "127.0.0.99");
      pos.SendFrame(SampleNp6Order(number, "1"));
      if (pos.ReadByte(30s) != kNp6Ack) throw std::runtime_error("not acknowledged");
    } catch (const std::exception&) {
      ++Refused;
      continue;
    }
    Clock::time_point arrived;
    if (!Display.WaitFor(number, arrived)) throw std::runtime_error("order " + std::to_string(number) + " never arrived");
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(Options.PauseMs));
  }
  std::sort(waits.begin(), waits.end());
  return waits;
}

void Report(const char* What, const std::vector<int64_t>& Waits) {
  if (Waits.empty()) return (void)std::printf("%s: no order acknowledged\n", What);
  std::printf("%s: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu orders)\n", What,
              static_cast<double>(bench::Percentile(Waits, 0.5)) / 1000,
              static_cast<double>(bench::Percentile(Waits, 0.9)) / 1000,
              static_cast<double>(Waits.back()) / 1000, Waits.size());
}

int Run(const TOptions& Options) {
  RaiseDescriptorLimit();

  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"Lane1", "1"}});
  server.Start();
  if (!server.WaitLog("KorvaServer started.") || !displays.WaitStarted()) {
    std::cerr << "the server did not start\n" << server.Stderr();
    return 1;
  }
  bench::TTimedDisplay display;
  display.Connect(displays.Port(), "/lane1");
  std::this_thread::sleep_for(500ms);

  long refusedQuiet = 0;
  const std::vector<int64_t> quiet = TimeOrders(server, display, Options, 500000, refusedQuiet);

  bench::TServerWatch watch(server.Pid());
  std::atomic<bool> flooding{true};
  std::atomic<long> flooded{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> flood;
  // A flooder the server refuses or closes comes back 10 ms later, for as long as the
  // flood lasts.
  for (long i = 0; i < Options.Flooders; ++i)
    flood.emplace_back([&, i] {
      const std::string frame = Np6Frame(SampleNp6Order(static_cast<int>(100000 + i), std::to_string(100 + i)));
      while (flooding) {
        try {
          TPosClient pos;
          pos.Connect(server.PosPort(), "127.0.0." + std::to_string(2 + i % Options.Addresses));
          while (flooding) {
            pos.Send(frame);
            if (pos.ReadByte(30s) != kNp6Ack) throw std::runtime_error("no acknowledgement");
            ++flooded;
          }
        } catch (const std::exception&) {
          ++failed;
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  std::this_thread::sleep_for(1s);  // the flood at its pace
  const long floodedBefore = flooded;
  const auto begun = Clock::now();
  long refused = 0;
  const std::vector<int64_t> waits = TimeOrders(server, display, Options, 600000, refused);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const long floodedDuring = flooded - floodedBefore;
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  watch.Stop();
  std::this_thread::sleep_for(3s);
  const size_t after = ResidentKiB(server.Pid());

  Report("without the flood", quiet);
  Report("during the flood", waits);
  std::printf("real POS: %zu of %ld orders acknowledged without the flood, %zu of %ld during it\n", quiet.size(),
              Options.Orders, waits.size(), Options.Orders);
  std::printf("flood: %ld connections from %ld addresses, %.0f orders/s acknowledged, %ld connections refused or "
              "closed (each came back 10 ms later)\n",
              Options.Flooders, Options.Addresses, static_cast<double>(floodedDuring) / seconds, failed.load());
  std::printf("server RSS: %.1f MiB before the flood, %.1f MiB at its peak, %.1f MiB 3 s after it\n",
              bench::MiB(watch.Before()), bench::MiB(watch.Peak()), bench::MiB(after));
  return server.Running() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("OrderFloodDriver", [&] { return Run(ParseOptions(argc, argv)); });
}
