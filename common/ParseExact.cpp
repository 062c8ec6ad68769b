/*
 * Reads a date from text by a pattern. Text and pattern are first normalised: lower case, month
 * names turned into numbers, day names dropped, both trimmed. The pattern is then walked: each
 * punctuation character drops one text character, and each day, month or year field reads the
 * leading number of the remaining text and strips it from the text and the field from the pattern.
 * The three values are checked and encoded into a TDateTime; nothing is kept between calls.
 */
#include "common/ParseExact.h"

#include <algorithm>
#include <iterator>

#include "common/Object.h"
#include "common/TextUtils.h"

namespace korva {

namespace {

std::string LowerCase(std::string Text) {
  // Only ASCII letters are lowered; other bytes must already match in case.
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// Linear in the length of Text, however many occurrences it holds.
void ReplaceAll(std::string& Text, std::string_view From, std::string_view To) {
  // An empty From would match at every position; the early return also skips the copy when nothing
  // matches.
  if (From.empty() || Text.find(From) == std::string::npos) return;
  std::string result;
  result.reserve(Text.size());
  size_t start = 0;
  // The search resumes after the matched From, so To is never rescanned: replacing "a" by "aa" in
  // "aa" gives "aaaa".
  for (size_t pos; (pos = Text.find(From, start)) != std::string::npos; start = pos + From.size()) {
    result.append(Text, start, pos - start);
    result += To;
  }
  result.append(Text, start, std::string::npos);
  Text = std::move(result);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first character of Text with the digits right after it, as an integer.
int LeadingNumber(const std::string& Text) {
  // The first character is taken unchecked, so a text starting with a non-digit reaches
  // TryStrToInt and throws if refused.
  size_t end = 1;
  while (end < Text.size() && IsDigit(Text[end])) ++end;
  int value = 0;
  if (!TryStrToInt(Text.substr(0, end), value)) throw Exception("Cannot convert to number");
  return value;
}

void EraseLeading(std::string& Text, char DateSeparator, bool Separators) {
  size_t end = 0;
  // DateSeparator characters are erased too only when Separators is set, which only the day field
  // does.
  while (end < Text.size() && (IsDigit(Text[end]) || (Separators && Text[end] == DateSeparator)))
    ++end;
  Text.erase(0, end);
}

// Removes every Field from Format, and the letter run at its start should Format begin
// with a shorter run of that letter (a single "d"), so that reading always goes on.
void EraseField(std::string& Format, std::string_view Field) {
  ReplaceAll(Format, Field, "");
  // With Format "d, yyyy" no "dd" is found, but the leading "d" is still erased, leaving ", yyyy";
  // otherwise the same field would be found again forever.
  if (!Format.empty() && Format[0] == Field[0]) Format.erase(0, Format.find_first_not_of(Field[0]));
}

}  // namespace

const TDateNames& EnUsDateNames() {
  static const TDateNames names{
      {"January", "February", "March", "April", "May", "June", "July", "August", "September",
       "October", "November", "December"},
      {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
      {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
      {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
      '/',
  };
  return names;
}

TDateTime ParseExact(std::string Text, std::string Format, const TDateNames& Names) {
  Text = LowerCase(std::move(Text));
  Format = LowerCase(std::move(Format));
  if (Format.find("mmm") != std::string::npos) {
    for (size_t month = 0; month < 12; ++month) {
      // Each long name is replaced before its short form, since "jan" lies inside "january" and
      // would otherwise leave "1uary".
      ReplaceAll(Text, LowerCase(std::string(Names.LongMonthNames[month])), std::to_string(month + 1));
      ReplaceAll(Text, LowerCase(std::string(Names.ShortMonthNames[month])), std::to_string(month + 1));
    }
    ReplaceAll(Format, "mmmm", "mm");
    ReplaceAll(Format, "mmm", "mm");
  }
  if (Format.find("ddd") != std::string::npos) {
    for (size_t day = 0; day < 7; ++day) {
      // Day names are only removed: the weekday plays no part in the result.
      ReplaceAll(Text, LowerCase(std::string(Names.LongDayNames[day])), "");
      ReplaceAll(Text, LowerCase(std::string(Names.ShortDayNames[day])), "");
    }
    ReplaceAll(Format, "dddd", "");
    ReplaceAll(Format, "ddd", "");
  }
  // In the header's example this leaves ", 7 20, 2021 2:30:05 pm" against ", mm dd, yyyy h:nn:ss
  // am/pm", so the leading ", " of both are consumed together.
  Text = Trim(Text);
  Format = Trim(Format);

  struct TField {
    char Letter;
    std::string_view Pattern;
    bool Separators;  // the date separators after the number go with it
    int Value = 0;
    bool Read = false;
  };
  TField fields[] = {{'d', "dd", true}, {'m', "mm", false}, {'y', "yyyy", false}};
  while (true) {
    // Each punctuation character drops one text character whatever it is, so text and pattern must
    // line up character for character.
    while (!Format.empty() && !(Format[0] >= 'a' && Format[0] <= 'z')) {
      Format.erase(0, 1);
      if (!Text.empty()) Text.erase(0, 1);
    }
    if (Format.empty() || Text.empty()) break;
    TField* field = std::find_if(std::begin(fields), std::end(fields),
                                 [&](const TField& f) { return f.Letter == Format[0]; });
    if (field == std::end(fields)) break;
    // A field met twice keeps its first value; its text is still consumed.
    if (!field->Read) {
      field->Value = LeadingNumber(Text);
      field->Read = true;
    }
    EraseLeading(Text, Names.DateSeparator, field->Separators);
    EraseField(Format, field->Pattern);
  }
  // Fields never read stay 0 and fail the check below.
  const int day = fields[0].Value, month = fields[1].Value, year = fields[2].Value;
  if (day < 1 || month < 1 || year < 1)
    throw Exception("uUtils.ParseExact(): Cannot parse all day, month and year");
  TDateTime result = 0;
  // Values that pass the check above can still be refused here, for example a month of 13.
  if (!TryEncodeDate(year, month, day, result))
    throw Exception("uUtils.ParseExact(): Cannot encode.\r\n\r\nYear: " + std::to_string(year) +
                    "\r\nMonth: " + std::to_string(month) + "\r\nDay: " + std::to_string(day));
  return result;
}

}  // namespace korva
