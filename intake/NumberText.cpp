/*
 * Converts between doubles and the decimal texts of amounts. Each formatter starts from Decompose,
 * the shortest round-trip fixed-notation text of the value from std::to_chars, and rounds on those
 * digits as characters, so the decimals the text shows decide and not the binary value beneath
 * them. Parsing rewrites the text into the form std::from_chars takes before converting it.
 */
#include "intake/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/Object.h"

namespace korva {

namespace {

// The shortest decimal text of |Value|, split at the decimal point.
struct TDecimalText {
  bool Negative = false;
  std::string Integer;   // at least one digit
  std::string Fraction;  // possibly empty
};

// NaN and infinities throw before any text is made. The sign comes from signbit, so -0.0 counts as
// negative, and the digits are those of the magnitude. A text without a point keeps everything in
// Integer and leaves Fraction empty.
TDecimalText Decompose(double Value) {
  if (!std::isfinite(Value)) throw Exception("Invalid floating point operation");
  TDecimalText text;
  text.Negative = std::signbit(Value);
  // A shortest round-trip text has at most 17 significant digits plus the zeros that
  // place them: at most 309 integer digits, or "0." and 324 fraction digits.
  char fixed[400];
  const auto [end, ec] = std::to_chars(fixed, fixed + sizeof fixed, std::fabs(Value),
                                       std::chars_format::fixed);
  if (ec != std::errc()) throw Exception("Invalid floating point operation");
  const std::string_view all(fixed, static_cast<size_t>(end - fixed));
  const size_t point = all.find('.');
  text.Integer = std::string(all.substr(0, point));
  if (point != std::string_view::npos) text.Fraction = std::string(all.substr(point + 1));
  return text;
}

bool AllZeros(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TryTextToFloat(std::string_view Text, char DecimalSeparator, double& Value) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);

  // The text is rebuilt for std::from_chars. A leading '+' is dropped because from_chars refuses
  // it, and the first DecimalSeparator becomes '.'. A second separator ends the mantissa, so
  // "1.2.3" later fails the end-of-text check.
  std::string normal;
  normal.reserve(Text.size());
  size_t i = 0;
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) {
    if (Text[i] == '-') normal += '-';
    ++i;
  }
  bool mantissaDigit = false;
  bool seenPoint = false;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    if (IsDigit(c)) {
      mantissaDigit = true;
      normal += c;
    } else if (c == DecimalSeparator && !seenPoint) {
      seenPoint = true;
      normal += '.';
    } else {
      break;
    }
  }
  // A sign or a separator alone, such as "-" or ".", has no digit and is refused.
  if (!mantissaDigit) return false;
  if (i < Text.size() && (Text[i] == 'e' || Text[i] == 'E')) {
    normal += 'e';
    ++i;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) normal += Text[i++];
    bool exponentDigit = false;
    for (; i < Text.size() && IsDigit(Text[i]); ++i) {
      exponentDigit = true;
      normal += Text[i];
    }
    if (!exponentDigit) return false;
  }
  if (i != Text.size()) return false;

  double parsed = 0;
  const char* first = normal.data();
  const char* last = first + normal.size();
  const auto [ptr, ec] = std::from_chars(first, last, parsed);
  // A value beyond the double range makes from_chars report an error, so it is refused instead of
  // being read as infinity.
  if (ec != std::errc() || ptr != last) return false;
  Value = parsed;
  return true;
}

double TextToFloat(std::string_view Text, char DecimalSeparator) {
  double value = 0;
  if (!TryTextToFloat(Text, DecimalSeparator, value))
    throw Exception("'" + std::string(Text) + "' is not a valid floating point value");
  return value;
}

std::string FloatToText(double Value) {
  const TDecimalText text = Decompose(Value);
  std::string result = text.Negative && !(AllZeros(text.Integer) && AllZeros(text.Fraction))
                           ? "-" : "";
  result += text.Integer;
  if (!text.Fraction.empty()) result += "." + text.Fraction;
  return result;
}

std::string FormatFixed2(double Value, char DecimalSeparator) {
  const TDecimalText text = Decompose(Value);
  std::string fraction = text.Fraction;
  // Padding to three digits gives even a whole number a rounding digit. For 9.995, "999" with
  // rounding digit '5' carries to "000" and then "1000", printed as "10.00"; for 0.125, "012"
  // becomes "013", printed as "0.13".
  if (fraction.size() < 3) fraction.resize(3, '0');
  std::string digits = text.Integer + fraction.substr(0, 2);
  if (fraction[2] >= '5') {
    size_t pos = digits.size();
    while (pos > 0 && digits[pos - 1] == '9') digits[--pos] = '0';
    if (pos == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[pos - 1];
  }
  // Leading zeros are dropped, but three digits always stay (one integer digit and two decimals),
  // so a value below one keeps its "0".
  const size_t firstSignificant = digits.find_first_not_of('0');
  const size_t keepFrom =
      firstSignificant == std::string::npos ? digits.size() - 3
                                            : std::min(firstSignificant, digits.size() - 3);
  digits.erase(0, keepFrom);
  // A negative value that rounds to zero, such as -0.001, prints as "0.00" with no sign.
  std::string result = text.Negative && !AllZeros(digits) ? "-" : "";
  result += digits.substr(0, digits.size() - 2);
  result += DecimalSeparator;
  result += digits.substr(digits.size() - 2);
  return result;
}

namespace {

// Value in hundredths on its decimal text, the digits below one hundredth either dropped
// or rounded half to even.
int64_t ToHundredths(double Value, bool Round) {
  const TDecimalText text = Decompose(Value);
  std::string fraction = text.Fraction.substr(0, 2);
  fraction.resize(2, '0');
  const std::string digits = text.Integer + fraction;
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Only the digits past the hundredths decide. For 0.125 the result is 12 with rest "5", an exact
  // half that stays at the even 12; for 0.375 the odd 37 is raised to 38. The range check comes
  // after this, so an integer part too long for uint64 still throws through ec.
  if (Round && text.Fraction.size() > 2) {
    const std::string_view rest = std::string_view(text.Fraction).substr(2);
    const bool aboveHalf = rest[0] > '5' || (rest[0] == '5' && !AllZeros(rest.substr(1)));
    const bool half = rest[0] == '5' && AllZeros(rest.substr(1));
    if (aboveHalf || (half && magnitude % 2 == 1)) ++magnitude;
  }
  if (ec != std::errc() || magnitude > limit)
    throw Exception("Amount out of range: " + FloatToText(Value));
  const auto result = static_cast<int64_t>(magnitude);
  return text.Negative ? -result : result;
}

}  // namespace

int64_t TruncToHundredths(double Value) { return ToHundredths(Value, false); }

int64_t RoundToHundredths(double Value) { return ToHundredths(Value, true); }

}  // namespace korva
