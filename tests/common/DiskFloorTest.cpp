/*
 * Checks the free-space floor: its default from the disk size, the setting that replaces it and
 * how that setting is parsed. Then TDiskShares, which admits or refuses each peer's write by
 * comparing the peer's bytes of the last minute with the room left above the floor. A manual clock
 * drives time. The setting is process-wide, so tests that change it clear it again.
 */
#include "common/DiskFloor.h"

#include <gtest/gtest.h>

#include "common/Object.h"
#include "common/platform/Clock.h"

namespace korva {
namespace {

TEST(DiskFloorTest, TheDefaultIsTheSmallerOfOneGiBAndFifteenPercentOfTheDisk) {
  struct TCase {
    uint64_t Size;
    uint64_t Floor;
  };
  // The default is size/100*15 capped at 1 GiB: 6 GiB gives about 0.9 GiB and keeps it, while 8
  // GiB gives about 1.2 GiB and is cut to 1 GiB. The division comes first, so the result rounds
  // down.
  for (const TCase& c : {TCase{0, 0}, TCase{512ull << 20, (512ull << 20) / 100 * 15},
                         TCase{100ull << 20, 15ull << 20}, TCase{6ull << 30, (6ull << 30) / 100 * 15},
                         TCase{8ull << 30, 1ull << 30}, TCase{2ull << 40, 1ull << 30}})
    EXPECT_EQ(DefaultMinFreeBytes(c.Size), c.Floor) << c.Size;
}

TEST(DiskFloorTest, TheSettingReplacesTheDefaultUntilItIsCleared) {
  // 1 MiB free of 100 MiB, so the default floor is 15 MiB.
  const TDiskSpace disk{1ull << 20, 100ull << 20};
  EXPECT_EQ(MinFreeBytesOf(disk), 15ull << 20);
  SetMinFreeBytes(4096);
  EXPECT_EQ(MinFreeBytesOf(disk), 4096u);
  // Zero is a setting of its own, which turns the floor off; only nullopt restores the default.
  SetMinFreeBytes(0);
  EXPECT_EQ(MinFreeBytesOf(disk), 0u);
  SetMinFreeBytes(std::nullopt);
  EXPECT_EQ(MinFreeBytesOf(disk), 15ull << 20);
}

TEST(DiskFloorTest, TheSettingIsAWholeNumberOfBytesOrEmpty) {
  EXPECT_EQ(ParseMinFreeBytes(""), std::nullopt);
  EXPECT_EQ(ParseMinFreeBytes("0"), 0u);
  EXPECT_EQ(ParseMinFreeBytes("1073741824"), 1ull << 30);
  EXPECT_EQ(ParseMinFreeBytes("8796093022208"), 8ull << 40);
  // Only plain decimal digits parse. A sign, exponent, unit, space or more than 64 bits throws,
  // and so does 18446744073709551615, the largest 64-bit value.
  for (const char* bad : {"-1", "1e9", "1 GiB", "12x", " 5", "18446744073709551616", "18446744073709551615"})
    EXPECT_THROW(ParseMinFreeBytes(bad), Exception) << bad;
}

// A disk of 1000 MB: its floor is 150 MB; with 900 MB free, 750 MB lie above it, so a peer
// is refused once it sent more than 75 MB in the last minute.
constexpr uint64_t kMB = 1000 * 1000;
constexpr TDiskSpace kDisk{900 * kMB, 1000 * kMB};

TEST(DiskSharesTest, AsTheFloorNearsThePeerThatWritesTooMuchIsRefusedAndAQuietOneWrites) {
  TManualClock clock;
  TDiskShares shares(clock);
  // Seven writes of 10 MB, one a second, total 70 MB, under the 75 MB limit.
  for (int second = 0; second < 7; ++second) {
    EXPECT_TRUE(shares.Admit("10.0.0.9", 10 * kMB, kDisk).Written()) << second;
    clock.Advance(std::chrono::milliseconds(1000));
  }
  const TDiskAdmission first = shares.Admit("10.0.0.9", 10 * kMB, kDisk);
  EXPECT_EQ(first.Verdict, TDiskVerdict::PeerRefused);
  EXPECT_TRUE(first.Tell);
  // The pace includes the refused write: 70 MB plus 10 MB.
  EXPECT_EQ(first.Pace, 80 * kMB);
  EXPECT_EQ(first.Floor, 150 * kMB);
  EXPECT_EQ(DiskShareRefusal("Sensor readings", "10.0.0.9", "/d/", first),
            "Sensor readings of 10.0.0.9 are not written: it sent 80000000 bytes of copies, readings and log lines in "
            "the last minute, and at that pace it alone would bring the disk of /d/ (900000000 bytes free) to its "
            "floor of 150000000 bytes (MinFreeBytes) within 10 minutes");
  // Still flooding: refused, told once a minute.
  const TDiskAdmission again = shares.Admit("10.0.0.9", 1, kDisk);
  EXPECT_EQ(again.Verdict, TDiskVerdict::PeerRefused);
  EXPECT_FALSE(again.Tell);
  // A quiet sensor, a till and the server's own writes go on.
  for (const char* peer : {"10.0.0.2", "10.0.0.3", ""})
    EXPECT_TRUE(shares.Admit(peer, 4096, kDisk).Written()) << peer;
  // Once a report interval has passed, the refusal is told again.
  clock.Advance(std::chrono::milliseconds(DiskShareReportMs));
  EXPECT_TRUE(shares.Admit("10.0.0.9", 10 * kMB, kDisk).Tell);  // a flood that goes on stays refused
  // Two minutes without a write: its pace is gone.
  clock.Advance(std::chrono::milliseconds(2 * DiskShareWindowMs));
  EXPECT_EQ(shares.Pace("10.0.0.9"), 0u);
  EXPECT_TRUE(shares.Admit("10.0.0.9", 10 * kMB, kDisk).Written());
}

TEST(DiskSharesTest, TheCloserTheFloorTheQuieterThePeersRefused) {
  struct TCase {
    uint64_t Free;
    uint64_t Bytes;  // the peer's minute
    TDiskVerdict Verdict;
  };
  // At 160 MB free only 10 MB lie above the floor, so the limit is 1 MB a minute. Exactly at the
  // floor even one byte is PeerRefused, and BelowFloor starts one byte lower.
  for (const TCase& c : {TCase{900 * kMB, 75 * kMB, TDiskVerdict::Write},
                         TCase{900 * kMB, 76 * kMB, TDiskVerdict::PeerRefused},
                         TCase{160 * kMB, 1 * kMB, TDiskVerdict::Write},
                         TCase{160 * kMB, 2 * kMB, TDiskVerdict::PeerRefused},
                         TCase{150 * kMB, 1, TDiskVerdict::PeerRefused},
                         TCase{150 * kMB - 1, 1, TDiskVerdict::BelowFloor}}) {
    // A fresh TDiskShares per case means the peer's minute holds only c.Bytes.
    TManualClock clock;
    TDiskShares shares(clock);
    EXPECT_EQ(shares.Admit("10.0.0.9", c.Bytes, TDiskSpace{c.Free, 1000 * kMB}).Verdict, c.Verdict)
        << c.Free << " free, " << c.Bytes << " bytes";
  }
}

TEST(DiskSharesTest, BelowTheFloorNothingIsWrittenUnlessTheFloorIsOffOrTheDiskUnknown) {
  TManualClock clock;
  TDiskShares shares(clock);
  const TDiskSpace full{100 * kMB, 1000 * kMB};
  // 100 MB free is under the 150 MB floor, so even the server's own writes, with an empty peer,
  // are stopped.
  EXPECT_EQ(shares.Admit("", 1, full).Verdict, TDiskVerdict::BelowFloor);
  EXPECT_EQ(shares.Admit("10.0.0.2", 1, full).Verdict, TDiskVerdict::BelowFloor);
  // With no disk figures at all, the write goes ahead.
  EXPECT_TRUE(shares.Admit("10.0.0.2", 1, std::nullopt).Written());
  SetMinFreeBytes(0);
  EXPECT_TRUE(shares.Admit("10.0.0.9", 500 * kMB, full).Written());
  // Clears the process-wide setting so that later tests see the default.
  SetMinFreeBytes(std::nullopt);
}

}  // namespace
}  // namespace korva
