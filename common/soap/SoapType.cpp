/*
 * Defines the scalar type singletons and the text form of scalar values. It formats integers and
 * doubles, parses them back with range checks, and counts text length in characters. The parsers
 * trim blanks and accept a leading '+'. They report any failure as ESoapValueError through
 * InvalidValue, which quotes at most 64 bytes of the untrimmed text.
 */
#include "common/soap/SoapType.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/TextUtils.h"

namespace korva {

namespace {

std::string_view Trimmed(std::string_view text) {
  // Only space, tab, CR and LF count as blanks, trimmed at both ends.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

[[noreturn]] void InvalidValue(std::string_view Text, const std::string& Name) {
  constexpr size_t shown = 64;  // a hostile value is not copied whole into faults and logs
  std::string text(Text.substr(0, shown));
  if (Text.size() > shown) text += "...";
  throw ESoapValueError("Invalid value \"" + text + "\" for " + Name);
}

}  // namespace

// Exact name first, then ignoring case; among members with the same name, the first in Members
// wins.
const TSoapValue* TSoapValue::Find(std::string_view Name) const {
  for (const auto& [name, value] : Members)
    if (name == Name) return &value;
  for (const auto& [name, value] : Members)
    if (SameText(name, Name)) return &value;
  return nullptr;
}

// Each type is built on the first call, once even with concurrent callers, and lives for the rest
// of the program, so operations can keep pointers to it.
const TSoapType& TSoapType::String() {
  static const TSoapType type = Scalar("string");
  return type;
}
const TSoapType& TSoapType::Int() {
  static const TSoapType type = Scalar("int");
  return type;
}
const TSoapType& TSoapType::UnsignedInt() {
  static const TSoapType type = Scalar("unsignedInt");
  return type;
}
const TSoapType& TSoapType::UnsignedShort() {
  static const TSoapType type = Scalar("unsignedShort");
  return type;
}
const TSoapType& TSoapType::Double() {
  static const TSoapType type = Scalar("double");
  return type;
}

std::string FormatSoapScalar(int64_t Value) { return std::to_string(Value); }

std::string FormatSoapScalar(double Value) {
  // NaN and the infinities use the XML Schema spellings. to_chars without a format gives the
  // shortest text that reads back to the same double, so 0.1 gives "0.1".
  if (std::isnan(Value)) return "NaN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

int64_t ParseSoapInteger(const std::string& Text, int64_t Min, int64_t Max, const std::string& Name) {
  std::string_view text = Trimmed(Text);
  // from_chars does not accept a leading '+', so one is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Fails on empty text, on a number beyond int64, on trailing characters, or on a value outside
  // Min..Max. With Min 0 and Max 65535, " 70000 " trims to 70000 and fails, while "+12" gives 12.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || value < Min ||
      value > Max)
    InvalidValue(Text, Name);
  return value;
}

void CheckSoapTextLength(const std::string& Text, size_t MaxLength, const std::string& Name) {
  size_t characters = 0;
  for (const char c : Text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters > MaxLength)
    throw ESoapValueError("Value of '" + Name + "' is longer than " + std::to_string(MaxLength) + " characters");
}

double ParseSoapDouble(const std::string& Text, const std::string& Name) {
  std::string_view text = Trimmed(Text);
  // The special spellings match only exactly after trimming. Lower-case "inf" or "nan" reach
  // from_chars, which reads them, and the check below rejects the result.
  if (text == "INF" || text == "+INF") return std::numeric_limits<double>::infinity();
  if (text == "-INF") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range text such as "1e400" fails through the error code; finite values are the only
  // ones returned from this path.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || std::isnan(value) ||
      std::isinf(value))
    InvalidValue(Text, Name);
  return value;
}

}  // namespace korva
