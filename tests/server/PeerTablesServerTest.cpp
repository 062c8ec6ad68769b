// The tables of things peers name, against the real server: each workstation's current
// order and each registered sensor records the peer that made it, and a full table takes
// a place only from the peer that holds the most. A churn of made-up sensors and
// workstations from one address (127.0.0.2) evicts its own entries, never those of the
// real drive-lane sensor and till at 127.0.0.1, and the lines that say so count against
// the churning address.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/Curl.h"
#include "support/KeepAliveGets.h"
#include "support/PeerServerTest.h"
#include "support/PosClient.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr char kHostile[] = "127.0.0.2";
constexpr char kSensorLog[] = "GlobalSensorManager_";
constexpr char kIntakeLog[] = "OrdersAdapter_";

using PeerTablesServer = TPeerServerTest;

// At the default bounds (4,096 sensors, 1,024 workstations): 4,200 registrations of
// made-up sensors on one keep-alive connection and orders of 1,100 made-up workstations
// from another address leave the lane sensor registered (its next reading is answered 0,
// recorded) and the till's order served.
TEST_F(PeerTablesServer, AChurnOfMadeUpSensorsAndWorkstationsEvictsOnlyItsOwnEntries) {
  constexpr size_t kSensors = 4200;
  constexpr int kWorkstations = 1100;
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "3"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log() << FServer.Stderr();
  const uint16_t soap = FServer.SoapPort();
  ASSERT_EQ(SoapRegisterSensor(soap, "LANE", "Drive lane", {{1, "Loop1"}, {2, "Loop2"}}), "LANE");
  ASSERT_EQ(SoapWriteSensorData(soap, "LANE", {{1, 1}, {2, 0}}), "0");
  {
    TPosClient till;
    till.Connect(FServer.PosPort());
    till.SendFrame(SampleNp6Order(7003, "3"));
    ASSERT_EQ(till.ReadByte(), kNp6Ack);
  }

  std::vector<std::string> registrations;
  for (size_t i = 0; i < kSensors; ++i) {
    const std::string key = "MADEUP" + std::to_string(i);
    registrations.push_back(SoapEnvelope("RegisterSensor", SoapSensorConfig(key, "Made up", {{1, "C"}})));
  }
  const std::vector<unsigned> statuses = KeepAlivePosts(soap, kHostile, kSoapPath, "text/xml", registrations);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), static_cast<long>(kSensors));
  {
    TPosClient churn;
    churn.Connect(FServer.PosPort(), kHostile);
    for (int ws = 1; ws <= kWorkstations; ++ws) {
      churn.SendFrame(SampleNp6Order(10000 + ws, "M" + std::to_string(ws)));
      ASSERT_EQ(churn.ReadByte(), kNp6Ack) << "workstation " << ws;
    }
  }
  const std::string sensorErrors = std::string(kSensorLog) + "Errors_";
  const std::string intakeErrors = std::string(kIntakeLog) + "Errors_";
  EXPECT_TRUE(FServer.WaitLogCount("of those of 127.0.0.2, the peer that holds the most", kSensors - 4095,
                                   sensorErrors))
      << FServer.Log(sensorErrors).substr(0, 2000);
  EXPECT_TRUE(FServer.WaitLogCount("of those of 127.0.0.2, the peer that holds the most", kWorkstations - 1023,
                                   intakeErrors))
      << FServer.Log(intakeErrors).substr(0, 2000);

  EXPECT_EQ(SoapWriteSensorData(soap, "LANE", {{1, 0}, {2, 1}}), "0");
  const TCurlReply order = Curl("GET", displays.Url("/rest/order/getorderbyws/3"));
  EXPECT_EQ(order.Status, 200u) << order.Body;
  EXPECT_NE(order.Body.find("OrderSeqNo=\"7003\""), std::string::npos) << order.Body.substr(0, 400);
  EXPECT_EQ(FServer.Log(sensorErrors).find("Sensor LANE gives its place"), std::string::npos);
  EXPECT_EQ(FServer.Log(intakeErrors).find("of workstation 3 gives its place"), std::string::npos);
}

}  // namespace
}  // namespace korva::test
