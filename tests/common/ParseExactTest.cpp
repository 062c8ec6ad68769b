/*
 * Checks ParseExact against a long date-time pattern with English day and month names. It covers
 * which texts give the date that EncodeDate builds from year, month and day, and the exact message
 * of the Exception thrown for each kind of bad text.
 */
#include "common/ParseExact.h"

#include <gtest/gtest.h>

#include "common/Object.h"

namespace korva {
namespace {

constexpr char kPattern[] = "dddd, mmmm dd, yyyy h:nn:ss am/pm";

TEST(ParseExactTest, ReadsTheDateOfTheSystemsPattern) {
  struct TCase {
    const char* Text;
    int Year, Month, Day;
  };
  const TCase cases[] = {
      {"Tuesday, July 20, 2021 2:30:05 PM", 2021, 7, 20},
      {"tuesday, july 20, 2021 2:30:05 pm", 2021, 7, 20},
      {"  Wednesday, December 1, 2021 11:59:59 PM  ", 2021, 12, 1},
      {"Sunday, Sep 05, 2021 9:00:00 AM", 2021, 9, 5},  // short month name
      {"Monday, May 31, 2021 12:00:00 AM", 2021, 5, 31},
  };
  // Letter case, spaces around the text, a short month name and a one-digit day all parse to the
  // same date. Each expected value is built from year, month and day only.
  for (const TCase& c : cases)
    EXPECT_EQ(ParseExact(c.Text, kPattern, EnUsDateNames()), EncodeDate(c.Year, c.Month, c.Day)) << c.Text;
}

TEST(ParseExactTest, FailsWithItsTexts) {
  struct TCase {
    const char* Text;
    const char* Error;
  };
  const TCase cases[] = {
      {"Someday", "Cannot convert to number"},
      {"Tuesday, July", "uUtils.ParseExact(): Cannot parse all day, month and year"},
      {"Tuesday, July 0, 2021 2:30:05 PM", "uUtils.ParseExact(): Cannot parse all day, month and year"},
      {"Tuesday, February 30, 2021 2:30:05 PM",
       "uUtils.ParseExact(): Cannot encode.\r\n\r\nYear: 2021\r\nMonth: 2\r\nDay: 30"},
      {"Tuesday, July 20, 99999999999 2:30:05 PM", "Cannot convert to number"},
  };
  // Every text here must throw, so reaching ADD_FAILURE means ParseExact returned. Messages are
  // compared whole, including the CRLF lines that show the values that could not be encoded
  // (February 30).
  for (const TCase& c : cases) {
    try {
      ParseExact(c.Text, kPattern, EnUsDateNames());
      ADD_FAILURE() << c.Text;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Error) << c.Text;
    }
  }
}

TEST(ParseExactTest, OtherPatternsEndAndReadWhatTheyCan) {
  // A day takes the date separators after it with it: the rest cannot be read.
  EXPECT_THROW(ParseExact("20/07/2021", "dd/mm/yyyy", EnUsDateNames()), Exception);
  // Single letters read as their doubled forms do.
  EXPECT_EQ(ParseExact("7-20-2021", "m-d-yyyy", EnUsDateNames()), EncodeDate(2021, 7, 20));
}

}  // namespace
}  // namespace korva
