// The free-space floor of the running server on a small disk of its own (a tmpfs mounted
// at Data/, where the test may mount one): copies are written while the disk has room
// above the floor, none once it is filled below, and the setting MinFreeBytes moves the
// floor.
#include <gtest/gtest.h>

#include <string>

#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/SmallDisk.h"
#include "support/TempFolder.h"

namespace korva::test {
namespace {

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kOrdersErrors[] = "OrdersAdapter_Errors_";
constexpr char kNotWritten[] = "Document copies are not written: ";
// The disk: 64 MiB, so its default floor is 15% of it (9.6 MiB).
constexpr uint64_t kDiskSize = 64ull << 20;
constexpr uint64_t kDefaultFloor = kDiskSize / 100 * 15;
constexpr int kOrders = 3;

struct TFloorCase {
  const char* Name;
  uint64_t LeftFree;      // 0: the disk is not filled
  const char* Setting;    // MinFreeBytes; nullptr: not set
  size_t Copies;          // written of kOrders
};

class DiskFloorServerTest : public ::testing::TestWithParam<TFloorCase> {};

TEST_P(DiskFloorServerTest, CopiesAreWrittenWhileTheSmallDiskHasRoomAboveTheFloor) {
  const TFloorCase& c = GetParam();
  TServerProcess server;
  if (c.Setting) server.SetSetting("Settings", "Disk", "MinFreeBytes", c.Setting);
  TSmallDisk disk(server.DataFolder() + "Data", kDiskSize);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  if (c.LeftFree > 0) disk.FillTo(c.LeftFree);
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  TPosClient pos;
  pos.Connect(server.PosPort());
  for (int order = 1; order <= kOrders; ++order) {
    pos.SendFrame(SampleNp6Order(order));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack) << "order " << order;
  }
  if (c.Copies == 0) {
    EXPECT_TRUE(server.WaitLog(kNotWritten, kOrdersErrors)) << server.Log(kOrdersErrors);
  }
  ExpectCleanExit(server);  // the stop waits for the copies queued
  EXPECT_EQ(CountFiles(disk.Folder() + "/NP6", ".xml"), c.Copies) << server.Log(kOrdersErrors);
  if (c.Copies == 0) {
    EXPECT_NE(server.Log(kOrdersErrors).find(", below the floor of " + std::to_string(kDefaultFloor) +
                                             " bytes (MinFreeBytes); "),
              std::string::npos)
        << server.Log(kOrdersErrors);
    EXPECT_NE(server.Stderr().find(kNotWritten), std::string::npos);
  } else {
    EXPECT_EQ(server.Log(kOrdersErrors).find(kNotWritten), std::string::npos) << server.Log(kOrdersErrors);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SmallDisk, DiskFloorServerTest,
    ::testing::Values(TFloorCase{"RoomAboveTheDefaultFloor", 0, nullptr, kOrders},
                      TFloorCase{"FilledBelowTheDefaultFloor", 4ull << 20, nullptr, 0},
                      TFloorCase{"FilledAboveAFloorSetLower", 4ull << 20, "1048576", kOrders},
                      TFloorCase{"TheFloorTurnedOff", 4ull << 20, "0", kOrders}),
    [](const ::testing::TestParamInfo<TFloorCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace korva::test
