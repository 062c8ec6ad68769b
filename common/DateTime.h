// TDateTime: days since 1899-12-30 as a double, the fraction being the local time of
// day; 0 means "not set". With the encode/decode helpers and the format texts the logs,
// file names and documents use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

// The longest history a backup run looks at, in days (ten years); larger values count as this.
constexpr int MaxLogHistoryDays = 3660;
// A backup's HistoryLength as it counts: at most MaxLogHistoryDays; a negative one throws
// korva::Exception "HistoryLength N is negative".
int BackupHistoryDays(int HistoryLength);
constexpr unsigned SecondsPerDay = 86400;

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;

struct TDateParts {
  int Year = 0, Month = 0, Day = 0;
};
struct TTimeParts {
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// Return false (and leave `result` unchanged) for out-of-range values.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
// Throw korva::Exception for out-of-range values.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);

TDateParts DecodeDate(TDateTime value);
TTimeParts DecodeTime(TDateTime value);

// The local date and time now, to the millisecond.
TDateTime Now();
TDateTime Date();

// Formats like the classic date-time format texts: yyyy yy mm m dd d hh h nn n ss s zzz z,
// text in double or single quotes copied as it stands, anything else copied.
// As in the classic format texts, m or mm right after an hour specifier (literals between
// them allowed) means minutes: "yymmdd_hhmmss_zzz" -> 210720_140307_045.
// Examples: "hhnnsszzz" -> 140307045, "yymmdd" -> 210720, "yyyy-mm-dd hh:nn:ss".
std::string FormatDateTime(std::string_view format, TDateTime value);

// Local TDateTime to Unix time (seconds, UTC).
int64_t DateTimeToUnix(TDateTime value);

}  // namespace korva
