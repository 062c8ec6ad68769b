// Decimal texts of amounts as the order formats write and read them. Stateless; any
// thread.
//
// Amounts are doubles, but POS documents carry decimal texts. Formatting works on the
// shortest decimal text that reads back as the same double, so that 1.15 is treated as
// the 1.15 the POS meant and not as the binary value just below it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

// The process's number format: decimal point, comma for thousands.
constexpr char kDefaultDecimalSeparator = '.';
constexpr char kDefaultThousandSeparator = ',';

// Reads a decimal number: optional blanks around it, an optional sign, digits with at
// most one DecimalSeparator, an optional exponent. No digit grouping, no "inf" or "nan".
bool TryTextToFloat(std::string_view Text, char DecimalSeparator, double& Value);
// TryTextToFloat, throwing korva::Exception "'<text>' is not a valid floating point value".
double TextToFloat(std::string_view Text, char DecimalSeparator);

// The shortest text that reads back as Value ("12.5", "0.1", "1E20" style avoided:
// always plain digits). Throws for infinities and NaN.
std::string FloatToText(double Value);

// Value with exactly two decimals, rounded half away from zero on its decimal text
// (0.125 gives "0.13", 2.675 gives "2.68"), at least one integer digit, no grouping.
// Throws for infinities and NaN.
std::string FormatFixed2(double Value, char DecimalSeparator);

// Value in hundredths, truncated towards zero on its decimal text: 1.15 gives 115,
// 0.29 gives 29, 1.239 gives 123. Throws when the result does not fit 64 bits.
int64_t TruncToHundredths(double Value);
// Value in hundredths, rounded half to even on its decimal text: 0.125 gives 12, 0.375
// gives 38, 2.675 gives 268, 1.239 gives 124. Throws when the result does not fit 64 bits.
int64_t RoundToHundredths(double Value);

}  // namespace korva
