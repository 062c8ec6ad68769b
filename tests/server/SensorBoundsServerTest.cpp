// What sensor clients can make the real server keep through its SOAP sensor service: the
// sensors it registers and the channels of each are bounded (settings MaxSensors and
// MaxChannels of SensorManager/SoapSensors); beyond them a registration is refused with a
// client fault and an error line, and the server goes on serving the sensors it has.
#include <gtest/gtest.h>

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

TEST(SensorBoundsServerTest, SensorsAndChannelsBeyondTheBoundsAreRefusedWithAClientFault) {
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

  // Many sensors: the registry holds MaxSensors; a registered key may register again, and
  // a removal makes room.
  for (size_t n = 1; n < kMostSensors; ++n)
    EXPECT_EQ(SoapRegisterSensor(port, "S" + std::to_string(n), "S", Channels(2)), "S" + std::to_string(n));
  const std::string full = "fault: Sensor NEW refused: 8 sensors are registered, the most this server keeps (MaxSensors)";
  EXPECT_EQ(SoapRegisterSensor(port, "NEW", "New", Channels(2)), full);
  EXPECT_EQ(SoapRegisterSensor(port, "S1", "S again", Channels(3)), "S1");
  EXPECT_EQ(SoapReturn(port, "UnregisterSensor", "<SensorKey>S1</SensorKey>"), "0");
  EXPECT_EQ(SoapRegisterSensor(port, "NEW", "New", Channels(2)), "NEW");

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
