/*
 * Checks the date and time helpers and the Windows-1252/UTF-8 conversions against fixed values. A
 * date is a count of whole days from a zero day, a time of day is a fraction of a day, and
 * FormatDateTime reads letter codes from a pattern. The code-page cases cover conversion both ways
 * and how bad bytes are replaced.
 */
#include "common/DateTime.h"

#include <gtest/gtest.h>

#include "common/platform/CodePage.h"

namespace korva {
namespace {

TEST(DateTimeTest, EncodesDaysSince18991230) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  // 1899-12-30 is day 0 and 1899-12-31 is day 1, so 1900-01-01 is day 2.
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2021, 7, 20), 44397.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  TDateTime unused = 0;
  // 2021 is not a leap year and 2024 is, so only the second 29 February encodes; hour 24 is out of
  // range.
  EXPECT_FALSE(TryEncodeDate(2021, 2, 29, unused));
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, unused));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, unused));
}

TEST(DateTimeTest, DecodeRoundTripsAcrossCenturiesAndLeapDays) {
  // 1900 and 2100 are century years without a leap day and 2000 has one, so these dates probe the
  // edges of the leap rule.
  for (auto [y, m, d] : {std::tuple{1900, 3, 1}, {2000, 2, 29}, {2021, 12, 31}, {2100, 1, 1}}) {
    const TDateParts parts = DecodeDate(EncodeDate(y, m, d));
    EXPECT_EQ(std::tie(parts.Year, parts.Month, parts.Day), std::tie(y, m, d));
  }
  const TTimeParts t = DecodeTime(EncodeDateTime(2021, 7, 20, 14, 3, 7, 45));
  EXPECT_EQ(std::tie(t.Hour, t.Minute, t.Second, t.MilliSecond), std::tuple(14, 3, 7, 45));
}

TEST(DateTimeTest, FormatsTheTextsTheLogsAndFilesUse) {
  const TDateTime value = EncodeDateTime(2021, 7, 20, 14, 3, 7, 45);
  EXPECT_EQ(FormatDateTime("hhnnsszzz", value), "140307045");
  EXPECT_EQ(FormatDateTime("yymmdd", value), "210720");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", value), "2021-07-20 14:03:07");
  // Text in double quotes is copied as it stands, and a single "d" or "m" gives an unpadded
  // number.
  EXPECT_EQ(FormatDateTime("\"day\" d/m", value), "day 20/7");
  EXPECT_EQ(FormatDateTime("yymmdd_hhmmss_zzz", value), "210720_140307_045");
  // Right after "hh", "mm" reads as minutes, as in "hhmmss" above; after "yy" it is the two-digit
  // month.
  EXPECT_EQ(FormatDateTime("hh:mm", value), "14:03");
}

TEST(CodePageTest, Windows1252RoundTripAndUnmappableCharacters) {
  const std::string ansi = "caf\xE9 \x80 \x9F";
  const std::string utf8 = AnsiToUtf8(ansi);
  EXPECT_EQ(utf8, "caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8");
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  // Each character Windows-1252 cannot hold, and each malformed byte, becomes a single "?".
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD x \xFF"), "? x ?");  // CJK, and a malformed byte
  EXPECT_TRUE(IsValidUtf8(utf8));
  // A lone Windows-1252 byte above 127 is not valid UTF-8.
  EXPECT_FALSE(IsValidUtf8(ansi));
}

TEST(CodePageTest, MalformedSequencesBecomeReplacementCharacters) {
  // r is the UTF-8 replacement character; each rejected byte becomes one r, so an overlong pair
  // gives two, a surrogate three and a sequence above the largest code point four.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string In, Out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x94", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x94"},
      {"a\xE9z", "a" + r + "z"},               // Windows-1252 byte
      {"\xC0\xAF", r + r},                     // overlong
      {"\xED\xA0\x80", r + r + r},             // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xE2\x82", r + r},                     // truncated at the end
      {"an ASCII run\x80", "an ASCII run" + r},  // after a run read eight bytes at a time
  };
  // The last input holds twelve ASCII bytes, so its bad byte comes after one block of eight and
  // four single bytes.
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace korva
