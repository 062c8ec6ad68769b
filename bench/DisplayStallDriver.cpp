// How long an order takes to reach a display while other peers load the display road:
// this build's KorvaServer with ScreenFeed in a temporary folder, one display on /lane1
// (it follows workstation 1), and orders for workstation 1 timed from the first byte sent
// to their JSON received by the display, with the load in place.
//
//   DisplayStallDriver star [--sessions 100] [--workstations 10000] [--orders 50]
//       sessions that follow every workstation (REST connects with ids the settings do
//       not name), and orders stored for that many other workstations first
//   DisplayStallDriver sensor [--sessions 10] [--channels 12000] [--writes 10] [--orders 20] [--writers 0]
//       sessions that follow every sensor, and a sensor of that many channels written that
//       many times (every channel) just before each order; with --writers N, N sensor
//       clients also write it all the time while the orders are sent (one every 20 ms),
//       each pausing --write-pause ms between its writes (0: none)
//   DisplayStallDriver large [--lines 9983] [--orders 20]
//       a second display that follows every workstation, and an order of that many lines
//       for workstation 2 sent just before each order
//   DisplayStallDriver registrations [--sensors 3000] [--orders 200]
//       three SOAP clients registering that many new sensors in all while the orders are
//       sent, one after another's arrival (the registrations reach ScreenFeed through the
//       thread that carries the orders, and its configuration template records them)
//   DisplayStallDriver session-flood [--flooders 4] [--orders 200]
//       one address (127.0.0.5) connecting made-up application ids over REST as fast as
//       it is answered, from that many keep-alive connections, made again and again while
//       the orders are sent; beside it a polling display of an application the settings
//       name ("Poller", from 127.0.0.9) connects and polls its state every 50 ms
//
// --set Config/Section/Key=Value sets a server setting before the start (repeatable), for
// bounds an attack needs raised (the driver itself raises MaxWorkstations for star and
// MaxChannels for sensor).
// Reported: the time each order took (median, 90th percentile, maximum), the time the load
// itself took, and what the server logged about closed displays; for session-flood also
// the connects made and answered, the polls answered, and the server's resident memory
// before the flood, at its peak and after it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DriverOptions.h"
#include "bench/ServerWatch.h"
#include "bench/TimedDisplay.h"
#include "bench/Percentile.h"
#include "common/XMLINIGroup.h"
#include "common/http/HttpClient.h"
#include "common/platform/DescriptorLimit.h"
#include "support/KeepAliveGets.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/WsClient.h"

namespace {

using namespace korva;
using namespace korva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string Mode;
  int Sessions = -1;
  int Workstations = 10000;
  int Channels = 12000;
  int Writes = 10;
  int Lines = 9983;  // with the sample order's 16 lines and its tender, MaxOrderLines
  int Sensors = 3000;
  int Orders = -1;
  int Writers = 0;
  int Flooders = 4;
  int WritePauseMs = 0;
  std::vector<std::string> Settings;  // Config/Section/Key=Value
};

constexpr char kUsage[] =
    "usage: DisplayStallDriver star|sensor|large|registrations|session-flood [--sessions N] [--workstations N]\n"
    "  [--channels N] [--writes N] [--writers N] [--write-pause MS] [--lines N] [--sensors N] [--flooders N]\n"
    "  [--orders N]\n"
    "  [--set Config/Section/Key=Value]...\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  options.Mode =
      bench::ReadDriverMode(argc, argv, {"star", "sensor", "large", "registrations", "session-flood"}, kUsage);
  bench::ReadDriverOptions(argc, argv, 2,
                           {{"--sessions", &options.Sessions}, {"--workstations", &options.Workstations},
                            {"--channels", &options.Channels}, {"--writes", &options.Writes},
                            {"--lines", &options.Lines}, {"--sensors", &options.Sensors},
                            {"--orders", &options.Orders}, {"--writers", &options.Writers},
                            {"--flooders", &options.Flooders},
                            {"--write-pause", &options.WritePauseMs},
                            {"--set", &options.Settings}},
                           kUsage);
  if (options.Sessions < 0) options.Sessions = options.Mode == "star" ? 100 : options.Mode == "sensor" ? 10 : 0;
  if (options.Orders < 0)
    options.Orders = options.Mode == "star" ? 50 : options.Mode == "registrations" || options.Mode == "session-flood" ? 200 : 20;
  return options;
}

// The sample NP6 order with Lines lines more, of one item each.
std::string OrderOfLines(int Number, const std::string& Workstation, int Lines) {
  return SampleNp6OrderWithItems(Number, Workstation, Lines, [](int i) {
    return "<Item Cod=\"7" + std::to_string(i) +
           "\" Qty=\"1\" Level=\"0\" Price=\"1.00\" TotalPrice=\"1.00\" Name=\"Line\" Type=\"Product\"/>";
  });
}

void Send(TPosClient& Pos, const std::string& Document) {
  Pos.SendFrame(Document);
  if (Pos.ReadByte(30s) != kNp6Ack) throw std::runtime_error("an order was not acknowledged");
}

void RestConnect(uint16_t Port, const std::string& AppId) {
  THttpClientRequest request;
  request.Url = "http://127.0.0.1:" + std::to_string(Port) + "/rest/connect?appid=" + AppId;
  if (HttpRequest(request).Status != 200) throw std::runtime_error("connect of " + AppId + " failed");
}

double Ms(Clock::duration Span) { return std::chrono::duration<double, std::milli>(Span).count(); }

int Run(const TOptions& Options) {
  RaiseDescriptorLimit();

  TServerProcess server;
  const uint16_t wsPort = FreePort();
  server.InstallPlugin(KORVA_SCREENFEED_MODULE);
  server.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(wsPort)}});
  if (Options.Mode == "star")
    server.SetSetting("OrderAdapter", "NP6Adapter", "MaxWorkstations", std::to_string(Options.Workstations + 100));
  if (Options.Mode == "sensor")
    server.SetSetting("SensorManager", "SoapSensors", "MaxChannels", std::to_string(Options.Channels));
  for (const std::string& setting : Options.Settings) {
    const size_t first = setting.find('/'), second = setting.find('/', first + 1), equals = setting.find('=');
    if (first == std::string::npos || second == std::string::npos || equals == std::string::npos || equals < second)
      bench::DriverUsage("bad setting " + setting, kUsage);
    server.SetSetting(setting.substr(0, first), setting.substr(first + 1, second - first - 1),
                      setting.substr(second + 1, equals - second - 1), setting.substr(equals + 1));
  }
  TXMLINIGroup own;
  own.LoadFile(server.Folder() + "Config/CODPlugin.xml");
  TXmlINIFile* applications = own.AddNewConfiguration("Applications");
  applications->WriteString("Lane1", "WorkstationId", "1");
  applications->WriteString("AllLanes", "WorkstationId", "*");
  applications->WriteString("Poller", "WorkstationId", "1");
  own.SaveAs(server.Folder() + "Config/CODPlugin.xml");
  server.Start();
  if (!server.WaitLog("Plugin started successfully", "CODPlugin_") || !server.WaitAccepting(wsPort) ||
      !server.WaitAccepting(server.PosPort()))
    throw std::runtime_error("the server did not start:\n" + server.Log("CODPlugin_") + server.Stderr());

  TPosClient pos;
  pos.Connect(server.PosPort());
  const auto loadStart = Clock::now();
  if (Options.Mode == "star")
    for (int ws = 0; ws < Options.Workstations; ++ws) Send(pos, SampleNp6Order(ws, std::to_string(100000 + ws)));
  for (int s = 0; s < Options.Sessions; ++s) RestConnect(wsPort, "STALL" + std::to_string(s));
  if (Options.Mode == "sensor") {
    std::vector<std::pair<uint16_t, std::string>> channels;
    for (int c = 1; c <= Options.Channels; ++c) channels.emplace_back(static_cast<uint16_t>(c), "C" + std::to_string(c));
    const std::string key = SoapRegisterSensor(server.SoapPort(), "WIDE", "Wide", channels);
    if (key != "WIDE") throw std::runtime_error("the sensor was refused: " + key);
  }
  const double loadMs = Ms(Clock::now() - loadStart);
  bench::TTimedDisplay display;
  display.Connect(wsPort, "/lane1");
  bench::TTimedDisplay all;
  if (Options.Mode == "large") all.Connect(wsPort, "/alllanes");
  std::this_thread::sleep_for(300ms);  // the upgrades registered

  // The registrations run beside the orders; the orders stop when they are done.
  constexpr int RegisteringClients = 3;
  std::atomic<int> registered{0};
  std::atomic<bool> refused{false};
  std::vector<std::thread> registering;
  if (Options.Mode == "registrations")
    for (int t = 0; t < RegisteringClients; ++t)
      registering.emplace_back([&, t] {
        for (int i = t; i < Options.Sensors; i += RegisteringClients) {
          const std::string key = "FLOOD" + std::to_string(i);
          if (SoapRegisterSensor(server.SoapPort(), key, "Flood", {{1, "Loop1"}, {2, "Loop2"}}) != key) refused = true;
          ++registered;
        }
      });
  const auto flooding = [&] { return Options.Mode != "registrations" || registered < Options.Sensors; };
  // The session flood from one address, and the polling display beside it.
  std::atomic<bool> sessionFlood{Options.Mode == "session-flood"};
  std::atomic<long> connects{0}, connectsAnswered{0}, polls{0}, pollsAnswered{0};
  bench::TServerWatch watch(server.Pid());
  std::vector<std::thread> flood;
  if (sessionFlood) {
    for (int f = 0; f < Options.Flooders; ++f)
      flood.emplace_back([&, f] {
        for (int round = 0; sessionFlood; ++round) {
          std::vector<std::string> paths;
          for (int i = 0; i < 256; ++i)
            paths.push_back("/rest/connect?appid=MADEUP" + std::to_string(f) + "_" + std::to_string(round) + "_" +
                            std::to_string(i));
          for (const unsigned status : KeepAliveGets(wsPort, "127.0.0.5", paths)) {
            ++connects;
            if (status == 200) ++connectsAnswered;
          }
        }
      });
    flood.emplace_back([&] {
      std::this_thread::sleep_for(500ms);  // the table filled first
      KeepAliveGets(wsPort, "127.0.0.9", {"/rest/connect?appid=Poller"});
      while (sessionFlood) {
        ++polls;
        if (KeepAliveGets(wsPort, "127.0.0.9", {"/rest/getlaststate/Poller"}).front() == 200) ++pollsAnswered;
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(1s);  // the flood under way
  }
  // Sensor clients that write the wide sensor all the time, beside the orders.
  const auto wideValues = [&](int Seed) {
    std::vector<std::pair<uint16_t, uint32_t>> values;
    for (int c = 1; c <= Options.Channels; ++c) values.emplace_back(static_cast<uint16_t>(c), static_cast<uint32_t>(Seed * 7 + c));
    return values;
  };
  std::atomic<bool> ordering{true};
  std::atomic<int> concurrentWrites{0};
  std::vector<std::thread> writers;
  if (Options.Mode == "sensor")
    for (int t = 0; t < Options.Writers; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; ordering; ++i) {
          try {
            if (SoapWriteSensorData(server.SoapPort(), "WIDE", wideValues(1000 * t + i)) == "0") ++concurrentWrites;
          } catch (const std::exception&) {  // a call that failed (a loaded machine): the next one goes on
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(Options.WritePauseMs));
        }
      });

  std::vector<int64_t> waits;  // microseconds
  std::vector<double> loads;
  for (int i = 0; i < Options.Orders && flooding(); ++i) {
    const auto before = Clock::now();
    if (Options.Mode == "sensor") {
      const auto values = wideValues(i);
      for (int w = 0; w < Options.Writes; ++w) SoapWriteSensorData(server.SoapPort(), "WIDE", values);
      if (Options.Writers > 0) std::this_thread::sleep_for(20ms);
    } else if (Options.Mode == "large") {
      Send(pos, OrderOfLines(800000 + i, "2", Options.Lines));
    }
    loads.push_back(Ms(Clock::now() - before));
    const int number = 900000 + i;
    const auto sent = Clock::now();
    Send(pos, SampleNp6Order(number, "1"));
    Clock::time_point arrived;
    if (!display.WaitFor(number, arrived)) throw std::runtime_error("order " + std::to_string(number) + " never arrived");
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent).count());
    if (Options.Mode == "large") {
      Clock::time_point ignored;
      if (!all.WaitFor(number, ignored)) throw std::runtime_error("the display of every lane missed " + std::to_string(number));
    }
  }
  ordering = false;
  sessionFlood = false;
  for (std::thread& client : flood) client.join();
  for (std::thread& client : writers) client.join();
  for (std::thread& client : registering) client.join();
  watch.Stop();
  if (refused) throw std::runtime_error("a sensor registration was refused");
  if (waits.empty()) throw std::runtime_error("no order was timed");
  std::sort(waits.begin(), waits.end());
  std::sort(loads.begin(), loads.end());
  std::printf("mode %s: %d sessions", Options.Mode.c_str(), Options.Sessions);
  if (Options.Mode == "star") std::printf(", %d workstations stored (%.1f s)", Options.Workstations, loadMs / 1000);
  if (Options.Mode == "sensor") std::printf(", %d channels x %d writes before each order", Options.Channels, Options.Writes);
  if (Options.Mode == "sensor" && Options.Writers > 0)
    std::printf(", %d client(s) writing it meanwhile, %d ms apart (%d writes answered 0)", Options.Writers,
                Options.WritePauseMs, concurrentWrites.load());
  if (Options.Mode == "large") std::printf(", an order of %d lines before each order", Options.Lines);
  if (Options.Mode == "registrations")
    std::printf(", %d sensors registered by %d clients meanwhile", Options.Sensors, RegisteringClients);
  if (Options.Mode == "session-flood") {
    std::this_thread::sleep_for(5s);
    std::printf(", 127.0.0.5 connecting made-up ids from %d connections: %ld connects, %ld answered 200\n",
                Options.Flooders, connects.load(), connectsAnswered.load());
    std::printf("polls of Poller from 127.0.0.9: %ld of %ld answered 200\n", pollsAnswered.load(), polls.load());
    std::printf("server RSS: %zu KiB before the flood, %zu KiB at its peak, %zu KiB 5 s after it", watch.Before(),
                watch.Peak(), ResidentKiB(server.Pid()));
  }
  std::printf("\norder to display (%zu orders): median %.1f ms, 90th %.1f ms, max %.1f ms\n", waits.size(),
              static_cast<double>(korva::bench::Percentile(waits, 0.5)) / 1000,
              static_cast<double>(korva::bench::Percentile(waits, 0.9)) / 1000,
              static_cast<double>(waits.back()) / 1000);
  if (Options.Mode == "sensor" || Options.Mode == "large")
    std::printf("the load before each order took: median %.1f ms\n", loads[loads.size() / 2]);
  const std::string log = server.Log("CODPlugin_");
  std::printf("displays closed: %zu\n", CountOf(log, " closed: "));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return korva::bench::RunDriver("DisplayStallDriver", [&] { return Run(ParseOptions(argc, argv)); });
}
