// One address floods the running server's SOAP service with wide readings over eight
// keep-alive connections, as fast as they are answered, beside a real sensor of another
// address. What the flood makes the server keep is bounded: in memory, the store's queue
// holds CoreDataWriterQueueBytes of readings and the flood is answered -1 beyond its
// share; on a small disk, the flood is refused (a SOAP fault and a line naming it) before
// the free-space floor, while the real sensor and a real POS keep writing. The real
// peers' readings are each answered 0 and stored, the POS's orders each copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/CoreDataController.h"
#include "support/Command.h"
#include "support/ProcStatus.h"
#include "support/Sanitizers.h"
#include "support/ServerProcess.h"
#include "support/PosClient.h"
#include "support/SmallDisk.h"
#include "support/SoapCalls.h"
#include "support/SoapConnection.h"
#include "support/TempFolder.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kSensorErrors[] = "GlobalSensorManager_Errors_";
constexpr char kFloodAddress[] = "127.0.0.1";
constexpr char kLaneAddress[] = "127.0.0.2";
constexpr int kFloodConnections = 8;
constexpr size_t kWideChannels = 256;
// The real sensor's readings while the flood goes on.
constexpr uint32_t kLaneReadings = 5;

std::string WideReading(uint32_t Value) { return SoapSensorData("FLOOD", SameValueOnChannels(kWideChannels, Value)); }

// The raw values stored for Key (the server has ended).
std::set<uint32_t> StoredValues(const std::string& Database, const std::string& Key) {
  return SqliteNumbers(Database, "select c.RawValue from ChannelData c join SensorData s on s.ID = c.ID where "
                                 "s.SensorKey = '" + Key + "'");
}

// Starts Server and registers the real sensor over Lane and the flood's wide sensor from
// the flood's address.
void StartWithSensors(TServerProcess& Server, TSoapConnection& Lane) {
  Server.Start({"-autostart"});
  ASSERT_TRUE(Server.WaitLog(kStarted)) << Server.Stderr();
  ASSERT_EQ(Lane.Return("RegisterSensor", SoapSensorConfig("LANE", "Drive lane", NumberedChannels(2))), "LANE");
  ASSERT_EQ(TSoapConnection(Server.SoapPort(), kFloodAddress)
                .Return("RegisterSensor", SoapSensorConfig("FLOOD", "Wide", NumberedChannels(kWideChannels))),
            "FLOOD");
}

// Samples the server's resident memory until it goes, keeping the highest.
class TPeakWatch {
 public:
  explicit TPeakWatch(pid_t Pid)
      : FThread([this, Pid](std::stop_token Stop) {
          while (!Stop.stop_requested()) {
            FPeakKiB = std::max(FPeakKiB.load(), ResidentKiB(Pid));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  size_t PeakKiB() const { return FPeakKiB; }

 private:
  std::atomic<size_t> FPeakKiB{0};
  std::jthread FThread;  // last
};

TEST(ReadingsFloodServerTest, OneAddresssWideReadingsAreBoundedInMemoryAndARealSensorBesideIsStored) {
  TServerProcess server;
  // The bound in memory, whatever room the disk of the test has.
  server.SetSetting("Settings", "Disk", "MinFreeBytes", "0");
  const uint16_t port = server.SoapPort();
  TSoapConnection lane(port, kLaneAddress);
  ASSERT_NO_FATAL_FAILURE(StartWithSensors(server, lane));
  const size_t baseKiB = ResidentKiB(server.Pid());

  std::mutex lock;  // guards answers
  std::map<std::string, size_t> answers;
  std::map<uint32_t, std::string> laneAnswers;
  {
    TPeakWatch watch(server.Pid());
    std::vector<std::jthread> flood;
    for (int connection = 0; connection < kFloodConnections; ++connection)
      flood.emplace_back([&, connection](std::stop_token Stop) {
        TSoapConnection soap(port, kFloodAddress);
        std::map<std::string, size_t> mine;
        for (uint32_t n = 0; !Stop.stop_requested(); ++n)
          ++mine[soap.Return("WriteSensorData", WideReading(n * kFloodConnections + connection))];
        std::lock_guard guard(lock);
        for (const auto& [answer, count] : mine) answers[answer] += count;
      });
    for (uint32_t value = 1; value <= kLaneReadings; ++value) {
      laneAnswers[value] = lane.Return("WriteSensorData", SoapSensorData("LANE", {{1, value}}));
      std::this_thread::sleep_for(1s);
    }
#ifndef KORVA_ADDRESS_SANITIZER
    // The flood goes on until the queue's bound has refused it. Under the sanitizers the
    // flood is slower than the store's writes, so the queue need not fill there.
    EXPECT_TRUE(server.WaitLog(CoreDataQueueFull, kSensorErrors)) << server.Log(kSensorErrors);
#endif
    for (auto& thread : flood) thread.request_stop();
    flood.clear();
#ifndef KORVA_ADDRESS_SANITIZER
    const size_t peakKiB = watch.PeakKiB();
    std::printf("resident memory: base %zu KiB, peak %zu KiB through the flood\n", baseKiB, peakKiB);
    // The queue's bound, and as much again for the server's own (the connections, the
    // store's page cache, the heap's arenas); unbounded, the flood took gigabytes.
    EXPECT_LT(peakKiB, baseKiB + 2 * CoreDataWriterQueueBytes / 1024);
#endif
  }
  for (const auto& [answer, count] : answers) std::printf("flood answered %s: %zu\n", answer.c_str(), count);
#ifndef KORVA_ADDRESS_SANITIZER
  EXPECT_GT(answers["-1"], 0u);
#endif
  EXPECT_GT(answers["0"], 0u);
  for (const auto& [value, answer] : laneAnswers) EXPECT_EQ(answer, "0") << "lane reading " << value;
#ifndef KORVA_ADDRESS_SANITIZER
  // Once the backlog is written, its memory goes back.
  EXPECT_TRUE(WaitFor([&] { return ResidentKiB(server.Pid()) < baseKiB + CoreDataWriterQueueBytes / 1024 / 2; }))
      << "resident " << ResidentKiB(server.Pid()) << " KiB, base " << baseKiB << " KiB";
#endif
  ExpectCleanExit(server);
  const std::set<uint32_t> stored = StoredValues(server.DataFolder() + "Data/coredata.db3", "LANE");
  for (uint32_t value = 1; value <= kLaneReadings; ++value) EXPECT_TRUE(stored.count(value)) << "lane reading " << value;
}

// The disk of Data/ is a tmpfs of 64 MiB: its floor is 15% of it, and the flood, at some
// 4 KB a reading, would bring it there within a minute.
TEST(ReadingsFloodServerTest, OnASmallDiskTheFloodIsRefusedBeforeTheFloorAndARealSensorAndPosKeepWriting) {
  constexpr uint32_t kRealWrites = 10;
  TServerProcess server;
  TSmallDisk disk(server.DataFolder() + "Data", 64ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  const uint16_t port = server.SoapPort();
  TSoapConnection lane(port, kLaneAddress);
  ASSERT_NO_FATAL_FAILURE(StartWithSensors(server, lane));
  const std::string refusal = std::string("Sensor readings of ") + kFloodAddress + " are not written: it sent ";

  std::mutex lock;  // guards faults
  size_t faults = 0;
  std::string fault;
  std::map<uint32_t, std::string> laneAnswers;
  {
    std::vector<std::jthread> flood;
    for (int connection = 0; connection < kFloodConnections; ++connection)
      flood.emplace_back([&, connection](std::stop_token Stop) {
        TSoapConnection soap(port, kFloodAddress);
        for (uint32_t n = 0; !Stop.stop_requested(); ++n) {
          const std::string answer = soap.Return("WriteSensorData", WideReading(n * kFloodConnections + connection));
          if (!answer.starts_with("fault: ")) continue;
          std::lock_guard guard(lock);
          ++faults;
          fault = answer;
        }
      });
    ASSERT_TRUE(server.WaitLog(refusal, "CoreData_Errors_")) << server.Log("CoreData_Errors_");
    // Beside the refused flood, a sensor writing a few readings a second and a POS.
    TPosClient pos;
    pos.Connect(server.PosPort(), "127.0.0.3");
    for (uint32_t value = 1; value <= kRealWrites; ++value) {
      laneAnswers[value] = lane.Return("WriteSensorData", SoapSensorData("LANE", {{1, value}}));
      pos.SendFrame(SampleNp6Order(static_cast<int>(value)));
      EXPECT_EQ(pos.ReadByte(), kNp6Ack) << "order " << value;
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_GT(faults, 0u);
  EXPECT_TRUE(fault.starts_with("fault: " + refusal)) << fault;
  EXPECT_GE(disk.Free(), (64ull << 20) / 100 * 15) << "the disk went below its floor";
  for (const auto& [value, answer] : laneAnswers) EXPECT_EQ(answer, "0") << "lane reading " << value;
  ExpectCleanExit(server);
  EXPECT_EQ(CountFiles(disk.Folder() + "/NP6", ".xml"), kRealWrites) << server.Log("OrdersAdapter_Errors_");
  const std::set<uint32_t> stored = StoredValues(server.DataFolder() + "Data/coredata.db3", "LANE");
  for (uint32_t value = 1; value <= kRealWrites; ++value) EXPECT_TRUE(stored.count(value)) << "lane reading " << value;
}

}  // namespace
}  // namespace korva::test
