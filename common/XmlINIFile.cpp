/*
 * Keeps INI-style settings in XML: a Configuration element holds Section elements, and these hold
 * Parameter elements (Name, Value) and ParamGroup elements of Name=Value lines. TXmlINIDocument
 * owns the parsed tree, a shared lock, the Modified flag and the name of a file that failed to
 * load; several TXmlINIFile objects may share one document, each bound to one Configuration node.
 * Readers take the lock shared and writers take it exclusively, after checking names and values.
 * Typed values pass through ReadString and WriteString as text, using the store's own number and
 * date rules, and failures end in HandleException.
 */
#include "common/XmlINIFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/LoggerManager.h"
#include "common/TextUtils.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

constexpr const char* kConfiguration = "Configuration";
constexpr const char* kSection = "Section";
constexpr const char* kParameter = "Parameter";
constexpr const char* kParamGroup = "ParamGroup";
constexpr const char* kName = "Name";
constexpr const char* kValue = "Value";
constexpr const char* kType = "Type";

constexpr const char* kNoConfiguration = "Configuration node does not exists.";
constexpr const char* kPathSyntaxError = "Path sysntax error.";

// Comments and processing instructions are kept; whitespace-only text is dropped.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                   pugi::parse_doctype;

// The day numbers TDateTime texts can express (0001-01-01 up to 9999-12-31).
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;
constexpr double kUnixEpoch = 25569.0;  // 1970-01-01 as TDateTime

// Only ASCII letters are folded. The bytes of UTF-8 sequences pass unchanged, so Lower never
// breaks a multi-byte character.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string Lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), Fold);
  return result;
}

// The part of a qualified name after its prefix.
std::string_view LocalName(const char* name) {
  // Only the first colon counts: "x:Name" compares as "Name", so prefixed elements and attributes
  // match without their prefix when case is ignored.
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Text that an XML 1.0 attribute can carry and give back unchanged.
bool IsXmlText(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tab, line feed and carriage return are the only control characters that XML 1.0 allows.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // U+FFFE and U+FFFF are not XML characters.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return false;
  }
  return true;
}

bool IsXmlName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Every byte from 0x80 up is taken as a name character, so any non-ASCII letter passes once
    // the UTF-8 check above holds. Digits, '-' and '.' may follow but may not begin a name.
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!start && !(i > 0 && more)) return false;
  }
  return true;
}

// A name the store can put into a path step and find again.
bool IsAddressable(std::string_view name) {
  // These characters would end a path step or take part in step syntax in GetNode, so a name
  // holding one could be written but never found again.
  return name.find_first_of("/\\[]=\"'\r\n") == std::string_view::npos && IsXmlText(name);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Throws the reason a write of (Section, Ident, Value) cannot be stored.
void CheckWritable(const char* operation, const std::string& Section, const std::string& Ident) {
  // Both names are checked before any node is touched, so a refused write leaves the document as
  // it was.
  for (const std::string* name : {&Section, &Ident})
    if (!IsAddressable(*name))
      throw EIniFileException(std::string(operation) + ": the name " + Quoted(*name) +
                              " cannot address a settings element (it holds / \\ [ ] = a quote, a "
                              "line break or a character XML cannot carry); nothing was written.");
}

void CheckValue(const char* operation, const std::string& Value) {
  if (!IsXmlText(Value))
    throw EIniFileException(std::string(operation) +
                            ": the value holds characters XML cannot carry (control characters or "
                            "malformed UTF-8); nothing was written.");
}

bool MatchesStep(pugi::xml_node node, std::string_view element, std::string_view attribute,
                 std::string_view value, bool caseSensitive) {
  if (node.type() != pugi::node_element) return false;
  // Case-sensitive matching compares whole qualified names and uses pugixml's exact attribute
  // lookup. The other branch ignores prefixes and ASCII case, and looks only at the first
  // attribute whose local name matches.
  if (caseSensitive) {
    if (element != node.name()) return false;
    const pugi::xml_attribute found = node.attribute(std::string(attribute).c_str());
    return found && value == found.value();
  }
  if (!SameText(LocalName(node.name()), element)) return false;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (SameText(LocalName(a.name()), attribute)) return SameText(a.value(), value);
  return false;
}

pugi::xml_node FindChild(pugi::xml_node parent, std::string_view element, std::string_view attribute,
                         std::string_view value, bool caseSensitive) {
  // Only direct children are searched, and the first match in document order wins, so a duplicate
  // further down is never seen.
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (MatchesStep(child, element, attribute, value, caseSensitive)) return child;
  return {};
}

// Splits at '/', '\' and line breaks, keeping quoted text whole; leading blanks of a step
// are skipped and empty steps dropped.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> steps;
  std::string step;
  char quote = 0;
  auto flush = [&] {
    if (!step.empty()) steps.push_back(step);
    step.clear();
  };
  for (const char c : path) {
    // Inside quotes every character is kept, separators too, until the matching quote closes.
    // Example: Section[Name="a/b"]/Parameter splits into Section[Name="a/b"] and Parameter.
    if (quote) {
      step += c;
      if (c == quote) quote = 0;
    } else if (c == '/' || c == '\\' || c == '\r' || c == '\n') {
      flush();
    } else if (c == ' ' && step.empty()) {
      continue;
    } else {
      if (c == '"' || c == '\'') quote = c;
      step += c;
    }
  }
  flush();
  return steps;
}

std::string WithoutDoubleQuotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

bool ContainsConfiguration(pugi::xml_node node) {
  bool found = false;
  struct Walker : pugi::xml_tree_walker {
    bool* found;
    bool for_each(pugi::xml_node& n) override {
      // Returning false from for_each stops the walk at the first Configuration found.
      if (n.type() == pugi::node_element && SameText(n.name(), kConfiguration)) *found = true;
      return !*found;
    }
  } walker;
  walker.found = &found;
  // traverse calls for_each only for descendants, so the node itself is tested here.
  if (SameText(node.name(), kConfiguration)) return true;
  node.traverse(walker);
  return found;
}

// ---- numbers ----

// The configuration store's integer, not the program's text conversion (TryStrToInt):
// the store's rule reads blanks around the value away (files are edited by hand) and
// knows hexadecimal only after "0x", in a text longer than two characters; "$10" is no
// integer here. A decimal value out of the 32-bit range is none either.
bool TryReadConfigInteger(const std::string& raw, int& result) {
  // Example: " 0x1F " is trimmed to "0x1F" and read as 31. "0x" alone is only two characters, so
  // it falls to the decimal branch and is refused there.
  const std::string text = Trim(raw);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* begin = text.data() + 2;
    const char* end = text.data() + text.size();
    // Eight hex digits fill 32 bits, so a longer text is refused even when it has leading zeros.
    if (end - begin > 8) return false;
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, 16);
    if (ec != std::errc() || ptr != end) return false;
    result = static_cast<int>(value);  // 0xFFFFFFFF is -1, as a 32-bit register holds it
    return true;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars reads no '+', so one is skipped here. "+-5" is refused, because from_chars would
  // read the rest as -5. Examples: "+42" gives 42, and "1e3" stops at 'e' and is no integer.
  if (begin != end && *begin == '+' && ++begin != end && *begin == '-') return false;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return false;
  result = value;
  return true;
}

bool TryParseFloat(const std::string& raw, double& result) {
  const std::string text = Trim(raw);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The sign rule is the same as for integers: "+1.5" reads 1.5 and "+-1.5" is refused.
  if (begin != end && *begin == '+' && ++begin != end && *begin == '-') return false;
  double value = 0;
  // from_chars ignores the locale, so '.' is always the decimal separator. Infinities and NaN are
  // refused, so the caller keeps its Default.
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return false;
  result = value;
  return true;
}


// ---- dates ----

bool IsWritableDate(TDateTime value) {
  // Both ends are excluded, so kMinDateTime and kMaxDateTime themselves are refused, as are NaN
  // and infinities.
  return std::isfinite(value) && value > kMinDateTime && value < kMaxDateTime;
}

// Reads 1 to maxDigits digits at pos.
bool ReadNumber(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int& value) {
  size_t n = 0;
  value = 0;
  // At most maxDigits digits are taken, so "123" read with maxDigits 2 gives 12 and leaves pos at
  // the 3.
  while (pos + n < text.size() && n < maxDigits && text[pos + n] >= '0' && text[pos + n] <= '9')
    value = value * 10 + (text[pos + n++] - '0');
  if (n < minDigits) return false;
  pos += n;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// hh:nn[:ss[.zzz]] at pos; milliseconds beyond three digits are cut.
bool ReadClock(std::string_view text, size_t& pos, TTimeParts& time) {
  // Parts missing from the text stay 0, so "7:5" is 07:05:00.000.
  time = {};
  if (!ReadNumber(text, pos, 1, 2, time.Hour) || !Expect(text, pos, ':') ||
      !ReadNumber(text, pos, 1, 2, time.Minute))
    return false;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadNumber(text, pos, 1, 2, time.Second)) return false;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      size_t digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Example: ".5" gives 5, which is then scaled to 500 ms; ".12345" keeps 123 and skips the
        // rest.
        if (digits++ < 3) time.MilliSecond = time.MilliSecond * 10 + (text[pos] - '0');
        ++pos;
      }
      if (digits == 0) return false;
      for (; digits < 3; ++digits) time.MilliSecond *= 10;
    }
  }
  TDateTime unused = 0;
  // The parts are only checked for range by TryEncodeTime; its result is not needed.
  return TryEncodeTime(time.Hour, time.Minute, time.Second, time.MilliSecond, unused);
}

bool ReadCalendarDate(std::string_view text, size_t& pos, size_t yearDigits, TDateParts& date) {
  TDateTime unused = 0;
  // Each part must follow its separator directly. yearDigits sets how many year digits are
  // required (1 for the standard form, 4 for ISO 8601), and the parts are then checked by
  // TryEncodeDate.
  return ReadNumber(text, pos, yearDigits, 4, date.Year) && Expect(text, pos, '-') &&
         ReadNumber(text, pos, 1, 2, date.Month) && Expect(text, pos, '-') &&
         ReadNumber(text, pos, 1, 2, date.Day) && TryEncodeDate(date.Year, date.Month, date.Day, unused);
}

TDateTime Combine(const TDateParts& d, const TTimeParts& t) {
  return EncodeDateTime(d.Year, d.Month, d.Day, t.Hour, t.Minute, t.Second, t.MilliSecond);
}

// "yyyy-mm-dd hh:nn:ss" and its parts: the date alone, the time alone, seconds and
// milliseconds optional.
bool TryParseStandard(const std::string& raw, TDateTime& result) {
  const std::string text = Trim(raw);
  size_t pos = 0;
  TTimeParts time;
  // A text without '-' is taken as a time alone. Any date holds a '-', so the two forms cannot be
  // mixed up.
  if (text.find('-') == std::string::npos) {
    if (!ReadClock(text, pos, time) || pos != text.size()) return false;
    result = EncodeTime(time.Hour, time.Minute, time.Second, time.MilliSecond);
    return true;
  }
  TDateParts date;
  if (!ReadCalendarDate(text, pos, 1, date)) return false;
  if (pos < text.size()) {
    // Date and time must be separated by at least one blank; more blanks are allowed.
    if (text[pos] != ' ') return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!ReadClock(text, pos, time)) return false;
  }
  if (pos != text.size()) return false;
  result = Combine(date, time);
  return true;
}

// Seconds since 1970 of the wall-clock reading of a date-time, no zone applied.
int64_t WallSeconds(const TDateParts& d, const TTimeParts& t) {
  // Milliseconds are dropped: the result counts wall-clock seconds as if the zone were UTC.
  const auto days = static_cast<int64_t>(EncodeDate(d.Year, d.Month, d.Day) - kUnixEpoch);
  return days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

// The local zone's offset from UTC at a local date-time, in seconds.
int64_t LocalOffsetSeconds(TDateTime local) {
  return WallSeconds(DecodeDate(local), DecodeTime(local)) - DateTimeToUnix(local);
}

// yyyy-mm-dd[Thh:nn[:ss[.fff]]][Z|+hh[:mm]|-hh[:mm]]; a text without zone is UTC. The
// result is the UTC date-time or, without returnUtc, the local one.
bool TryParseISO8601(const std::string& raw, bool returnUtc, TDateTime& result) {
  const std::string text = Trim(raw);
  size_t pos = 0;
  TDateParts date;
  TTimeParts time;
  if (!ReadCalendarDate(text, pos, 4, date)) return false;
  // The time part is optional; without it the time is 00:00, and only a zone may follow the date.
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't')) {
    ++pos;
    if (!ReadClock(text, pos, time)) return false;
  }
  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!ReadNumber(text, pos, 2, 2, hours)) return false;
    if (pos < text.size() && text[pos] == ':') ++pos;
    // The minutes may follow with or without a colon, so "+02", "+0230" and "+02:30" are all read.
    if (pos < text.size() && !ReadNumber(text, pos, 2, 2, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    // Example: "-05:30" gives -330 minutes.
    offsetMinutes = sign * (hours * 60 + minutes);
  }
  if (pos != text.size()) return false;
  // The offset is taken away to reach UTC: with +02:00 the wall seconds lose 7200.
  const std::time_t utc = WallSeconds(date, time) - offsetMinutes * 60;
  std::tm parts{};
  // The C library splits the UTC seconds again, either in UTC or in the local zone; the local case
  // brings in that zone's rules, daylight saving time included.
  if (!(returnUtc ? gmtime_r(&utc, &parts) : localtime_r(&utc, &parts))) return false;
  TDateTime value = 0;
  // The zone shift may carry the date into another day or year, so the date is checked again
  // before it is encoded. The milliseconds come from the text, because struct tm holds none.
  if (!TryEncodeDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, value)) return false;
  result = EncodeDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, time.MilliSecond);
  return true;
}

std::string FormatISO8601(TDateTime value, bool asUtc) {
  std::string text = FormatDateTime("yyyy-mm-dd'T'hh:nn:ss.zzz", value);
  if (asUtc) return text + "Z";
  const int64_t offset = LocalOffsetSeconds(value);
  // An offset of 0 is written as Z, the same as a UTC text.
  if (offset == 0) return text + "Z";
  // Example: 19800 seconds gives 330 minutes, written "+05:30"; -3600 gives "-01:00".
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return text + zone;
}

// ---- files ----


// Windows-1252 files, which the parser does not know, are decoded first.
bool DeclaresWindows1252(const std::string& content) {
  // Only a declaration at the very start is looked at. A file with a byte order mark before its
  // declaration is left to the parser's own detection.
  if (content.compare(0, 5, "<?xml") != 0) return false;
  // The declaration is lowered so the encoding name matches in any case. Without "?>", the whole
  // content is searched.
  const std::string declaration = Lower(content.substr(0, content.find("?>")));
  return declaration.find("windows-1252") != std::string::npos ||
         declaration.find("cp1252") != std::string::npos;
}

struct TStringWriter : pugi::xml_writer {
  std::string* Out;
  // Appends each chunk pugixml writes, so the whole document ends up in one string.
  void write(const void* data, size_t size) override { Out->append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string FormatFloat(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "NEGINF";
  char buffer[64];
  // %.15g gives 15 significant digits, in plain or exponent form as the C library chooses.
  std::snprintf(buffer, sizeof buffer, "%.15g", Value);
  std::string text(buffer);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent[0] == '-';
  // The exponent's sign and leading zeros are dropped, and a sign is put back only for negatives:
  // "1e+20" becomes "1E20" and "1.5e-07" becomes "1.5E-7".
  exponent.erase(0, exponent.find_first_not_of("+-0"));
  return mantissa + "E" + (negative ? "-" : "") + (exponent.empty() ? "0" : exponent);
}

bool IsValidXmlText(std::string_view Text) { return IsXmlText(Text); }

TTextPlace PlaceOfOffset(const std::string& Text, ptrdiff_t Offset) {
  // The offset is clamped to the text, so an offset past the end or a negative one still yields a
  // place.
  const auto end = Text.begin() + std::clamp<ptrdiff_t>(Offset, 0, static_cast<ptrdiff_t>(Text.size()));
  // The line starts after the last line feed before the place, or at the start of the text.
  auto lineStart = std::find(std::make_reverse_iterator(end), Text.rend(), '\n').base();
  // A byte order mark is no character of the first line.
  if (lineStart == Text.begin() && Text.compare(0, 3, "\xEF\xBB\xBF") == 0 && end - lineStart >= 3) lineStart += 3;
  // UTF-8 continuation bytes (10xxxxxx) belong to the character before them.
  const auto characters = std::count_if(lineStart, end, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return {1 + static_cast<int>(std::count(Text.begin(), end, '\n')), 1 + static_cast<int>(characters)};
}

// ---- TXmlINIDocument ----

bool TXmlINIDocument::Load(const std::string& FileName) {
  TBasicLockGuard<TSharedMutex> lock(Lock);
  // All state is cleared first, so after any failure the document is empty and any earlier failure
  // is forgotten.
  Document.reset();
  FailedFileName.clear();
  FailedAt = {};
  FailedReason.clear();
  Modified = false;

  TFileRead read = ReadWholeFile(FileName, MaxSettingsFileSize);
  switch (read.Status) {
    case TFileRead::TStatus::Read:
      break;
    case TFileRead::TStatus::Missing:
      // A missing file leaves FailedFileName empty, so LoadFailed stays false and a later save may
      // create the file.
      return false;
    case TFileRead::TStatus::NotAFile:
    case TFileRead::TStatus::TooLarge:
      // Recording the name makes LoadFailed true. That stops the automatic saves and makes an
      // explicit save to this name keep the old file first.
      FailedFileName = FileName;
      throw EIniFileException("Cannot read " + Quoted(FileName) + ": not a file of at most " +
                              std::to_string(MaxSettingsFileSize) + " bytes");
    case TFileRead::TStatus::Failed:
      FailedFileName = FileName;
      throw EIniFileException("Cannot read " + Quoted(FileName) + ": " + read.Reason);
  }
  std::string content = std::move(read.Content);
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (DeclaresWindows1252(content)) {
    // The content is decoded before parsing, so the parse offsets and line numbers below refer to
    // the decoded text.
    content = AnsiToUtf8(content);
    encoding = pugi::encoding_utf8;
  }
  // kParseOptions leaves out pugi::parse_declaration, so the file's own declaration is not kept in
  // the tree and FormatXmlDocument writes a fresh UTF-8 one.
  const pugi::xml_parse_result result =
      Document.load_buffer(content.data(), content.size(), kParseOptions, encoding);
  if (result) return true;
  // A partly parsed tree is dropped, leaving the same empty document that a missing file gives.
  Document.reset();
  FailedFileName = FileName;
  FailedAt = PlaceOfOffset(content, result.offset);
  FailedReason = result.description();
  char text[64];
  std::snprintf(text, sizeof text, "Parsing error at line %d : ", FailedAt.Line);
  throw EIniFileException(text + std::string(result.description()));
}

std::string TXmlINIDocument::Save(const std::string& FileName, bool SettingsLayout) {
  // SaveLock keeps two saves from interleaving their writes and their handling of Modified; it is
  // taken before Lock.
  TLockGuard saving(SaveLock);
  std::string text;
  bool replacesUnreadable = false;
  bool wasModified = false;
  {
    // Writers need Lock exclusively, so the flag cleared here belongs to exactly this text.
    TReadLock<TSharedMutex> lock(Lock);
    text = FormatXmlDocument(Document, SettingsLayout);
    // Only a save to the name whose load failed counts as a replacement; saving under another name
    // makes no copy.
    replacesUnreadable = !FailedFileName.empty() && FailedFileName == FileName;
    // exchange clears the flag and remembers whether it was set, so a failed write can set it
    // back.
    wasModified = Modified.exchange(false);
  }
  try {
    std::string keptAs;
    // The unreadable file is copied to "<name>.bad" first. If it has vanished in the meantime,
    // there is nothing to keep.
    if (replacesUnreadable && FileExists(FileName)) {
      keptAs = FileName + ".bad";
      std::string reason;
      // A failed copy stops the save before the unreadable file is overwritten.
      if (!CopyFileOver(FileName, keptAs, &reason))
        throw Exception("Cannot keep the unreadable " + Quoted(FileName) + " as " + Quoted(keptAs) + ": " + reason);
    }
    WriteFileAtomically(FileName, text);
    if (replacesUnreadable) {
      TBasicLockGuard<TSharedMutex> lock(Lock);
      // Once written, the file is readable again, so later saves make no copy and LoadFailed turns
      // false.
      FailedFileName.clear();
    }
    return keptAs;
  } catch (...) {
    // Only a flag that was set is restored. A change made by another writer after the text was
    // taken has already set it again.
    if (wasModified) Modified = true;
    throw;
  }
}

bool TXmlINIDocument::LoadFailed() const {
  TReadLock<TSharedMutex> lock(Lock);
  return !FailedFileName.empty();
}

std::string FormatXmlDocument(const pugi::xml_document& Document, bool SettingsLayout) {
  std::string text = SettingsLayout
                         ? "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                         : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  TStringWriter writer;
  writer.Out = &text;
  // The text is indented one tab per level. pugixml's own declaration is suppressed, because the
  // text above already starts with one.
  Document.save(writer, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return text;
}

// ---- TXmlINIFile ----

TXmlINIFile::TXmlINIFile(std::shared_ptr<TXmlINIDocument> ADocument, pugi::xml_node AConfiguration)
    : FDocument(std::move(ADocument)) {
  // Any other node leaves FConfiguration null, and every write then throws the
  // missing-configuration error.
  if (AConfiguration.type() == pugi::node_element && SameText(AConfiguration.name(), kConfiguration))
    FConfiguration = AConfiguration;
}

TXmlINIFile::TXmlINIFile(const std::string& AFileName)
    : FDateFormat(TIniDateFormat::idfISO8601),
      FOwnedDocument(true),
      FFileName(AFileName),
      FDocument(std::make_shared<TXmlINIDocument>()) {
  try {
    // A load error goes to HandleException, and the constructor carries on with the empty
    // document.
    FDocument->Load(AFileName);
  } catch (const std::exception& e) {
    HandleException(e);
  }
  // The file's base name is the Type looked for: for "/x/Printers.xml" it is "Printers".
  const std::string name = ChangeFileExt(ExtractFileName(AFileName), "");
  TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
  pugi::xml_document& document = FDocument->Document;
  pugi::xml_node root = document.document_element();
  // A file whose root is this very configuration is used as it is.
  if (root && MatchesStep(root, kConfiguration, kType, name, false)) {
    FConfiguration = root;
    return;
  }
  if (root && SameText(root.name(), "Configurations")) {
    FConfiguration = FindChild(root, kConfiguration, kType, name, false);
    // Configurations and roots added here do not set Modified, so a file nobody wrote to is not
    // saved by the destructor.
    if (!FConfiguration) FConfiguration = root.append_child(kConfiguration);
  } else if (!root) {
    FConfiguration = document.append_child(kConfiguration);
  }
  // A file of another layout gets no configuration: writing would break it.
  if (FConfiguration && !FConfiguration.attribute(kType)) FConfiguration.append_attribute(kType) = name.c_str();
}

TXmlINIFile::~TXmlINIFile() {
  // Only an object that owns its document saves it; a shared document is saved by its group.
  if (!FOwnedDocument || !FDocument->Modified || FDocument->LoadFailed()) return;
  try {
    UpdateFile();
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

std::string TXmlINIFile::Name() const {
  TReadLock<TSharedMutex> lock(FDocument->Lock);
  // Type is looked up ignoring case and prefix, whatever FCaseSensitive says.
  return FConfiguration ? GetNodeAttribute(FConfiguration, kType, "", false) : std::string();
}

void TXmlINIFile::LogError(const std::string& Text) {
  try {
    CurrentLoggerManager()->LogError(this, Text);
  } catch (...) {
    // Logging must never turn a handled failure into a new one.
  }
}

void TXmlINIFile::Report(const std::string& Text) { HandleException(EIniFileException(Text)); }

void TXmlINIFile::HandleException(const std::exception& E) {
  // An installed handler takes the place of the log. Anything the handler throws is swallowed, so
  // a read or write still returns normally.
  if (FOnExceptionEvent) {
    try {
      FOnExceptionEvent(this, E);
    } catch (...) {
    }
    return;
  }
  LogError(E.what());
}

// ---- lookups (Lock held by the caller) ----

pugi::xml_node TXmlINIFile::FindChildLocked(pugi::xml_node Parent, const char* Element,
                                            const std::string& Name) const {
  // A name that could never have been written matches nothing, and a null parent gives null, so
  // callers can chain lookups without testing each step.
  if (!Parent || !IsAddressable(Name)) return {};
  return FindChild(Parent, Element, kName, Name, FCaseSensitive);
}

pugi::xml_node TXmlINIFile::FindSectionLocked(const std::string& Section) const {
  return FindChildLocked(FConfiguration, kSection, Section);
}

pugi::xml_node TXmlINIFile::FindOrCreateSectionLocked(const std::string& Section) {
  pugi::xml_node section = FindSectionLocked(Section);
  if (section) return section;
  // CreateNode throws when FConfiguration is null; the writers test it earlier to give a clearer
  // message.
  section = CreateNode(FConfiguration, kSection);
  SetNodeAttribute(section, kName, Section);
  FDocument->Modified = true;
  return section;
}

void TXmlINIFile::SetValueLocked(pugi::xml_node Node, const std::string& AttributeName,
                                 const std::string& Value) {
  pugi::xml_attribute attribute = Node.attribute(AttributeName.c_str());
  if (!FCaseSensitive) {
    // When case is ignored, an existing "value" or "x:Value" attribute is updated in place instead
    // of a second attribute being added.
    for (pugi::xml_attribute a = Node.first_attribute(); a; a = a.next_attribute())
      if (SameText(LocalName(a.name()), AttributeName)) {
        attribute = a;
        break;
      }
  }
  // An equal value is not written, so rewriting a setting unchanged does not mark the document
  // Modified.
  if (attribute && Value == attribute.value()) return;
  if (!attribute) attribute = Node.append_attribute(AttributeName.c_str());
  attribute.set_value(Value.c_str());
  FDocument->Modified = true;
}

bool TXmlINIFile::RemoveLocked(pugi::xml_node Node) {
  // A missing node counts as removed, so erasing something that is not there is silent.
  if (!Node) return true;
  // Objects wrapping a configuration inside the node would be left pointing at freed memory.
  if (ContainsConfiguration(Node)) return false;
  Node.parent().remove_child(Node);
  FDocument->Modified = true;
  return true;
}

void TXmlINIFile::ReadChildrenLocked(pugi::xml_node Parent, const char* Element, bool WithValues,
                                     std::vector<std::string>& Strings) const {
  for (pugi::xml_node child = Parent.first_child(); child; child = child.next_sibling()) {
    // The element name is matched ignoring case even when FCaseSensitive is on, and entries
    // without a Name are skipped.
    if (child.type() != pugi::node_element || !SameText(child.name(), Element)) continue;
    const std::string name = GetNodeAttribute(child, kName, "", FCaseSensitive);
    if (name.empty()) continue;
    // With values, each entry reads "Name=Value"; a missing Value gives "Name=".
    Strings.push_back(WithValues ? name + "=" + GetNodeAttribute(child, kValue, "", FCaseSensitive) : name);
  }
}

// ---- strings ----

std::string TXmlINIFile::ReadString(const std::string& Section, const std::string& Ident,
                                    const std::string& Default) {
  try {
    // The lock is shared, so reads run alongside each other and wait only for writers.
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    // A null section makes FindChildLocked return null, so a missing section and a missing
    // parameter both give Default.
    const pugi::xml_node parameter = FindChildLocked(FindSectionLocked(Section), kParameter, Ident);
    return parameter ? GetNodeAttribute(parameter, kValue, Default, FCaseSensitive) : Default;
  } catch (const std::exception& e) {
    HandleException(e);
    return Default;
  }
}

void TXmlINIFile::WriteString(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
  try {
    // Both checks run before the lock is taken, and their exceptions go to HandleException like
    // any other failure of the write.
    CheckWritable("WriteString", Section, Ident);
    CheckValue("WriteString", Value);
    // The lock is exclusive, so pugixml nodes never change while a reader walks them.
    TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
    if (!FConfiguration) throw EIniFileException(kNoConfiguration);
    const pugi::xml_node section = FindOrCreateSectionLocked(Section);
    if (pugi::xml_node parameter = FindChildLocked(section, kParameter, Ident)) {
      SetValueLocked(parameter, kValue, Value);
      return;
    }
    const pugi::xml_node parameter = CreateNode(section, kParameter);
    SetNodeAttribute(parameter, kName, Ident);
    SetNodeAttribute(parameter, kValue, Value);
    // Modified is set here because SetNodeAttribute does not set it.
    FDocument->Modified = true;
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

// ---- typed values ----

bool TXmlINIFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) {
  // The Default is passed as text, so a missing entry goes through the same test. "TRUE" reads
  // true, while "yes" or "2" read false.
  const std::string text = Lower(ReadString(Section, Ident, Default ? "1" : "0"));
  return text == "1" || text == "true";
}

void TXmlINIFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

int TXmlINIFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) {
  int value = Default;
  // The empty default fails TryReadConfigInteger, so a missing entry and an unreadable one both
  // give Default. Example: " 0x10 " gives 16.
  return TryReadConfigInteger(ReadString(Section, Ident, ""), value) ? value : Default;
}

void TXmlINIFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
  // std::to_string writes plain decimal, which TryReadConfigInteger reads back unchanged.
  WriteString(Section, Ident, std::to_string(Value));
}

double TXmlINIFile::ReadFloat(const std::string& Section, const std::string& Ident, double Default) {
  double value = Default;
  return TryParseFloat(ReadString(Section, Ident, ""), value) ? value : Default;
}

void TXmlINIFile::WriteFloat(const std::string& Section, const std::string& Ident, double Value) {
  WriteString(Section, Ident, FormatFloat(Value));
}

TDateTime TXmlINIFile::ReadDateTime(const std::string& Section, const std::string& Name,
                                    TDateTime Default) {
  // An empty value counts as missing.
  const std::string text = ReadString(Section, Name, "");
  if (text.empty()) return Default;
  TDateTime value = 0;
  switch (GetDateFormat()) {
    case TIniDateFormat::idfISO8601:
      // A failed ISO 8601 read falls through to the standard form, so a text written in either
      // form is read whatever the current format is.
      if (TryParseISO8601(text, false, value)) return value;
      break;
    case TIniDateFormat::idfISO8601Z:
      if (TryParseISO8601(text, true, value)) return value;
      break;
    case TIniDateFormat::idfStandard:
      break;
  }
  return TryParseStandard(text, value) ? value : Default;
}

TDateTime TXmlINIFile::ReadDate(const std::string& Section, const std::string& Name, TDateTime Default) {
  // NaN stands for "no value", so Default is used only when nothing could be read, and a value
  // that reads as 0 is kept.
  const TDateTime value = ReadDateTime(Section, Name, NAN);
  return std::isnan(value) ? Default : std::trunc(value);
}

TDateTime TXmlINIFile::ReadTime(const std::string& Section, const std::string& Name, TDateTime Default) {
  const TDateTime value = ReadDateTime(Section, Name, NAN);
  // fabs keeps the time positive before day 0: for -1.25, subtracting trunc gives -0.25, which is
  // returned as 0.25.
  return std::isnan(value) ? Default : std::fabs(value - std::trunc(value));
}

void TXmlINIFile::WriteDateText(const std::string& Section, const std::string& Name, TDateTime Value,
                                const char* StandardFormat) {
  // A value outside the years 1 to 9999 is reported through HandleException and nothing is
  // written.
  if (!IsWritableDate(Value)) {
    Report("WriteDateTime: " + FormatFloat(Value) + " is no date between the years 1 and 9999; " +
             "nothing was written to " + Quoted(Section + "/" + Name) + ".");
    return;
  }
  switch (GetDateFormat()) {
    case TIniDateFormat::idfISO8601:
      return WriteString(Section, Name, FormatISO8601(Value, false));
    case TIniDateFormat::idfISO8601Z:
      return WriteString(Section, Name, FormatISO8601(Value, true));
    case TIniDateFormat::idfStandard:
      // Only idfStandard uses the caller's format; both ISO forms always write date and time with
      // milliseconds.
      return WriteString(Section, Name, FormatDateTime(StandardFormat, Value));
  }
}

void TXmlINIFile::WriteDateTime(const std::string& Section, const std::string& Name, TDateTime Value) {
  WriteDateText(Section, Name, Value, "yyyy-mm-dd hh:nn:ss");
}

void TXmlINIFile::WriteDate(const std::string& Section, const std::string& Name, TDateTime Value) {
  WriteDateText(Section, Name, Value, "yyyy-mm-dd");
}

void TXmlINIFile::WriteTime(const std::string& Section, const std::string& Name, TDateTime Value) {
  WriteDateText(Section, Name, Value, "hh:nn:ss");
}

// ---- enumerations ----

void TXmlINIFile::ReadSection(const std::string& Section, std::vector<std::string>& Strings) {
  Strings.clear();
  try {
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    if (const pugi::xml_node section = FindSectionLocked(Section))
      ReadChildrenLocked(section, kParameter, false, Strings);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TXmlINIFile::ReadSections(std::vector<std::string>& Strings) {
  Strings.clear();
  try {
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    if (FConfiguration) ReadChildrenLocked(FConfiguration, kSection, false, Strings);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

void TXmlINIFile::ReadSectionValues(const std::string& Section, std::vector<std::string>& Strings) {
  Strings.clear();
  try {
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    if (const pugi::xml_node section = FindSectionLocked(Section))
      ReadChildrenLocked(section, kParameter, true, Strings);
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

bool TXmlINIFile::SectionExists(const std::string& Section) {
  std::vector<std::string> names;
  ReadSection(Section, names);
  // Only named Parameter entries count, so a section that exists but is empty reports false.
  return !names.empty();
}

bool TXmlINIFile::ValueExists(const std::string& Section, const std::string& Ident) {
  std::vector<std::string> names;
  ReadSection(Section, names);
  // The key is compared ignoring ASCII case, whatever FCaseSensitive says.
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, Ident); });
}

void TXmlINIFile::EraseSection(const std::string& Section) {
  bool removed = true;
  {
    TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
    // The removal runs under the exclusive lock. The report comes after the lock is released, so a
    // handler or the logger never runs while the document is locked.
    removed = RemoveLocked(FindSectionLocked(Section));
  }
  if (!removed)
    Report("EraseSection: the section " + Quoted(Section) + " holds a configuration; it was not removed.");
}

void TXmlINIFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  bool removed = true;
  {
    TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
    removed = RemoveLocked(FindChildLocked(FindSectionLocked(Section), kParameter, Ident));
  }
  if (!removed)
    Report("DeleteKey: the parameter " + Quoted(Section + "/" + Ident) +
             " holds a configuration; it was not removed.");
}

// ---- groups ----

bool TXmlINIFile::ReadStrings(const std::string& Section, const std::string& Ident,
                              std::vector<std::string>* Strings) {
  try {
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    // Only a ParamGroup answers here; a Parameter of the same name is not a list.
    const pugi::xml_node group = FindChildLocked(FindSectionLocked(Section), kParamGroup, Ident);
    if (!group) return false;
    // A null Strings only asks whether the group exists.
    if (!Strings) return true;
    Strings->clear();
    // Every element counts, whatever its name; comments are notes, not entries.
    for (pugi::xml_node child = group.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element)
        Strings->push_back(GetNodeAttribute(child, kName, "", FCaseSensitive) + "=" +
                           GetNodeAttribute(child, kValue, "", FCaseSensitive));
    return true;
  } catch (const std::exception& e) {
    HandleException(e);
    return false;
  }
}

void TXmlINIFile::WriteStrings(const std::string& Section, const std::string& Ident,
                               const std::vector<std::string>& Strings) {
  try {
    CheckWritable("WriteStrings", Section, Ident);
    // Every line is checked before the lock is taken, so a bad line leaves the old group in place.
    for (const std::string& line : Strings) CheckValue("WriteStrings", line);
    bool removed = true;
    {
      TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
      if (!FConfiguration) throw EIniFileException(kNoConfiguration);
      const pugi::xml_node section = FindOrCreateSectionLocked(Section);
      // The whole group is replaced, not merged, and the old one goes only when it holds no
      // configuration.
      removed = RemoveLocked(FindChildLocked(section, kParamGroup, Ident));
      if (removed) {
        const pugi::xml_node group = CreateNode(section, kParamGroup);
        SetNodeAttribute(group, kName, Ident);
        for (const std::string& line : Strings) {
          const size_t equals = line.find('=');
          const pugi::xml_node parameter = CreateNode(group, kParameter);
          // A line is split at its first '=': "a=b=c" gives Name "a" and Value "b=c", and a line
          // without '=' gives an entry with both empty.
          SetNodeAttribute(parameter, kName, equals == std::string::npos ? "" : line.substr(0, equals));
          SetNodeAttribute(parameter, kValue, equals == std::string::npos ? "" : line.substr(equals + 1));
        }
        FDocument->Modified = true;
      }
    }
    // This is thrown after the lock is released, so HandleException runs unlocked.
    if (!removed)
      throw EIniFileException("WriteStrings: the group " + Quoted(Section + "/" + Ident) +
                              " holds a configuration; it was not replaced.");
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

// ---- attributes ----

std::string TXmlINIFile::ReadAttribute(const std::string& Section, const std::string& Ident,
                                       const std::string& AttributeName, const std::string& Default) {
  TReadLock<TSharedMutex> lock(FDocument->Lock);
  const pugi::xml_node parameter = FindChildLocked(FindSectionLocked(Section), kParameter, Ident);
  return parameter ? GetNodeAttribute(parameter, AttributeName, Default, FCaseSensitive) : std::string();
}

void TXmlINIFile::WriteAttribute(const std::string& Section, const std::string& Ident,
                                 const std::string& AttributeName, const std::string& AttributeValue) {
  try {
    CheckWritable("WriteAttribute", Section, Ident);
    CheckValue("WriteAttribute", AttributeValue);
    // The attribute name must be a real XML name, unlike Section and Ident, which only need to be
    // addressable.
    if (!IsXmlName(AttributeName))
      throw EIniFileException("WriteAttribute: " + Quoted(AttributeName) +
                              " is no XML attribute name; nothing was written.");
  } catch (const EIniFileException& e) {
    HandleException(e);
    return;
  }
  TBasicLockGuard<TSharedMutex> lock(FDocument->Lock);
  const pugi::xml_node section = FindSectionLocked(Section);
  pugi::xml_node node = FindChildLocked(section, kParameter, Ident);
  // A Parameter is looked for first, then a ParamGroup of that name. With neither, or with no
  // section, nothing is written or created.
  if (!node) node = FindChildLocked(section, kParamGroup, Ident);
  if (node) SetValueLocked(node, AttributeName, AttributeValue);
}

void TXmlINIFile::InjectSection(const std::string& Section, TXmlINIFile& Destination) {
  // Copied aside first: the destination may share this document, even this section.
  pugi::xml_document copy;
  {
    // The section is copied into a document of its own, and the source lock is released before the
    // destination's is taken, so the same document is never locked twice and no two locks are held
    // together.
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    const pugi::xml_node section = FindSectionLocked(Section);
    if (!section) return;
    copy.append_copy(section);
  }
  bool removed = true;
  {
    TBasicLockGuard<TSharedMutex> lock(Destination.FDocument->Lock);
    if (!Destination.FConfiguration) return;
    // An existing section of that name is replaced, and the copy goes to the end of the
    // destination configuration.
    removed = Destination.RemoveLocked(Destination.FindSectionLocked(Section));
    if (removed) {
      Destination.FConfiguration.append_copy(copy.first_child());
      Destination.FDocument->Modified = true;
    }
  }
  if (!removed)
    Destination.Report("InjectSection: the section " + Quoted(Section) +
                         " holds a configuration; it was not replaced.");
}

void TXmlINIFile::UpdateFile() {
  // This throws even for a shared document, so callers learn that this object has no
  // configuration.
  if (!FConfiguration) throw EIniFileException(kNoConfiguration);
  if (!FOwnedDocument) return;
  // false saves owned files without the byte order mark and the standalone declaration of the
  // group layout.
  const std::string keptAs = FDocument->Save(FFileName, false);
  if (!keptAs.empty())
    Report("The unreadable file " + Quoted(FFileName) + " was replaced; its content is kept in " +
             Quoted(keptAs) + ".");
}

// ---- class operations ----

pugi::xml_node TXmlINIFile::GetNode(pugi::xml_node ANode, const std::string& APath, bool CaseSensitive) {
  if (!ANode) throw EIniFileException("GetParameter : Node does not exists.");
  pugi::xml_node node = ANode;
  const std::vector<std::string> steps = SplitPath(APath);
  // An empty or blank path finds nothing.
  if (steps.empty()) return {};
  for (const std::string& step : steps) {
    const size_t open = step.find('['), equals = step.find('='), close = step.find(']');
    const bool any = open != std::string::npos || equals != std::string::npos || close != std::string::npos;
    // A step using any of [ = ] must hold all three in that order, as in Section[Name=Main];
    // anything else is a syntax error.
    if (any && !(open != std::string::npos && equals != std::string::npos && close != std::string::npos &&
                 open < equals && equals < close))
      throw Exception(kPathSyntaxError);
    if (!any) {
      // A bare element name: its first child element of that name.
      pugi::xml_node next;
      // Only element children count. When case is ignored, the prefix of the child's name is
      // ignored too.
      for (pugi::xml_node child = node.first_child(); child && !next; child = child.next_sibling())
        if (child.type() == pugi::node_element &&
            (CaseSensitive ? step == child.name() : SameText(LocalName(child.name()), step)))
          next = child;
      node = next;
    } else {
      const std::string element = step.substr(0, open);
      const std::string attribute = WithoutDoubleQuotes(step.substr(open + 1, equals - open - 1));
      const std::string value = WithoutDoubleQuotes(step.substr(equals + 1, close - equals - 1));
      node = FindChild(node, element, attribute, value, CaseSensitive);
    }
    // Any step that finds nothing ends the walk with a null node.
    if (!node) return {};
  }
  return node;
}

pugi::xml_node TXmlINIFile::CreateNode(pugi::xml_node ParentNode, const std::string& NodeName) {
  if (!ParentNode) throw EIniFileException("Create node : Parent node not assigned");
  // The name is checked first, so pugixml is never asked to write a tag that would make the saved
  // file unparsable.
  if (!IsXmlName(NodeName)) throw EIniFileException("Create node : " + Quoted(NodeName) + " is no element name");
  pugi::xml_node node = ParentNode.append_child(NodeName.c_str());
  // pugixml returns a null node when the parent cannot hold an element child.
  if (!node) throw EIniFileException("Create node : cannot add " + Quoted(NodeName));
  return node;
}

void TXmlINIFile::SetNodeAttribute(pugi::xml_node ANode, const std::string& AttributeName,
                                   const std::string& AttributeValue) {
  if (!ANode) throw EIniFileException("SetNodeAttribute:  Node does not exists.");
  if (!IsXmlName(AttributeName))
    throw EIniFileException("SetNodeAttribute: " + Quoted(AttributeName) + " is no attribute name");
  // This lookup matches case exactly, unlike SetValueLocked, so an attribute spelled with other
  // case gets a second attribute beside it.
  pugi::xml_attribute attribute = ANode.attribute(AttributeName.c_str());
  if (!attribute) attribute = ANode.append_attribute(AttributeName.c_str());
  if (!attribute) throw EIniFileException("SetNodeAttribute: Document does not exists.");
  attribute.set_value(AttributeValue.c_str());
}

std::string TXmlINIFile::GetNodeAttribute(pugi::xml_node ANode, const std::string& AttributeName,
                                          const std::string& DefaultValue, bool CaseSensitive) {
  if (!ANode) throw EIniFileException("GetNodeAttribute:  Node does not exists.");
  if (CaseSensitive) {
    const pugi::xml_attribute attribute = ANode.attribute(AttributeName.c_str());
    return attribute ? std::string(attribute.value()) : DefaultValue;
  }
  for (pugi::xml_attribute a = ANode.first_attribute(); a; a = a.next_attribute())
    if (SameText(LocalName(a.name()), AttributeName)) return a.value();
  return DefaultValue;
}

}  // namespace korva
