// Crowds of connections that complete nothing, from many loopback addresses, against this
// build's KorvaServer at its default tables (the display port's 4,096 places, the POS
// listener's 256, 64 per peer), beside real clients that must be served: the admission
// rule ("room goes by work done") at the full scale of the attacks.
//
//   CrowdDriver displays [--addresses 254] [--per-address 17] [--displays 30] [--orders 100] [--pause-ms 50]
//       --displays websocket displays of Lane1 (workstation 1) from one address
//       (127.0.0.50, a display controller) read their orders and answer pings; then a crowd
//       of --addresses addresses (127.0.1.1 ..., 254 a /24) x --per-address connections
//       to the display port that send nothing, each made again as soon as the server closes
//       it; the orders begin --hold-ms after the crowd (16 s: every display has been
//       pinged, 15 s after its upgrade without a frame from it, and has answered), and a
//       POS at 127.0.0.99 connects for each of --orders orders of workstation 1, one every
//       --pause-ms
//   CrowdDriver pos|pos6|pos6lan|pos6same [--addresses 300] [--per-address 1] [--orders 80] [--pause-ms 100]
//                        [--quiet-orders 5] [--quiet-pause-ms 12000] [--keep-alive-ms 4000]
//       a crowd of --addresses addresses x --per-address connections to the POS port, each
//       sending an empty NP6 frame (no document) when it connects and every --keep-alive-ms,
//       made again as soon as the server closes it; pos: from 127.0.1.1 ..., pos6: from
//       addresses of one IPv6 /64 routed to the loopback (skipped where the machine refuses
//       that); --hold-ms (1 s) after the crowd a POS at 127.0.0.99 connects for each of
//       --orders orders, one every --pause-ms, and a quiet POS at 127.0.0.98 for each of
//       --quiet-orders, one every --quiet-pause-ms. pos6lan: the crowd's /64 is also a
//       network of the server's own interfaces (the restaurant's LAN), and both POS are
//       addresses of it; pos6same: the same /64 off the server's networks (one peer),
//       both POS in it
//
// Every mode: --reconnect-ms N (a crowd connection comes back N ms after its close; 0, the
// default: at once, within the crowd thread's next pass of 5 ms), --after-ms N (when the
// memory after the crowd is read; 3000 by default) and
// --set Config/Section/Key=Value (repeatable) for a setting an attack needs raised; the
// driver raises none by itself. Reported: for displays, the displays closed, the orders
// each display received and the time from an order's first byte sent to its JSON
// received by a display (median, 90th percentile, maximum over every display's
// arrivals); for the POS, the orders acknowledged and the time from the connect to the
// acknowledgement; for each, what the crowd connected and what the server closed or
// refused (seen by the crowd, and logged), and the server's resident memory before the
// crowd, at its peak and --after-ms after the crowd has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/Percentile.h"
#include "bench/ServerWatch.h"
#include "common/platform/DescriptorLimit.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDisplayAddress[] = "127.0.0.50";
constexpr char kPosAddress[] = "127.0.0.99";
constexpr char kQuietPosAddress[] = "127.0.0.98";
constexpr auto kAckWait = 10s;

struct TOptions {
  std::string Mode;
  long Addresses = -1;
  long PerAddress = -1;
  long Displays = 30;
  long Orders = -1;
  long PauseMs = -1;
  long QuietOrders = 5;
  long QuietPauseMs = 12000;
  long KeepAliveMs = 4000;
  long ReconnectMs = 0;
  long HoldMs = -1;
  long AfterMs = 3000;
  std::vector<std::string> Settings;  // Config/Section/Key=Value
};

constexpr char kUsage[] =
    "usage: CrowdDriver displays|pos|pos6|pos6lan|pos6same [--addresses N] [--per-address N] [--displays N] [--orders N]\n"
    "  [--pause-ms N] [--quiet-orders N] [--quiet-pause-ms N] [--keep-alive-ms N] [--reconnect-ms N]\n"
    "  [--hold-ms N] [--after-ms N]"
    "  [--set Config/Section/Key=Value]...\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  options.Mode = bench::ReadDriverMode(argc, argv, {"displays", "pos", "pos6", "pos6lan", "pos6same"}, kUsage);
  bench::ReadDriverOptions(argc, argv, 2,
                           {{"--addresses", &options.Addresses},
                            {"--per-address", &options.PerAddress},
                            {"--displays", &options.Displays},
                            {"--orders", &options.Orders},
                            {"--pause-ms", &options.PauseMs},
                            {"--quiet-orders", &options.QuietOrders},
                            {"--quiet-pause-ms", &options.QuietPauseMs},
                            {"--keep-alive-ms", &options.KeepAliveMs},
                            {"--reconnect-ms", &options.ReconnectMs},
                            {"--hold-ms", &options.HoldMs},
                            {"--after-ms", &options.AfterMs},
                            {"--set", &options.Settings}},
                           kUsage);
  const bool displays = options.Mode == "displays";
  if (options.Addresses < 0) options.Addresses = displays ? 254 : 300;
  if (options.PerAddress < 0) options.PerAddress = displays ? 17 : 1;
  if (options.Orders < 0) options.Orders = displays ? 100 : 80;
  if (options.PauseMs < 0) options.PauseMs = displays ? 50 : 100;
  if (options.HoldMs < 0) options.HoldMs = displays ? 16000 : 1000;
  if (options.Addresses < 1 || options.PerAddress < 1 || options.Orders < 1 || options.Displays < 1)
    bench::DriverUsage("the counts must be positive", kUsage);
  if (options.AfterMs < 0) bench::DriverUsage("--after-ms must not be negative", kUsage);
  if (!options.Mode.starts_with("pos6") && options.Addresses > 254 * 254)
    bench::DriverUsage("--addresses must be at most 64516 (127.0.1.1 to 127.0.254.254)", kUsage);
  return options;
}

// The Index-th (from 0) address of an IPv4 crowd: 127.0.1.1 ... 127.0.1.254, 127.0.2.1 ...
std::string CrowdAddress(long Index) {
  return "127.0." + std::to_string(1 + Index / 254) + "." + std::to_string(1 + Index % 254);
}

double Ms(Clock::duration Span) { return std::chrono::duration<double, std::milli>(Span).count(); }

// Connections to a port that complete nothing, each from its source address (an IPv4
// loopback address, to 127.0.0.1, or an IPv6 address of a prefix routed to the loopback,
// bound with IP_FREEBIND, to [::1]); each sends KeepAlive (if any) when it connects and
// every KeepAliveEvery after, and is made again ReconnectAfter after the server closes it
// or its connect fails. Non-blocking sockets on one thread (epoll), so that a connect the
// server's backlog holds up holds up no other.
// Threads: the counts may be read from any thread; the rest from the one that made it.
class TCrowd {
 public:
  TCrowd(uint16_t Port, std::vector<std::string> Sources, std::string KeepAlive,
         std::chrono::milliseconds KeepAliveEvery, std::chrono::milliseconds ReconnectAfter)
      : FPort(Port),
        FKeepAlive(std::move(KeepAlive)),
        FKeepAliveEvery(KeepAliveEvery),
        FReconnectAfter(ReconnectAfter),
        FSlots(Sources.size()) {
    for (size_t i = 0; i < Sources.size(); ++i) FSlots[i].Source = std::move(Sources[i]);
    FPoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FPoll < 0) throw std::runtime_error("epoll_create1 failed");
    FThread = std::thread([this] { Run(); });
  }
  ~TCrowd() { Stop(); }
  TCrowd(const TCrowd&) = delete;
  TCrowd& operator=(const TCrowd&) = delete;

  // Closes every connection and ends the thread.
  void Stop() {
    if (!FThread.joinable()) return;
    FRunning = false;
    FThread.join();
    for (TSlot& slot : FSlots)
      if (slot.Socket >= 0) ::close(slot.Socket);
    ::close(FPoll);
  }

  // True once every connection has been established at least once (within Timeout).
  bool WaitEstablished(std::chrono::milliseconds Timeout) const {
    const auto deadline = Clock::now() + Timeout;
    while (FFirstEstablished < FSlots.size()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  size_t Size() const { return FSlots.size(); }
  long Connects() const { return FConnects; }        // connects begun
  long Established() const { return FEstablished; }  // connects completed
  long ConnectsFailed() const { return FConnectsFailed; }
  long ClosedByServer() const { return FClosed; }    // established, then closed by the server
  long ClosedEarly() const { return FClosedEarly; }  // of those, within 100 ms of being established
  long Open() const { return FOpen; }
  long FirstEstablished() const { return static_cast<long>(FFirstEstablished.load()); }

 private:
  enum class TState : uint8_t { Waiting, Connecting, Open };
  struct TSlot {
    std::string Source;
    int Socket = -1;
    TState State = TState::Waiting;
    bool EverEstablished = false;
    Clock::time_point Due;    // Waiting: the reconnect; Open: the next keep-alive
    Clock::time_point Since;  // Open: when it was established
  };

  void Run() {
    for (size_t i = 0; i < FSlots.size(); ++i) Begin(i);
    std::vector<epoll_event> events(1024);
    auto sweep = Clock::now();
    while (FRunning) {
      const int count = ::epoll_wait(FPoll, events.data(), static_cast<int>(events.size()), 5);
      for (int e = 0; e < count; ++e) Handle(events[e].data.u32, events[e].events);
      const auto now = Clock::now();
      if (now - sweep < 5ms) continue;
      sweep = now;
      for (size_t i = 0; i < FSlots.size(); ++i) {
        TSlot& slot = FSlots[i];
        if (slot.State == TState::Waiting && now >= slot.Due) {
          Begin(i);
        } else if (slot.State == TState::Open && !FKeepAlive.empty() && now >= slot.Due) {
          slot.Due = now + FKeepAliveEvery;
          Send(slot);
        }
      }
    }
  }

  void Begin(size_t Index) {
    TSlot& slot = FSlots[Index];
    ++FConnects;
    const bool v6 = slot.Source.find(':') != std::string::npos;
    slot.Socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.Socket < 0) return Fail(slot);
    const int on = 1;
    ::setsockopt(slot.Socket, SOL_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);  // the port chosen at connect
    errno = 0;
    int done = -1;
    if (v6) {
      sockaddr_in6 local{}, remote{};
      local.sin6_family = remote.sin6_family = AF_INET6;
      remote.sin6_port = htons(FPort);
      remote.sin6_addr = in6addr_loopback;
      if (::setsockopt(slot.Socket, SOL_IP, IP_FREEBIND, &on, sizeof on) == 0 &&
          ::inet_pton(AF_INET6, slot.Source.c_str(), &local.sin6_addr) == 1 &&
          ::bind(slot.Socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
        done = ::connect(slot.Socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    } else {
      sockaddr_in local{}, remote{};
      local.sin_family = remote.sin_family = AF_INET;
      remote.sin_port = htons(FPort);
      remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::inet_pton(AF_INET, slot.Source.c_str(), &local.sin_addr) == 1 &&
          ::bind(slot.Socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
        done = ::connect(slot.Socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    }
    if (done != 0 && errno != EINPROGRESS) return Fail(slot);
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u32 = static_cast<uint32_t>(Index);
    if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, slot.Socket, &event) != 0) return Fail(slot);
    slot.State = TState::Connecting;
  }

  void Handle(uint32_t Index, uint32_t Events) {
    TSlot& slot = FSlots[Index];
    if (slot.State == TState::Connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(slot.Socket, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || !(Events & EPOLLOUT)) return Fail(slot);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u32 = Index;
      ::epoll_ctl(FPoll, EPOLL_CTL_MOD, slot.Socket, &event);
      slot.State = TState::Open;
      slot.Since = Clock::now();
      slot.Due = slot.Since + FKeepAliveEvery;
      ++FEstablished;
      ++FOpen;
      if (!slot.EverEstablished) {
        slot.EverEstablished = true;
        ++FFirstEstablished;
      }
      if (!FKeepAlive.empty()) Send(slot);
      if (!(Events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(slot.Socket, buffer, sizeof buffer, 0);
      if (got > 0) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // the server closed it (or reset it)
    }
    ++FClosed;
    if (Clock::now() - slot.Since < 100ms) ++FClosedEarly;
    --FOpen;
    Drop(slot);
  }

  void Send(TSlot& Slot) { ::send(Slot.Socket, FKeepAlive.data(), FKeepAlive.size(), MSG_NOSIGNAL); }

  void Fail(TSlot& Slot) {
    ++FConnectsFailed;
    Drop(Slot);
    Slot.Due = Clock::now() + std::max<std::chrono::milliseconds>(FReconnectAfter, 50ms);  // no busy loop on errors
  }

  void Drop(TSlot& Slot) {
    if (Slot.Socket >= 0) ::close(Slot.Socket);  // also leaves the epoll set
    Slot.Socket = -1;
    Slot.State = TState::Waiting;
    Slot.Due = Clock::now() + FReconnectAfter;
  }

  const uint16_t FPort;
  const std::string FKeepAlive;
  const std::chrono::milliseconds FKeepAliveEvery;
  const std::chrono::milliseconds FReconnectAfter;
  std::vector<TSlot> FSlots;  // the crowd's thread only
  int FPoll = -1;
  std::atomic<bool> FRunning{true};
  std::atomic<long> FConnects{0}, FEstablished{0}, FConnectsFailed{0}, FClosed{0}, FClosedEarly{0}, FOpen{0};
  std::atomic<size_t> FFirstEstablished{0};
  std::thread FThread;
};

// Lines of Log that hold every one of Texts.
size_t LinesWith(const std::string& Log, const std::vector<std::string>& Texts) {
  size_t count = 0;
  std::istringstream lines(Log);
  for (std::string line; std::getline(lines, line);)
    if (std::all_of(Texts.begin(), Texts.end(),
                    [&](const std::string& Text) { return line.find(Text) != std::string::npos; }))
      ++count;
  return count;
}

// The lines the log budget dropped, as its count lines give them.
long LinesDropped(const std::string& Log) {
  constexpr char kCount[] = "Log budget spent: ";
  long dropped = 0;
  for (size_t at = Log.find(kCount); at != std::string::npos; at = Log.find(kCount, at + 1))
    dropped += std::atol(Log.c_str() + at + sizeof kCount - 1);
  return dropped;
}

void ApplySettings(TServerProcess& Server, const TOptions& Options) {
  for (const std::string& setting : Options.Settings) {
    const size_t first = setting.find('/'), second = setting.find('/', first + 1), equals = setting.find('=');
    if (first == std::string::npos || second == std::string::npos || equals == std::string::npos || equals < second)
      bench::DriverUsage("bad setting " + setting, kUsage);
    Server.SetSetting(setting.substr(0, first), setting.substr(first + 1, second - first - 1),
                      setting.substr(second + 1, equals - second - 1), setting.substr(equals + 1));
    std::printf("setting raised: %s\n", setting.c_str());
  }
}

void ReportMs(const char* What, std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  if (Values.empty()) {
    std::printf("%s: none\n", What);
    return;
  }
  std::printf("%s: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu)\n", What, bench::Percentile(Values, 0.5),
              bench::Percentile(Values, 0.9), Values.back(), Values.size());
}

void ReportCrowd(const TCrowd& Crowd, double Seconds) {
  std::printf(
      "crowd: %zu connections; %ld connects begun (%.0f/s), %ld established, %ld failed; %ld closed by the "
      "server (%ld within 100 ms of their connect); %ld open at the end (the crowd's view)\n",
      Crowd.Size(), Crowd.Connects(), static_cast<double>(Crowd.Connects()) / Seconds, Crowd.Established(),
      Crowd.ConnectsFailed(), Crowd.ClosedByServer(), Crowd.ClosedEarly(), Crowd.Open());
}

void ReportMemory(const bench::TServerWatch& Watch, size_t After, long AfterMs) {
  std::printf("server RSS: %.1f MiB before the crowd, %.1f MiB at its peak, %.1f MiB %.1f s after it; server CPU %.1f s\n",
              Watch.Before() / 1024.0, Watch.Peak() / 1024.0, After / 1024.0, static_cast<double>(AfterMs) / 1000,
              Watch.CpuSeconds());
}

// What the server logged of the places it made and refused on one port: the connections
// closed to make room by what they had done, and for each address of real clients those
// of its connections closed and those it was made room for.
void ReportLog(const std::string& Log, const char* Prefix, const std::vector<std::string>& Reals) {
  constexpr char kRoom[] = "closed to make room for a connection from ";
  std::printf(
      "logged (%s): %zu connections closed to make room (%zu that had completed nothing, %zu that had "
      "completed requests, %zu displays answering pings or POS that delivered documents); %zu refused, "
      "%zu of them for their address's share; %ld lines dropped by the log budget\n",
      Prefix, CountOf(Log, kRoom), LinesWith(Log, {kRoom, "(no request completed"}),
      LinesWith(Log, {kRoom, "(requests completed"}), LinesWith(Log, {kRoom, "(documents delivered or pings answered"}),
      LinesWith(Log, {"Connection ", " refused: "}),
      LinesWith(Log, {" refused: ", "connections open from "}) + LinesWith(Log, {" refused: ", "serves one address"}),
      LinesDropped(Log));
  for (const std::string& real : Reals)
    std::printf("  %s: %zu of its connections closed to make room, %zu refused; room made for it %zu times\n",
                real.c_str(), LinesWith(Log, {kRoom, " of them from " + real + " ("}),
                LinesWith(Log, {" refused: ", " " + real}), CountOf(Log, kRoom + real + ":"));
}

// Whether the server was still running; then ends it, so that the log budget's count lines
// of dropped lines are written before the logs are read.
bool EndServer(TServerProcess& Server) {
  const bool running = Server.Running();
  Server.Signal(SIGTERM);
  int code = 0;
  Server.WaitExit(code, 30s);
  return running;
}

std::string OpenFileLimit(pid_t Pid) {
  const std::string limits = ReadFile("/proc/" + std::to_string(Pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return "?";
  std::istringstream fields(limits.substr(at + 14));
  std::string soft;
  fields >> soft;
  return soft;
}

// --- displays ---

// Arrivals of the orders First ... First + Orders - 1 at each display, as steady-clock
// nanoseconds (0: not yet).
class TArrivals {
 public:
  TArrivals(size_t Displays, int First, int Orders)
      : FFirst(First), FOrders(Orders), FAt(std::make_unique<std::atomic<int64_t>[]>(Displays * Orders)) {}

  void Record(size_t Display, const std::string& Text) {
    const int64_t now = Clock::now().time_since_epoch().count();
    constexpr char kKey[] = "\"OrderNumber\":\"";
    for (size_t at = Text.find(kKey); at != std::string::npos; at = Text.find(kKey, at + 1)) {
      const int order = std::atoi(Text.c_str() + at + sizeof kKey - 1) - FFirst;
      if (order < 0 || order >= FOrders) continue;
      int64_t none = 0;
      FAt[Display * FOrders + order].compare_exchange_strong(none, now);
    }
  }
  int64_t At(size_t Display, int Order) const { return FAt[Display * FOrders + Order]; }

 private:
  const int FFirst;
  const int FOrders;
  std::unique_ptr<std::atomic<int64_t>[]> FAt;
};

int Displays(const TOptions& Options) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"Lane1", "1"}});
  ApplySettings(server, Options);
  server.Start();
  if (!server.WaitLog("KorvaServer started.") || !displays.WaitStarted()) {
    std::cerr << "the server did not start\n" << server.Log() << server.Stderr();
    return 1;
  }
  const size_t count = static_cast<size_t>(Options.Displays);
  const int first = 700000;
  const int orders = static_cast<int>(Options.Orders);
  TArrivals arrivals(count, first, orders);
  std::vector<std::unique_ptr<TWsClient>> screens;
  for (size_t d = 0; d < count; ++d) {
    screens.push_back(std::make_unique<TWsClient>());
    screens.back()->Connect(
        displays.Port(), "/lane1", "127.0.0.1", [&arrivals, d](const std::string& Text) { arrivals.Record(d, Text); },
        kDisplayAddress);
  }
  if (!server.WaitLogCount("authorized", count, "CODPlugin_")) {
    std::cerr << "the displays were not authorized\n" << server.Log("CODPlugin_");
    return 1;
  }
  std::printf("display port: open file limit %s; %zu displays of Lane1 from %s\n", OpenFileLimit(server.Pid()).c_str(),
              count, kDisplayAddress);

  bench::TServerWatch watch(server.Pid());
  std::vector<std::string> sources;
  for (long a = 0; a < Options.Addresses; ++a)
    for (long c = 0; c < Options.PerAddress; ++c) sources.push_back(CrowdAddress(a));
  const auto crowdStart = Clock::now();
  TCrowd crowd(displays.Port(), std::move(sources), {}, 1h, std::chrono::milliseconds(Options.ReconnectMs));
  const bool established = crowd.WaitEstablished(60s);
  std::printf("crowd: %ld addresses (%s ... %s) x %ld to the display port, every one established once: %s (%.1f s)\n",
              Options.Addresses, CrowdAddress(0).c_str(), CrowdAddress(Options.Addresses - 1).c_str(),
              Options.PerAddress, established ? "yes" : "NO", Ms(Clock::now() - crowdStart) / 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(Options.HoldMs));

  std::vector<Clock::time_point> sent(static_cast<size_t>(orders));
  int acknowledged = 0;
  std::vector<double> ackMs;
  const auto ordersStart = Clock::now();
  for (int i = 0; i < orders; ++i) {
    std::this_thread::sleep_until(ordersStart + i * std::chrono::milliseconds(Options.PauseMs));
    sent[static_cast<size_t>(i)] = Clock::now();
    try {
      TPosClient pos;
      pos.Connect(server.PosPort(), kPosAddress);
      pos.SendFrame(SampleNp6Order(first + i, "1"));
      if (pos.ReadByte(kAckWait) == kNp6Ack) {
        ++acknowledged;
        ackMs.push_back(Ms(Clock::now() - sent[static_cast<size_t>(i)]));
      }
    } catch (const std::exception& e) {
      std::printf("order %d: %s\n", first + i, e.what());
    }
  }
  // Every arrival, or 10 s after the last order.
  const auto allArrived = [&] {
    for (size_t d = 0; d < count; ++d)
      for (int i = 0; i < orders; ++i)
        if (arrivals.At(d, i) == 0) return false;
    return true;
  };
  const auto waitEnd = Clock::now() + 10s;
  while (!allArrived() && Clock::now() < waitEnd) std::this_thread::sleep_for(10ms);
  const double crowdSeconds = std::chrono::duration<double>(Clock::now() - crowdStart).count();
  size_t closed = 0, pinged = 0;
  for (const auto& screen : screens) {
    closed += screen->WaitClosed(1ms);
    pinged += screen->PingsAnswered() > 0;
  }
  crowd.Stop();
  watch.Stop();

  std::vector<double> latencies;
  int least = orders;
  for (size_t d = 0; d < count; ++d) {
    int received = 0;
    for (int i = 0; i < orders; ++i) {
      const int64_t at = arrivals.At(d, i);
      if (at == 0) continue;
      ++received;
      latencies.push_back(Ms(Clock::time_point(Clock::duration(at)) - sent[static_cast<size_t>(i)]));
    }
    least = std::min(least, received);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(Options.AfterMs));
  const size_t after = ResidentKiB(server.Pid());

  std::printf("orders: %d sent from %s (a connection each, one every %ld ms), %d acknowledged\n", orders, kPosAddress,
              Options.PauseMs, acknowledged);
  ReportMs("acknowledgement", ackMs);
  std::printf("displays closed: %zu of %zu (the displays' view); %zu of them pinged and answering\n", closed, count,
              pinged);
  std::printf("orders received per display: min %d of %d; in all %zu of %zu\n", least, orders, latencies.size(),
              count * static_cast<size_t>(orders));
  ReportMs("order to display", latencies);
  ReportCrowd(crowd, crowdSeconds);
  ReportMemory(watch, after, Options.AfterMs);
  std::printf("server still running: %s\n", EndServer(server) ? "yes" : "NO");
  ReportLog(server.Log("CODPlugin_"), "CODPlugin_", {kDisplayAddress});
  return closed == 0 && least == orders ? 0 : 3;
}

// --- pos, pos6 ---

// A POS that connects from Source for each of Orders orders, one every Pause: the
// acknowledgements and the time from each connect to its acknowledgement, and how the
// others ended.
struct TPosRun {
  int Acknowledged = 0;
  int Closed = 0;    // the server closed the connection before the acknowledgement
  int TimedOut = 0;  // no acknowledgement within kAckWait
  int Failed = 0;    // the connect failed
  std::vector<double> AckMs;
};

// One order on a connection of its own from Source (an IPv6 source to [::1]): the
// answer's byte, TPosClient::Closed or TimedOut; throws when the connect fails.
int SendOrder(uint16_t Port, const std::string& Source, int Number) {
  if (Source.find(':') == std::string::npos) {
    TPosClient pos;
    pos.Connect(Port, Source);
    pos.SendFrame(SampleNp6Order(Number, "1"));
    return pos.ReadByte(kAckWait);
  }
  TIdleConnection pos(Port, Source);
  if (!pos.Connected()) throw std::runtime_error("connect failed");
  if (!pos.Send(Np6Frame(SampleNp6Order(Number, "1")))) return TPosClient::Closed;
  if (!pos.WaitAnswered(kAckWait)) return TPosClient::TimedOut;
  const int answer = pos.ReadByte(0ms);
  return answer < 0 ? TPosClient::Closed : answer;
}

TPosRun RunPos(uint16_t Port, const std::string& Source, int First, long Orders, std::chrono::milliseconds Pause) {
  TPosRun run;
  const auto start = Clock::now();
  for (long i = 0; i < Orders; ++i) {
    std::this_thread::sleep_until(start + i * Pause);
    const auto begun = Clock::now();
    try {
      const int answer = SendOrder(Port, Source, First + static_cast<int>(i));
      if (answer == kNp6Ack) {
        ++run.Acknowledged;
        run.AckMs.push_back(Ms(Clock::now() - begun));
      } else if (answer == TPosClient::TimedOut) {
        ++run.TimedOut;
      } else {
        ++run.Closed;
      }
    } catch (const std::exception&) {
      ++run.Failed;
    }
  }
  return run;
}

void ReportPos(const char* Who, const std::string& Source, long Orders, long PauseMs, const TPosRun& Run) {
  std::printf("%s at %s (a connection per order, one every %ld ms): %d of %ld acknowledged", Who, Source.c_str(), PauseMs,
              Run.Acknowledged, Orders);
  if (Run.Closed || Run.TimedOut || Run.Failed)
    std::printf("; %d closed before the acknowledgement, %d not acknowledged within %lld s, %d connects failed",
                Run.Closed, Run.TimedOut, static_cast<long long>(std::chrono::seconds(kAckWait).count()), Run.Failed);
  std::printf("\n");
  ReportMs("  connect to acknowledgement", Run.AckMs);
}

int Pos(const TOptions& Options) {
  const bool v6 = Options.Mode.starts_with("pos6");
  const bool lan = Options.Mode == "pos6lan";
  const bool posInPrefix = lan || Options.Mode == "pos6same";
  std::unique_ptr<TLocalIpv6Prefix> prefix;
  if (v6) {
    prefix = std::make_unique<TLocalIpv6Prefix>(
        (lan ? "fd00:" : "2001:db8:") + std::to_string(1000 + getpid() % 9000) + ":c0::", lan);
    if (!prefix->Ready()) {
      std::printf(
          "%s: skipped: this machine does not let an IPv6 /64 be routed to the loopback "
          "(ip -6 route add local %s/64 dev lo%s) and used as source addresses (IP_FREEBIND)\n",
          Options.Mode.c_str(), prefix->Prefix().c_str(), lan ? ", ip -6 addr add PREFIX::1/64 dev lo" : "");
      return 0;
    }
  }
  const std::string posAddress = posInPrefix ? prefix->Address(0x9999) : kPosAddress;
  const std::string quietPosAddress = posInPrefix ? prefix->Address(0x9998) : kQuietPosAddress;
  if (v6)
    std::printf("IPv6 /64 %s/64: %s\n", prefix->Prefix().c_str(),
                lan ? "a network of the server's own interfaces (each address a peer)" : "off the server's networks (one peer)");
  TServerProcess server;
  ApplySettings(server, Options);
  server.Start();
  if (!server.WaitLog("KorvaServer started.") || !server.WaitAccepting(server.PosPort())) {
    std::cerr << "the server did not start\n" << server.Log() << server.Stderr();
    return 1;
  }
  std::printf("POS listener: default MaxConnections, MaxConnectionsPerAddress and SessionTimeout; open file limit %s\n",
              OpenFileLimit(server.Pid()).c_str());
  bench::TServerWatch watch(server.Pid());
  std::vector<std::string> sources;
  for (long a = 0; a < Options.Addresses; ++a)
    for (long c = 0; c < Options.PerAddress; ++c)
      sources.push_back(v6 ? prefix->Address(0x100 + static_cast<unsigned>(a)) : CrowdAddress(a));
  const std::string firstSource = sources.front(), lastSource = sources.back();
  const auto crowdStart = Clock::now();
  TCrowd crowd(server.PosPort(), std::move(sources), Np6Header("__NEWPOS", 2, 0, Np6LengthField(0)),
               std::chrono::milliseconds(Options.KeepAliveMs), std::chrono::milliseconds(Options.ReconnectMs));
  const bool established = crowd.WaitEstablished(30s);
  std::printf(
      "crowd: %ld addresses (%s ... %s) x %ld to the POS port, an empty NP6 frame every %ld ms; every one "
      "established once: %s (%ld of %zu, %.1f s)\n",
      Options.Addresses, firstSource.c_str(), lastSource.c_str(), Options.PerAddress, Options.KeepAliveMs,
      established ? "yes" : "no", crowd.FirstEstablished(), crowd.Size(), Ms(Clock::now() - crowdStart) / 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(Options.HoldMs));

  TPosRun quiet;
  std::thread quietPos([&] {
    quiet = RunPos(server.PosPort(), quietPosAddress, 820000, Options.QuietOrders,
                   std::chrono::milliseconds(Options.QuietPauseMs));
  });
  const TPosRun busy =
      RunPos(server.PosPort(), posAddress, 800000, Options.Orders, std::chrono::milliseconds(Options.PauseMs));
  quietPos.join();
  const double crowdSeconds = std::chrono::duration<double>(Clock::now() - crowdStart).count();
  crowd.Stop();
  watch.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(Options.AfterMs));
  const size_t after = ResidentKiB(server.Pid());

  ReportPos("POS", posAddress, Options.Orders, Options.PauseMs, busy);
  if (Options.QuietOrders > 0)
    ReportPos("quiet POS", quietPosAddress, Options.QuietOrders, Options.QuietPauseMs, quiet);
  ReportCrowd(crowd, crowdSeconds);
  ReportMemory(watch, after, Options.AfterMs);
  std::printf("server still running: %s\n", EndServer(server) ? "yes" : "NO");
  ReportLog(server.Log("XMLTCPListener_"), "XMLTCPListener_", {posAddress, quietPosAddress});
  return busy.Acknowledged == Options.Orders && quiet.Acknowledged == Options.QuietOrders ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("CrowdDriver", [&] {
    const TOptions options = ParseOptions(argc, argv);
    RaiseDescriptorLimit();
    return options.Mode == "displays" ? Displays(options) : Pos(options);
  });
}
