// The plug-ins' integer in a range: the program's integer conversion, then the bounds.
#include "plugins/screenfeed/PluginXmlUtils.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(StrToIntInRangeTest, TheTextsIntegerWithinTheBoundsElseTheDefault) {
  const struct {
    const char* Text;
    int Result;
  } cases[] = {{"5", 5}, {"1", 1}, {"10", 10}, {"0", -1}, {"11", -1}, {"$A", 10}, {"0x5", 5},
               {"+7", 7}, {" 7", -1}, {"7x", -1}, {"", -1}, {"99999999999", -1}};
  for (const auto& c : cases) EXPECT_EQ(StrToIntInRange(c.Text, 1, 10, -1), c.Result) << c.Text;
}

}  // namespace
}  // namespace korva
