// The display road under load, over real sockets: N POS connections send NP6 orders to a
// running server while M websocket displays receive the pushed order JSON. Every order
// carries a unique order number; a display finds it in the text it receives ("OrderNumber"
// by default), so the driver can be pointed at any server that pushes order JSON.
//
//   DisplayLoadDriver --korva-server --pos 8 --displays 50 --orders 20000 --rate 800
//   DisplayLoadDriver --host 10.0.0.5 --pos-port 3000 --ws-port 8000 --pid 1234 ...
//
// POS i (0-based) sends as workstation i+1; display j connects to the path --path with
// "{ws}" replaced by workstation (j mod N)+1 (default "/lane{ws}"), so it should follow
// exactly that workstation: the server pushes the newest order of the workstations a
// display follows, and orders of several lanes sent within one second could not be told
// apart. Each order thus reaches the M/N displays of its lane. With --korva-server the
// driver starts this build's KorvaServer with Plugins/ScreenFeed.so in a temporary folder,
// configured with the applications LANE1..LANEN.
//
// Reported: orders/s (first order sent to last order received), the time from the first
// byte of an order sent to the order received, per display (median, 90th, 99th, 99.9th
// percentile, maximum), orders never received, and the server's resident memory (VmRSS of
// /proc/<pid>/status, and its anonymous part RssAnon, with --pid or --korva-server) after
// the warm-up and at the end.
//
// --rate R paces the POS connections to R orders per second in all, evenly interleaved
// (0: each POS sends its next order as soon as the previous one is acknowledged). The
// server stamps each received document with a time stamp of its own millisecond, so it
// takes at most 1000 orders per second; orders sent faster wait for their millisecond.
// --silent S adds S displays on lane 1 that never read their sockets.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/DriverOptions.h"
#include "bench/Percentile.h"
#include "common/XMLINIGroup.h"
#include "common/platform/DescriptorLimit.h"
#include "common/platform/IoRuntime.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TOptions {
  std::string Host = "127.0.0.1";
  uint16_t PosPort = 0;
  uint16_t WsPort = 0;
  std::string Path = "/lane{ws}";
  std::string Key = "OrderNumber";
  int Pos = 1;
  int Displays = 1;
  int Silent = 0;
  long Orders = 1000;
  long Warmup = 100;
  double Rate = 0;
  long FirstNumber = 100000000;
  pid_t Pid = 0;
  bool KorvaServer = false;
};

constexpr char kUsage[] =
    "usage: DisplayLoadDriver (--korva-server | --host H --pos-port P --ws-port W [--pid PID])\n"
    "  [--pos N] [--displays M] [--orders K] [--warmup W] [--rate R] [--silent S]\n"
    "  [--path /lane{ws}] [--key OrderNumber] [--first-number 100000000]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bench::ReadDriverOptions(argc, argv, 1,
                           {{"--korva-server", &options.KorvaServer}, {"--host", &options.Host},
                            {"--pos-port", &options.PosPort}, {"--ws-port", &options.WsPort},
                            {"--path", &options.Path}, {"--key", &options.Key}, {"--pos", &options.Pos},
                            {"--displays", &options.Displays}, {"--silent", &options.Silent},
                            {"--orders", &options.Orders}, {"--warmup", &options.Warmup},
                            {"--rate", &options.Rate}, {"--first-number", &options.FirstNumber},
                            {"--pid", &options.Pid}},
                           kUsage);
  if (options.Pos < 1 || options.Displays < 1 || options.Orders < 1 || options.Warmup < 0 || options.Silent < 0)
    bench::DriverUsage("--pos, --displays and --orders must be positive", kUsage);
  if (!options.KorvaServer && (options.PosPort == 0 || options.WsPort == 0))
    bench::DriverUsage("no server given", kUsage);
  return options;
}

// VmRSS of the server in KiB; 0 when unknown.
long ServerRssKiB(pid_t Pid) { return Pid > 0 ? static_cast<long>(ResidentKiB(Pid)) : 0; }

// RssAnon of the server in KiB (its heap and stacks, without the pages of mapped files such
// as its libraries' code, which the kernel maps in as code first runs and takes back under
// pressure); 0 when unknown.
long ServerAnonKiB(pid_t Pid) { return Pid > 0 ? static_cast<long>(StatusKiB(Pid, "RssAnon")) : 0; }

double GrowthPercent(long Before, long After) {
  return Before > 0 ? 100.0 * static_cast<double>(After - Before) / static_cast<double>(Before) : 0.0;
}

std::string LanePath(const std::string& Template, int Lane) {
  std::string path = Template;
  if (const size_t at = path.find("{ws}"); at != std::string::npos) path.replace(at, 4, std::to_string(Lane));
  return path;
}

// This build's server with the display module, applications LANE1..LANE<Lanes>.
std::unique_ptr<TServerProcess> StartKorvaServer(int Lanes, TOptions& Options) {
  auto server = std::make_unique<TServerProcess>();
  const uint16_t wsPort = FreePort();
  server->InstallPlugin(KORVA_SCREENFEED_MODULE);
  server->SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(wsPort)}});
  TXMLINIGroup own;
  own.LoadFile(server->Folder() + "Config/CODPlugin.xml");
  TXmlINIFile* applications = own.AddNewConfiguration("Applications");
  for (int lane = 1; lane <= Lanes; ++lane)
    applications->WriteString("Lane" + std::to_string(lane), "WorkstationId", std::to_string(lane));
  own.SaveAs(server->Folder() + "Config/CODPlugin.xml");
  server->Start();
  if (!server->WaitLog("Plugin started successfully", "CODPlugin_") || !server->WaitAccepting(wsPort) ||
      !server->WaitAccepting(server->PosPort()))
    throw std::runtime_error("the server did not start:\n" + server->Log("CODPlugin_") + server->Stderr());
  Options.Host = "127.0.0.1";
  Options.PosPort = server->PosPort();
  Options.WsPort = wsPort;
  Options.Pid = server->Pid();
  return server;
}

// What the displays share with the POS threads.
struct TRun {
  explicit TRun(const TOptions& Options)
      : Options(Options), SentAt(static_cast<size_t>(Options.Warmup + Options.Orders)) {}
  const TOptions& Options;
  const Clock::time_point Start = Clock::now();
  std::vector<std::atomic<int64_t>> SentAt;  // ns after Start, by order index; 0: not sent
  std::atomic<long> Received{0};
  std::atomic<long> Unknown{0};  // texts without an order number of this run
  std::mutex AckLock;            // guards AckTimes
  std::vector<int64_t> AckTimes;  // ns from the first byte sent to the acknowledgement read

  int64_t Now() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count(); }
};

// One display: the latency of every order of the measured part that it receives.
struct TDisplay {
  TWsClient Client;
  std::vector<int64_t> Latencies;  // ns; written by the reader thread until Close
  int64_t LastAt = 0;
  std::atomic<long> Count{0};

  void OnText(TRun& Run, const std::string& Text) {
    const int64_t at = Run.Now();
    const std::string key = "\"" + Run.Options.Key + "\":";
    size_t pos = Text.find(key);
    if (pos == std::string::npos) return Run.Unknown.fetch_add(1), void();
    pos += key.size();
    while (pos < Text.size() && (Text[pos] == '"' || Text[pos] == ' ')) ++pos;
    long number = 0;
    bool digits = false;
    for (; pos < Text.size() && Text[pos] >= '0' && Text[pos] <= '9'; ++pos, digits = true)
      number = number * 10 + (Text[pos] - '0');
    const long index = number - Run.Options.FirstNumber;
    if (!digits || index < 0 || index >= static_cast<long>(Run.SentAt.size())) return Run.Unknown.fetch_add(1), void();
    const int64_t sent = Run.SentAt[static_cast<size_t>(index)].load(std::memory_order_acquire);
    if (index >= Run.Options.Warmup && sent > 0) Latencies.push_back(at - sent);
    LastAt = at;
    ++Count;
    ++Run.Received;
  }
};

// POS Index sends the orders Index, Index+N, Index+2N... of [First, Last) as workstation Index+1.
void RunPos(TRun& Run, int Index, long First, long Last, Clock::time_point Begin) {
  const TOptions& options = Run.Options;
  TIoContext io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  net::connect(socket, resolver.resolve(options.Host, std::to_string(options.PosPort)));
  socket.set_option(tcp::no_delay(true));
  const std::string workstation = std::to_string(Index + 1);
  char ack = 0;
  std::vector<int64_t> ackTimes;
  for (long order = First + Index; order < Last; order += options.Pos) {
    const std::string frame =
        Np6Frame(SampleNp6Order(static_cast<int>(options.FirstNumber + order), workstation));
    if (options.Rate > 0)
      std::this_thread::sleep_until(Begin + std::chrono::nanoseconds(static_cast<int64_t>((order - First) * 1e9 / options.Rate)));
    const int64_t sent = Run.Now();
    Run.SentAt[static_cast<size_t>(order)].store(sent, std::memory_order_release);
    net::write(socket, net::buffer(frame));
    net::read(socket, net::buffer(&ack, 1));
    if (ack != kNp6Ack) throw std::runtime_error("POS " + workstation + ": no acknowledgement");
    if (order >= options.Warmup) ackTimes.push_back(Run.Now() - sent);
  }
  std::lock_guard lock(Run.AckLock);
  Run.AckTimes.insert(Run.AckTimes.end(), ackTimes.begin(), ackTimes.end());
}

// Sends the orders [First, Last) from all POS connections; returns when all are sent.
void SendOrders(TRun& Run, long First, long Last) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < Run.Options.Pos; ++i)
    threads.emplace_back([&, i] {
      try {
        RunPos(Run, i, First, Last, begin);
      } catch (const std::exception& e) {
        std::cerr << "POS " << i + 1 << ": " << e.what() << "\n";
        failed = true;
      }
    });
  for (auto& thread : threads) thread.join();
  if (failed) throw std::runtime_error("a POS connection failed");
}

// The deliveries expected for orders [0, Count): each order reaches the displays of its lane.
long ExpectedDeliveries(const TOptions& Options, long Count) {
  long total = 0;
  for (int lane = 0; lane < Options.Pos; ++lane) {
    const long orders = Count > lane ? (Count - lane + Options.Pos - 1) / Options.Pos : 0;
    const long displays = Options.Displays / Options.Pos + (lane < Options.Displays % Options.Pos ? 1 : 0);
    total += orders * displays;
  }
  return total;
}

// The percentile of sorted nanoseconds, in microseconds.
double Microseconds(const std::vector<int64_t>& Sorted, double Fraction) {
  return static_cast<double>(korva::bench::Percentile(Sorted, Fraction)) / 1000.0;
}

int Run(TOptions Options) {
  // Many connections: raise the descriptor limit as far as allowed.
  RaiseDescriptorLimit();

  std::unique_ptr<TServerProcess> server;
  if (Options.KorvaServer) server = StartKorvaServer(Options.Pos, Options);
  const long rssStart = ServerRssKiB(Options.Pid);
  const long anonStart = ServerAnonKiB(Options.Pid);

  TRun run(Options);
  std::vector<std::unique_ptr<TDisplay>> displays;
  for (int j = 0; j < Options.Displays; ++j) {
    auto display = std::make_unique<TDisplay>();
    TDisplay* raw = display.get();
    display->Latencies.reserve(static_cast<size_t>(Options.Orders / Options.Pos + 16));
    display->Client.Connect(Options.WsPort, LanePath(Options.Path, j % Options.Pos + 1), Options.Host,
                            [&run, raw](const std::string& Text) { raw->OnText(run, Text); });
    displays.push_back(std::move(display));
  }
  std::vector<std::unique_ptr<TSilentWsClient>> silent;
  for (int s = 0; s < Options.Silent; ++s)
    silent.push_back(std::make_unique<TSilentWsClient>(Options.WsPort, LanePath(Options.Path, 1), Options.Host));
  std::this_thread::sleep_for(500ms);  // the upgrades registered on the server's side

  const auto waitDelivered = [&](long Count) {
    const long expected = ExpectedDeliveries(Options, Count);
    const auto deadline = Clock::now() + 10s;
    while (run.Received < expected && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return expected;
  };
  // Warm-up: connections, first renders, allocations that stay.
  SendOrders(run, 0, Options.Warmup);
  waitDelivered(Options.Warmup);
  const long rssBefore = ServerRssKiB(Options.Pid);
  const long anonBefore = ServerAnonKiB(Options.Pid);
  const long receivedBefore = run.Received;

  const int64_t firstSent = run.Now();
  SendOrders(run, Options.Warmup, Options.Warmup + Options.Orders);
  const long expected = waitDelivered(Options.Warmup + Options.Orders) - ExpectedDeliveries(Options, Options.Warmup);
  std::this_thread::sleep_for(200ms);  // late repeats would show as extra deliveries
  for (auto& display : displays) display->Client.Close();
  const long rssAfter = ServerRssKiB(Options.Pid);
  const long anonAfter = ServerAnonKiB(Options.Pid);

  std::vector<int64_t> all;
  int64_t lastAt = firstSent;
  for (auto& display : displays) {
    all.insert(all.end(), display->Latencies.begin(), display->Latencies.end());
    lastAt = std::max(lastAt, display->LastAt);
  }
  std::sort(all.begin(), all.end());
  const double seconds = static_cast<double>(lastAt - firstSent) / 1e9;
  const long delivered = run.Received - receivedBefore;

  std::printf("POS %d x displays %d (+%d silent), %ld orders (+%ld warm-up), rate %s\n", Options.Pos,
              Options.Displays, Options.Silent, Options.Orders, Options.Warmup,
              Options.Rate > 0 ? (std::to_string(static_cast<long>(Options.Rate)) + "/s").c_str() : "unpaced");
  std::printf("throughput: %.0f orders/s, %.0f deliveries/s\n", static_cast<double>(Options.Orders) / seconds,
              static_cast<double>(delivered) / seconds);
  std::printf("first byte sent -> order received (us): median %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n",
              Microseconds(all, 0.5), Microseconds(all, 0.9), Microseconds(all, 0.99), Microseconds(all, 0.999),
              all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0);
  std::sort(run.AckTimes.begin(), run.AckTimes.end());
  std::printf("first byte sent -> acknowledgement read (us): median %.0f  p99 %.0f\n",
              Microseconds(run.AckTimes, 0.5), Microseconds(run.AckTimes, 0.99));
  std::printf("deliveries: %ld of %ld expected (%ld samples), %ld texts without an order of this run\n", delivered,
              expected, static_cast<long>(all.size()), run.Unknown.load());
  if (Options.Pid > 0) {
    std::printf("server RSS: start %ld KiB, after warm-up %ld KiB, after %ld KiB, growth %.2f%%\n", rssStart,
                rssBefore, rssAfter, GrowthPercent(rssBefore, rssAfter));
    std::printf("server RssAnon: start %ld KiB, after warm-up %ld KiB, after %ld KiB, growth %.2f%%\n", anonStart,
                anonBefore, anonAfter, GrowthPercent(anonBefore, anonAfter));
  }
  if (server && !server->Running()) {
    std::printf("the server ended during the run\n");
    return 1;
  }
  return delivered >= expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("DisplayLoadDriver", [&] { return Run(ParseOptions(argc, argv)); });
}
