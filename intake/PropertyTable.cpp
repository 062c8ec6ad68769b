/*
 * Converts between the alternatives of TVariant, and reads and writes properties of a published
 * object by name. Each object's PropertyTable holds TPropertyInfo entries whose Get and Set
 * callables do the actual access. GetPropValue and SetPropValue look an entry up and throw when it
 * is missing or lacks the needed callable; GetPropValue can also render booleans and enumerations
 * as text. The numeric conversions pass through VarToFloat and throw "Could not convert" when text
 * does not parse or a number does not fit.
 */
#include "intake/PropertyTable.h"

#include <cmath>
#include <limits>

#include "common/TextUtils.h"
#include "intake/NumberText.h"

namespace korva {

namespace {

const char* VarTypeName(const TVariant& Value) {
  // The index of the held alternative picks the name, so this array follows the order of
  // TVariant's alternatives.
  static const char* const names[] = {"Empty", "String", "Integer", "Boolean", "Double", "Date"};
  return names[Value.index()];
}

[[noreturn]] void CannotConvert(const TVariant& Value, const char* Target) {
  throw Exception(std::string("Could not convert variant of type (") + VarTypeName(Value) +
                  ") into type (" + Target + ")");
}

const TPropertyInfo& FindOrThrow(const TPublishedObject& Object, std::string_view Name) {
  const TPropertyInfo* info = Object.PropertyTable().Find(Name);
  if (!info) throw Exception("Property " + std::string(Name) + " does not exist");
  return *info;
}

}  // namespace

std::string VarToStr(const TVariant& Value) {
  struct {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    // Booleans become "True" and "False", the same words VarToBool accepts back.
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(double v) const { return FloatToText(v); }
    std::string operator()(TVarDateTime v) const {
      return FormatDateTime("yyyy-mm-dd hh:nn:ss", v.Value);
    }
  } visitor;
  return std::visit(visitor, Value);
}

int32_t VarToInt(const TVariant& Value) {
  if (std::holds_alternative<std::monostate>(Value)) return 0;
  if (const auto* v = std::get_if<int32_t>(&Value)) return *v;
  if (const auto* v = std::get_if<bool>(&Value)) return *v ? 1 : 0;
  if (const auto* v = std::get_if<std::string>(&Value)) {
    int parsed = 0;
    if (!TryStrToInt(*v, parsed)) CannotConvert(Value, "Integer");
    return parsed;
  }
  // Only doubles and dates reach here. nearbyint under the default rounding mode sends halves to
  // the even neighbour: 2.5 gives 2, 3.5 gives 4.
  const double number = VarToFloat(Value);
  // Banker's rounding, as variant conversions round.
  const double rounded = std::nearbyint(number);
  // The range test is negated so that NaN, which fails both comparisons, is refused along with
  // values such as 3e9.
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max()))
    CannotConvert(Value, "Integer");
  return static_cast<int32_t>(rounded);
}

double VarToFloat(const TVariant& Value) {
  if (std::holds_alternative<std::monostate>(Value)) return 0;
  if (const auto* v = std::get_if<double>(&Value)) return *v;
  // A date converts to its stored serial value.
  if (const auto* v = std::get_if<TVarDateTime>(&Value)) return v->Value;
  if (const auto* v = std::get_if<int32_t>(&Value)) return *v;
  if (const auto* v = std::get_if<bool>(&Value)) return *v ? 1 : 0;
  // Every other alternative was handled above, so the value holds a string here.
  double parsed = 0;
  if (!TryTextToFloat(std::get<std::string>(Value), kDefaultDecimalSeparator, parsed))
    CannotConvert(Value, "Double");
  return parsed;
}

bool VarToBool(const TVariant& Value) {
  if (std::holds_alternative<std::monostate>(Value)) return false;
  if (const auto* v = std::get_if<bool>(&Value)) return *v;
  if (const auto* v = std::get_if<std::string>(&Value)) {
    // The two words are tried before numeric text. "0" gives false, "2.5" gives true, and text
    // that is neither a word nor a number throws.
    if (SameText(*v, "True")) return true;
    if (SameText(*v, "False")) return false;
    double number = 0;
    if (!TryTextToFloat(*v, kDefaultDecimalSeparator, number)) CannotConvert(Value, "Boolean");
    return number != 0;
  }
  // Integers, doubles and dates are true when nonzero.
  return VarToFloat(Value) != 0;
}

TDateTime VarToDateTime(const TVariant& Value) {
  // A boolean cannot become a date, even though VarToFloat would accept it.
  if (std::holds_alternative<bool>(Value)) CannotConvert(Value, "Date");
  // A string is read as a serial number with the default decimal separator, not as formatted date
  // text.
  if (std::holds_alternative<std::string>(Value)) {
    double parsed = 0;
    if (!TryTextToFloat(std::get<std::string>(Value), kDefaultDecimalSeparator, parsed))
      CannotConvert(Value, "Date");
    return parsed;
  }
  return VarToFloat(Value);
}

TPropertyTable::TPropertyTable(std::vector<TPropertyInfo> Properties)
    : FProperties(std::move(Properties)) {}

const TPropertyInfo* TPropertyTable::Find(std::string_view Name) const {
  // Linear search; with duplicate names the first entry wins.
  for (const TPropertyInfo& info : FProperties)
    if (SameText(info.Name, Name)) return &info;
  return nullptr;
}

bool IsPublishedProp(const TPublishedObject& Object, std::string_view Name) {
  return Object.PropertyTable().Find(Name) != nullptr;
}

TVariant GetPropValue(const TPublishedObject& Object, std::string_view Name, bool PreferStrings) {
  const TPropertyInfo& info = FindOrThrow(Object, Name);
  if (!info.Get) throw Exception("Invalid property type: " + std::string(info.Name));
  TVariant value = info.Get(Object);
  if (!PreferStrings) return value;
  // With PreferStrings, a boolean becomes "True" or "False" and an in-range enumeration ordinal
  // becomes its name. An ordinal outside EnumNames, and every other kind, is returned unchanged.
  if (info.Kind == TPropertyKind::pkBoolean) return VarToStr(value);
  if (info.Kind == TPropertyKind::pkEnumeration) {
    // The enumeration getter is expected to yield an int32_t here.
    const int32_t ordinal = std::get<int32_t>(value);
    if (ordinal >= 0 && static_cast<size_t>(ordinal) < info.EnumNames.size())
      return std::string(info.EnumNames[ordinal]);
  }
  return value;
}

void SetPropValue(TPublishedObject& Object, std::string_view Name, const TVariant& Value) {
  const TPropertyInfo& info = FindOrThrow(Object, Name);
  if (!info.Set) throw Exception("Invalid property type: " + std::string(info.Name));
  info.Set(Object, Value);
}

namespace property_detail {

int32_t EnumOrdinal(const TVariant& Value, std::span<const std::string_view> Names,
                    std::string_view Property) {
  // Names are matched before numbers. With Names {"Off","On"}, "On" gives 1. "1" matches no name,
  // parses to 1 and recurses as an integer for the range check, while "5" throws as out of range.
  if (const auto* name = std::get_if<std::string>(&Value)) {
    for (size_t i = 0; i < Names.size(); ++i)
      if (SameText(Names[i], *name)) return static_cast<int32_t>(i);
    int ordinal = 0;
    if (!TryStrToInt(*name, ordinal))
      throw Exception("Invalid enumeration name '" + *name + "' for property " +
                      std::string(Property));
    return EnumOrdinal(TVariant(static_cast<int32_t>(ordinal)), Names, Property);
  }
  // Other kinds go through VarToInt: true gives 1 and 1.5 rounds to 2, and the result must still
  // fall within Names.
  const int32_t ordinal = VarToInt(Value);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= Names.size())
    throw Exception("Value " + std::to_string(ordinal) + " out of range for property " +
                    std::string(Property));
  return ordinal;
}

}  // namespace property_detail

}  // namespace korva
