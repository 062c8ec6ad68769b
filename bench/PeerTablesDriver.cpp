// A quiet real drive-lane sensor and till beside one address's churn of made-up names, at
// the server's default tables (4,096 sensors, 1,024 workstations): this build's
// KorvaServer with ScreenFeed in a temporary folder. The lane sensor and the till
// (127.0.0.1) register and send once; then 127.0.0.2 registers --sensors made-up sensors
// on one keep-alive connection and sends orders of --workstations made-up workstations on
// one POS connection, each as soon as the last is answered; then the lane sensor writes
// its next reading and a display asks for the till's order.
//
//   PeerTablesDriver [--sensors 4200] [--workstations 1100]
//
// Reported: the churns' pace, the lane sensor's answer (0: recorded) and its time, the
// till's order as the display API serves it (status), and the lines that say who gave
// its place, by peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/DriverOptions.h"
#include "support/Curl.h"
#include "support/KeepAliveGets.h"
#include "support/PosClient.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"

namespace {

using namespace korva::test;
using Clock = std::chrono::steady_clock;

struct TOptions {
  long Sensors = 4200;
  long Workstations = 1100;
};

constexpr char kUsage[] = "usage: PeerTablesDriver [--sensors N] [--workstations N]\n";

double Seconds(Clock::duration Span) { return std::chrono::duration<double>(Span).count(); }

int Run(const TOptions& Options) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"Lane1", "3"}});
  server.Start();
  if (!server.WaitLog("KorvaServer started.") || !displays.WaitStarted()) {
    std::cerr << "the server did not start\n" << server.Stderr();
    return 1;
  }
  const uint16_t soap = server.SoapPort();
  if (SoapRegisterSensor(soap, "LANE", "Drive lane", {{1, "Loop1"}, {2, "Loop2"}}) != "LANE" ||
      SoapWriteSensorData(soap, "LANE", {{1, 1}, {2, 0}}) != "0")
    throw std::runtime_error("the lane sensor could not register");
  {
    TPosClient till;
    till.Connect(server.PosPort());
    till.SendFrame(SampleNp6Order(7003, "3"));
    if (till.ReadByte() != kNp6Ack) throw std::runtime_error("the till's order was not acknowledged");
  }

  std::vector<std::string> registrations;
  for (long i = 0; i < Options.Sensors; ++i)
    registrations.push_back(
        SoapEnvelope("RegisterSensor", SoapSensorConfig("MADEUP" + std::to_string(i), "Made up", {{1, "C"}})));
  auto begun = Clock::now();
  const std::vector<unsigned> statuses = KeepAlivePosts(soap, "127.0.0.2", kSoapPath, "text/xml", registrations);
  const double sensorSeconds = Seconds(Clock::now() - begun);
  begun = Clock::now();
  long acknowledged = 0;
  {
    TPosClient churn;
    churn.Connect(server.PosPort(), "127.0.0.2");
    for (long ws = 1; ws <= Options.Workstations; ++ws) {
      churn.SendFrame(SampleNp6Order(static_cast<int>(10000 + ws), "M" + std::to_string(ws)));
      acknowledged += churn.ReadByte() == kNp6Ack ? 1 : 0;
    }
  }
  const double orderSeconds = Seconds(Clock::now() - begun);

  begun = Clock::now();
  const std::string reading = SoapWriteSensorData(soap, "LANE", {{1, 0}, {2, 1}});
  const double readingMs = Seconds(Clock::now() - begun) * 1000;
  const TCurlReply order = Curl("GET", displays.Url("/rest/order/getorderbyws/3"));
  const bool served = order.Status == 200 && order.Body.find("OrderSeqNo=\"7003\"") != std::string::npos;
  server.WaitLogCount("the peer that holds the most", 1, "GlobalSensorManager_Errors_");

  std::printf("churn from 127.0.0.2: %ld registrations in %.2f s (%ld answered 200), %ld orders of made-up "
              "workstations in %.2f s (%ld acknowledged)\n",
              Options.Sensors, sensorSeconds, static_cast<long>(std::count(statuses.begin(), statuses.end(), 200u)),
              Options.Workstations, orderSeconds, acknowledged);
  std::printf("lane sensor at 127.0.0.1: next reading answered %s in %.1f ms (0: recorded)\n", reading.c_str(),
              readingMs);
  std::printf("till at 127.0.0.1: /rest/order/getorderbyws/3 answered %u, its order %s\n", order.Status,
              served ? "served" : "NOT served");
  const std::string sensorLog = server.Log("GlobalSensorManager_Errors_");
  const std::string orderLog = server.Log("OrdersAdapter_Errors_");
  std::printf("places given: sensors %zu of 127.0.0.2, %zu of 127.0.0.1; workstations %zu of 127.0.0.2, %zu of "
              "127.0.0.1\n",
              CountOf(sensorLog, "of those of 127.0.0.2,"), CountOf(sensorLog, "of those of 127.0.0.1,"),
              CountOf(orderLog, "of those of 127.0.0.2,"), CountOf(orderLog, "of those of 127.0.0.1,"));
  return reading == "0" && served ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    TOptions options;
    korva::bench::ReadDriverOptions(argc, argv, 1,
                                    {{"--sensors", &options.Sensors}, {"--workstations", &options.Workstations}},
                                    kUsage);
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "PeerTablesDriver: " << e.what() << "\n";
    return 1;
  }
}
