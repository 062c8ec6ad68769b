/*
 * Converts between calendar parts and TDateTime, days since 1899-12-30 with the time of day as the
 * fraction. Encoding counts days from 0001-01-01 in the proleptic Gregorian calendar and subtracts
 * kDelta. Decoding splits that count into 400-, 100- and 4-year cycles. Now builds a value from
 * the local clock. FormatDateTime walks the format text run by run, and DateTimeToUnix hands the
 * decoded parts back to mktime as local time.
 */
#include "common/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "common/Object.h"

namespace korva {

namespace {

// Days from 0001-01-01 to 1899-12-30 in the proleptic Gregorian calendar.
constexpr int64_t kDelta = 693594;

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Month must be 1 to 12, as it indexes the table directly.
int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Whole milliseconds of the time of day, rounded as the classic decoder does.
int64_t TimeOfDayMs(TDateTime value) {
  double fraction = std::fabs(value - std::trunc(value));
  auto ms = static_cast<int64_t>(std::llround(fraction * MSecsPerDay));
  // Rounding a fraction near 1 can give a whole day; capping at 86399999 keeps the hour at 23 or
  // below.
  return ms >= 86400000 ? 86399999 : ms;
}

// Left zero fill to width: Pad(7, 2) is "07", and longer numbers are never cut.
std::string Pad(int value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  int64_t days = 0;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  const int64_t y = year - 1;
  // Days before this year, counting leap days; 1899-12-30 gives exactly kDelta, so it encodes to 0
  // and 1900-01-01 to 2.
  days += day + y * 365 + y / 4 - y / 100 + y / 400;
  result = static_cast<double>(days - kDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return false;
  result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) throw Exception("Invalid argument to date encode");
  return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime result = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, result))
    throw Exception("Invalid argument to time encode");
  return result;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const TDateTime date = EncodeDate(year, month, day);
  const TDateTime time = EncodeTime(hour, minute, second, millisecond);
  // Before the epoch the time of day is stored as the fraction's magnitude, which is why
  // DecodeTime takes the absolute value.
  return date >= 0 ? date + time : date - time;
}

TDateParts DecodeDate(TDateTime value) {
  int64_t days = static_cast<int64_t>(std::trunc(value)) + kDelta;  // days since 0001-01-01, 1-based
  // Dates on or before 0001-01-00 decode to all zero parts.
  if (days <= 0) return {};
  days -= 1;
  const int64_t d400 = 146097, d100 = 36524, d4 = 1461;
  int64_t year = 1;
  year += 400 * (days / d400);
  days %= d400;
  int64_t i = days / d100;
  // The last day of a 400-year cycle divides to 4; clamping it to 3 keeps it in the fourth
  // century, as a leap day of a year divisible by 400.
  if (i == 4) i = 3;
  year += 100 * i;
  days -= i * d100;
  year += 4 * (days / d4);
  days %= d4;
  i = days / 365;
  // Likewise the last day of a 4-year cycle is day 366 of its leap year, not a fifth year.
  if (i == 4) i = 3;
  year += i;
  days -= i * 365;
  TDateParts parts;
  parts.Year = static_cast<int>(year);
  int month = 1;
  // What remains is the zero-based day of the year, walked off month by month.
  while (days >= DaysInMonth(parts.Year, month)) {
    days -= DaysInMonth(parts.Year, month);
    ++month;
  }
  parts.Month = month;
  parts.Day = static_cast<int>(days) + 1;
  return parts;
}

TTimeParts DecodeTime(TDateTime value) {
  // Rounded milliseconds of the time of day, then split into parts by repeated division.
  int64_t ms = TimeOfDayMs(value);
  TTimeParts parts;
  parts.MilliSecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  parts.Second = static_cast<int>(ms % 60);
  ms /= 60;
  parts.Minute = static_cast<int>(ms % 60);
  parts.Hour = static_cast<int>(ms / 60);
  return parts;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Whole seconds go to localtime_r; the remaining milliseconds are added back when encoding.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
}

// Truncation drops the time of day, leaving local midnight of today.
TDateTime Date() { return std::trunc(Now()); }

std::string FormatDateTime(std::string_view format, TDateTime value) {
  const TDateParts d = DecodeDate(value);
  const TTimeParts t = DecodeTime(value);
  std::string out;
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
    return n;
  };
  bool afterHour = false;  // "m" right after an hour specifier means minutes
  while (i < format.size()) {
    const char c = format[i];
    const char lower = static_cast<char>(c | 0x20);
    // Quoted text is copied without its quotes; an unclosed quote copies to the end of the format.
    if (c == '"' || c == '\'') {
      const size_t end = format.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    size_t n = (lower >= 'a' && lower <= 'z') ? run(lower) : 0;
    // afterHour is only changed by letter runs, so literals between "hh" and "mm" keep the minute
    // reading.
    const char specifier = (n && lower == 'm' && afterHour) ? 'n' : lower;
    if (n) afterHour = lower == 'h';
    switch (n ? specifier : '\0') {
      case 'y':
        // One or two y give the two-digit year, three or more the four-digit year.
        out += n <= 2 ? Pad(d.Year % 100, 2) : Pad(d.Year, 4);
        break;
      case 'm':
        n = std::min<size_t>(n, 2);
        out += Pad(d.Month, static_cast<int>(n));
        break;
      case 'd':
        n = std::min<size_t>(n, 2);
        out += Pad(d.Day, static_cast<int>(n));
        break;
      case 'h':
        n = std::min<size_t>(n, 2);
        out += Pad(t.Hour, static_cast<int>(n));
        break;
      case 'n':
        n = std::min<size_t>(n, 2);
        out += Pad(t.Minute, static_cast<int>(n));
        break;
      case 's':
        n = std::min<size_t>(n, 2);
        out += Pad(t.Second, static_cast<int>(n));
        break;
      case 'z':
        // Three or more z give three-digit milliseconds; fewer give them unpadded.
        n = n >= 3 ? 3 : 1;
        out += Pad(t.MilliSecond, n == 3 ? 3 : 1);
        break;
      default:
        // A character that is no specifier is copied alone, and the next one is looked at on its
        // own.
        out += c;
        n = 1;
    }
    i += n;
  }
  return out;
}

int64_t DateTimeToUnix(TDateTime value) {
  const TDateParts d = DecodeDate(value);
  const TTimeParts t = DecodeTime(value);
  std::tm local{};
  local.tm_year = d.Year - 1900;
  local.tm_mon = d.Month - 1;
  local.tm_mday = d.Day;
  local.tm_hour = t.Hour;
  local.tm_min = t.Minute;
  local.tm_sec = t.Second;
  // -1 lets mktime decide whether daylight saving applies; milliseconds are dropped.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

int BackupHistoryDays(int HistoryLength) {
  if (HistoryLength < 0) throw Exception("HistoryLength " + std::to_string(HistoryLength) + " is negative");
  // Zero passes through unchanged.
  return std::min(HistoryLength, MaxLogHistoryDays);
}

}  // namespace korva
