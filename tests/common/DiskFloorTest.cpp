#include "common/DiskFloor.h"

#include <gtest/gtest.h>

#include "common/Object.h"

namespace korva {
namespace {

TEST(DiskFloorTest, TheDefaultIsTheSmallerOfOneGiBAndFifteenPercentOfTheDisk) {
  struct TCase {
    uint64_t Size;
    uint64_t Floor;
  };
  for (const TCase& c : {TCase{0, 0}, TCase{512ull << 20, (512ull << 20) / 100 * 15},
                         TCase{100ull << 20, 15ull << 20}, TCase{6ull << 30, (6ull << 30) / 100 * 15},
                         TCase{8ull << 30, 1ull << 30}, TCase{2ull << 40, 1ull << 30}})
    EXPECT_EQ(DefaultMinFreeBytes(c.Size), c.Floor) << c.Size;
}

TEST(DiskFloorTest, TheSettingReplacesTheDefaultUntilItIsCleared) {
  const TDiskSpace disk{1ull << 20, 100ull << 20};
  EXPECT_EQ(MinFreeBytesOf(disk), 15ull << 20);
  SetMinFreeBytes(4096);
  EXPECT_EQ(MinFreeBytesOf(disk), 4096u);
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
  for (const char* bad : {"-1", "1e9", "1 GiB", "12x", " 5", "18446744073709551616", "18446744073709551615"})
    EXPECT_THROW(ParseMinFreeBytes(bad), Exception) << bad;
}

}  // namespace
}  // namespace korva
