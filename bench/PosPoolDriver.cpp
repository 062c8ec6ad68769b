// The POS listener's hand-over threads and the server's memory under a burst of large
// orders: for each connection count, this build's KorvaServer in a temporary folder (with
// ScreenFeed and one display that follows the orders' workstation), then
// that many POS connections (spread over the loopback addresses 127.0.0.1 ... 127.0.0.N,
// within the listener's caps per address), each sending NP6 orders of --bytes one after
// the other's acknowledgement for --seconds.
//
//   PosPoolDriver [--connections 8 --connections 64 --connections 160] [--bytes 375808]
//                 [--seconds 8] [--settle 5] [--addresses 8]
//
// Reported per connection count: the most "pos-work-N" threads alive at once (the threads
// of /proc/<pid>/task, sampled every 10 ms during the burst), the orders acknowledged (in
// all and per second), the order texts the display received, and the server's resident memory (VmRSS) after a warm-up before
// the burst and --settle seconds after its end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/ServerWatch.h"
#include "common/platform/DescriptorLimit.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/SampleDocuments.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TOptions {
  std::vector<std::string> Connections;
  long Bytes = 367 * 1024;
  long Seconds = 8;
  long Settle = 5;
  long Addresses = 8;
};

constexpr char kUsage[] = "usage: PosPoolDriver [--connections N]... [--bytes N] [--seconds N] [--settle N] "
                          "[--addresses N]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bench::ReadDriverOptions(argc, argv, 1,
                           {{"--connections", &options.Connections}, {"--bytes", &options.Bytes},
                            {"--seconds", &options.Seconds}, {"--settle", &options.Settle},
                            {"--addresses", &options.Addresses}},
                           kUsage);
  if (options.Connections.empty()) options.Connections = {"8", "64", "160"};
  if (options.Addresses < 1 || options.Addresses > 250) bench::DriverUsage("--addresses must be 1..250", kUsage);
  return options;
}

using bench::MiB;

size_t WorkThreads(pid_t Pid) {
  size_t count = 0;
  for (const TThreadName& thread : ThreadNames(Pid))
    if (thread.Name.starts_with("pos-work")) ++count;
  return count;
}

struct TBurst {
  size_t MostWorkThreads = 0;
  long Acknowledged = 0;
  long Failed = 0;  // connections that ended with an error or a missing acknowledgement
  long Displayed = 0;  // texts the display received during the burst
  size_t RssBefore = 0;
  size_t RssAfter = 0;
};

TBurst RunBurst(const TOptions& Options, long Connections, const std::string& Frame) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  server.Start();
  if (!server.WaitLog("KorvaServer started.") || !displays.WaitStarted()) {
    std::cerr << "the server did not start\n" << server.Stderr();
    std::exit(1);
  }
  std::atomic<long> displayed{0};
  TWsClient display;
  display.Connect(displays.Port(), "/genericapp", "127.0.0.1", [&](const std::string&) { ++displayed; });
  TBurst burst;
  // Warm-up: the road's first allocations.
  for (int n = 0; n < 3; ++n) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.Send(Frame);
    if (pos.ReadByte(60s) != kNp6Ack) std::cerr << "a warm-up order was not acknowledged\n";
  }
  std::this_thread::sleep_for(1s);
  burst.RssBefore = ResidentKiB(server.Pid());
  const long displayedBefore = displayed;

  std::atomic<bool> stop{false};
  std::atomic<long> acknowledged{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> posThreads;
  for (long i = 0; i < Connections; ++i)
    posThreads.emplace_back([&, i] {
      try {
        TPosClient pos;
        pos.Connect(server.PosPort(), "127.0.0." + std::to_string(1 + i % Options.Addresses));
        while (!stop) {
          pos.Send(Frame);
          if (pos.ReadByte(60s) != kNp6Ack) {
            ++failed;
            return;
          }
          ++acknowledged;
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  const Clock::time_point end = Clock::now() + std::chrono::seconds(Options.Seconds);
  while (Clock::now() < end) {
    burst.MostWorkThreads = std::max(burst.MostWorkThreads, WorkThreads(server.Pid()));
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& thread : posThreads) thread.join();
  burst.Acknowledged = acknowledged;
  burst.Failed = failed;
  burst.Displayed = displayed - displayedBefore;
  std::this_thread::sleep_for(std::chrono::seconds(Options.Settle));
  burst.RssAfter = ResidentKiB(server.Pid());
  if (!server.Running()) std::cerr << "the server ended during the burst\n";
  return burst;
}

int Run(const TOptions& Options) {
  RaiseDescriptorLimit();

  const std::string document = MakeNP6Document(static_cast<size_t>(Options.Bytes));
  const std::string frame = Np6Frame(document);
  std::printf("orders of %zu bytes for %ld s from %ld addresses; RSS after %ld s of quiet\n", document.size(),
              Options.Seconds, Options.Addresses, Options.Settle);
  for (const std::string& text : Options.Connections) {
    const long connections = std::atol(text.c_str());
    if (connections < 1) bench::DriverUsage("bad --connections " + text, kUsage);
    const TBurst burst = RunBurst(Options, connections, frame);
    std::printf("%4ld connections: most pos-work threads %3zu, orders acknowledged %6ld (%.0f/s), "
                "failed connections %ld, displayed %ld, RSS before %.1f MiB, %ld s after %.1f MiB\n",
                connections, burst.MostWorkThreads, burst.Acknowledged,
                static_cast<double>(burst.Acknowledged) / static_cast<double>(Options.Seconds), burst.Failed,
                burst.Displayed,
                MiB(burst.RssBefore), Options.Settle, MiB(burst.RssAfter));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("PosPoolDriver", [&] { return Run(ParseOptions(argc, argv)); });
}
