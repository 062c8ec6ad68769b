/*
 * Checks that single hex digits are read in either case and nothing else is, and that each byte is
 * written as two digits.
 */
#include "common/Hex.h"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

TEST(HexTest, DigitsReadInEitherCaseAndNothingElse) {
  const struct {
    char Digit;
    int Value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xC3', -1}};
  // The characters just outside each digit range, NUL and a byte above 127 all give -1.
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.Digit), c.Value) << c.Digit;
  static_assert(HexDigitValue('c') == 12);  // usable at compile time (GUIDs)
}

TEST(HexTest, BytesAreWrittenTwoDigitsEachMostSignificantFirst) {
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(BytesToHex(std::string("\x00\x0f\x10\x7f\x80\xff", 6)), "000F107F80FF");
  // Passing true gives lower-case digits; bytes above 127 still give two digits each.
  EXPECT_EQ(BytesToHex(std::string("\x00\x0f\xab\xff", 4), true), "000fabff");
  EXPECT_EQ(BytesToHex("New-Key"), "4E65772D4B6579");
}

}  // namespace
}  // namespace korva
