// What sensor clients can make the real server keep through its SOAP sensor service: the
// sensors it registers and the channels of each are bounded (settings MaxSensors and
// MaxChannels of SensorManager/SoapSensors). A sensor of too many channels is refused with
// a client fault and an error line; a new sensor in a full registry takes the place of the
// sensor updated longest ago, so made-up sensors never keep a real one out.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/ProcStatus.h"
#include "support/Sanitizers.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"

namespace korva::test {
namespace {

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kLog[] = "GlobalSensorManager_";

std::vector<std::pair<uint16_t, std::string>> Channels(size_t Count) {
  std::vector<std::pair<uint16_t, std::string>> channels;
  for (size_t id = 1; id <= Count; ++id) channels.emplace_back(static_cast<uint16_t>(id), "C" + std::to_string(id));
  return channels;
}

TEST(SensorBoundsServerTest, WideSensorsAreRefusedAndANewSensorTakesThePlaceOfTheOneUpdatedLongestAgo) {
  constexpr size_t kMostSensors = 8;
  TServerProcess server;
  server.SetSetting("SensorManager", "SoapSensors", "MaxSensors", std::to_string(kMostSensors));
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  const uint16_t port = server.SoapPort();
  ASSERT_EQ(SoapRegisterSensor(port, "LANE", "Drive lane", Channels(256)), "LANE");  // the most a sensor may have
  ASSERT_EQ(SoapWriteSensorData(port, "LANE", {{1, 7}, {256, 8}}), "0");
  const size_t base = ResidentKiB(server.Pid());

  // Wide sensors: each request within the body bound, each refused before it is kept.
  EXPECT_EQ(SoapRegisterSensor(port, "WIDE", "Wide", Channels(257)),
            "fault: Sensor WIDE refused: it has 257 channels, more than the 256 a sensor may have (MaxChannels)");
  EXPECT_EQ(SoapReplyText(SoapCall(port, "RegisterSensor", SoapSensorConfig("WIDE", "Wide", Channels(257))), "faultcode"),
            "SOAP-ENV:Client");
  for (int attempt = 0; attempt < 40; ++attempt)
    EXPECT_EQ(SoapRegisterSensor(port, "WIDE" + std::to_string(attempt), "Wide", Channels(9000)).substr(0, 7),
              "fault: ");
  EXPECT_TRUE(server.WaitLogCount("channels, more than the 256 a sensor may have (MaxChannels)", 42,
                                  std::string(kLog) + "Errors_"));

  // Many sensors: the registry holds MaxSensors. A new sensor takes the place of the one
  // updated longest ago, also after a restart: a sensor that reports keeps its own.
  for (size_t n = 1; n < kMostSensors; ++n)
    EXPECT_EQ(SoapRegisterSensor(port, "S" + std::to_string(n), "S", Channels(2)), "S" + std::to_string(n));
  EXPECT_EQ(SoapWriteSensorData(port, "LANE", {{1, 1}}), "0");
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 30; ++n) {
      const std::string key = "FLOOD" + std::to_string(round) + "_" + std::to_string(n);
      EXPECT_EQ(SoapRegisterSensor(port, key, "Made up", Channels(2)), key);
      if (n % 4 == 0) EXPECT_EQ(SoapWriteSensorData(port, "LANE", {{1, static_cast<uint32_t>(n)}}), "0");
    }
    if (round == 0) {
      server.Signal(SIGHUP);
      ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Stderr();
    }
  }
  EXPECT_TRUE(server.WaitLog("Sensor S1 gives its place to sensor ", std::string(kLog) + "Errors_"));
  EXPECT_TRUE(server.WaitLog(" sensors are registered, the most this server keeps (MaxSensors), and it was updated "
                             "longest ago", std::string(kLog) + "Errors_"));
  EXPECT_EQ(SoapRegisterSensor(port, "REAL", "Real", Channels(2)), "REAL");
  EXPECT_EQ(SoapWriteSensorData(port, "REAL", {{1, 5}}), "0");
  EXPECT_EQ(SoapWriteSensorData(port, "LANE", {{2, 6}}), "0");
  EXPECT_EQ(SoapWriteSensorData(port, "S1", {{1, 1}}), "1");  // given up long ago
  EXPECT_EQ(SoapRegisterSensor(port, "REAL", "Real again", Channels(3)), "REAL");

  // A write of more readings than a sensor may have channels is refused; the next one is
  // taken, and the readings before stay.
  std::vector<std::pair<uint16_t, uint32_t>> readings;
  for (int i = 0; i < 257; ++i) readings.emplace_back(1, i);
  EXPECT_EQ(SoapWriteSensorData(port, "LANE", readings), "-1");
  EXPECT_TRUE(server.WaitLog("Sensor LANE: a write of 257 readings refused, more than the 256 channels a sensor may "
                             "have (MaxChannels)", kLog));
  EXPECT_EQ(SoapWriteSensorData(port, "LANE", {{2, 9}}), "0");
  EXPECT_TRUE(server.Running());
#ifndef KORVA_ADDRESS_SANITIZER
  // Kept, the wide sensors would take about 60 MiB.
  const size_t after = ResidentKiB(server.Pid());
  std::printf("resident memory: base %zu KiB, after the refused sensors %zu KiB\n", base, after);
  EXPECT_LT(after, base + 16 * 1024);
#endif
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
