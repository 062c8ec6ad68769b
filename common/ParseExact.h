// ParseExact: reads the date in a text by a date pattern with the month and day names of
// a locale. Stateless; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/DateTime.h"

namespace korva {

// The names and the date separator a pattern is read with.
struct TDateNames {
  std::array<std::string_view, 12> LongMonthNames;
  std::array<std::string_view, 12> ShortMonthNames;
  std::array<std::string_view, 7> LongDayNames;  // Sunday first
  std::array<std::string_view, 7> ShortDayNames;
  char DateSeparator;
};

// The names of the locale "en-US".
const TDateNames& EnUsDateNames();

// The date (time of day 0) in Text, read by Format: both are lower-cased; month names
// in Text become their numbers and "mmmm"/"mmm" become "mm"; day names and "dddd"/"ddd"
// are removed; then punctuation of Format consumes Text character by character and
// "dd", "mm" and "yyyy" read the number at that place of Text. Reading stops at the first
// other letter of Format (so the time of day in "h:nn:ss" is not read).
// Throws korva::Exception "Cannot convert to number" for a number that is not one,
// "uUtils.ParseExact(): Cannot parse all day, month and year" when one is missing, and
// "uUtils.ParseExact(): Cannot encode." with the three values when they make no date.
// ParseExact("Tuesday, July 20, 2021 2:30:05 PM", "dddd, mmmm dd, yyyy h:nn:ss am/pm",
// EnUsDateNames()) is 20 July 2021.
TDateTime ParseExact(std::string Text, std::string Format, const TDateNames& Names);

}  // namespace korva
