// Published properties of the order model.
//
// Every model class (TOrder and its item classes) describes its published properties in
// one static table, in declaration order: name, kind, typed getter and setter. The
// attribute maps fill objects by property name through it, and the JSON, XML and SQL
// writers walk it to write an object property by property. Names are looked up without
// regard to case.
//
// Tables are built on first use and only read afterwards, so any thread may use them.
// Reading or writing a property is as thread-safe as the object it touches: model
// objects have no locks of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/DateTime.h"
#include "common/Object.h"

namespace korva {

// A date-time inside a TVariant: kept apart from plain doubles so that a writer can
// tell a time stamp from an amount.
struct TVarDateTime {
  TDateTime Value = 0;
  friend bool operator==(const TVarDateTime&, const TVarDateTime&) = default;
};

// The tagged value that the value converters produce and the property setters take:
// empty, text, integer, Boolean, floating point or date-time.
using TVariant = std::variant<std::monostate, std::string, int32_t, bool, double, TVarDateTime>;

// Readings of a tagged value. Each throws korva::Exception when the value has no such
// reading (a text that is not a number read as a number, for example).
std::string VarToStr(const TVariant& Value);
int32_t VarToInt(const TVariant& Value);
double VarToFloat(const TVariant& Value);
bool VarToBool(const TVariant& Value);
TDateTime VarToDateTime(const TVariant& Value);

// The kind of a property. Date-time is not double and enumeration is not Boolean: the
// writers render each kind its own way.
enum class TPropertyKind {
  pkString,
  pkInteger,
  pkDouble,
  pkDateTime,
  pkBoolean,
  pkEnumeration,
  pkObjectList,  // an owning list of model objects; no getter or setter
  pkJson,        // the order's extra information; no getter or setter
};

class TPublishedObject;

struct TPropertyInfo {
  std::string_view Name;
  TPropertyKind Kind;
  // Getters give: pkString a string, pkInteger an int32_t, pkDouble a double,
  // pkDateTime a TVarDateTime, pkBoolean a bool, pkEnumeration the ordinal as int32_t.
  // Null for lists and JSON.
  TVariant (*Get)(const TPublishedObject& Object) = nullptr;
  // Setters convert the value to the property's type (an enumeration takes its ordinal
  // or its value name) and throw korva::Exception when they cannot.
  void (*Set)(TPublishedObject& Object, const TVariant& Value) = nullptr;
  // pkEnumeration: the value names in ordinal order.
  std::span<const std::string_view> EnumNames = {};
};

class TPropertyTable {
 public:
  explicit TPropertyTable(std::vector<TPropertyInfo> Properties);

  // In declaration order.
  const std::vector<TPropertyInfo>& Properties() const { return FProperties; }
  // The property of that name, ignoring case; null when the class has none.
  const TPropertyInfo* Find(std::string_view Name) const;

 private:
  std::vector<TPropertyInfo> FProperties;
};

// Base of the model classes: an object that publishes properties.
class TPublishedObject : public TObject {
 public:
  virtual const TPropertyTable& PropertyTable() const = 0;
};

bool IsPublishedProp(const TPublishedObject& Object, std::string_view Name);
// The value of the named property. With PreferStrings, enumerations and Booleans come
// as their value names ("itItem", "True"). Throws "Property <name> does not exist" for
// an unknown name and "Invalid property type: <name>" for lists and JSON.
TVariant GetPropValue(const TPublishedObject& Object, std::string_view Name,
                      bool PreferStrings = true);
// Stores Value into the named property; same failures as GetPropValue, plus those of
// the conversion.
void SetPropValue(TPublishedObject& Object, std::string_view Name, const TVariant& Value);

// Helpers for the model classes' tables: an entry that reads and writes a field
// directly. Use inside a member function of the class (the field may be private).
namespace property_detail {

template <auto Field>
struct FieldTraits;
template <class C, class T, T C::*Field>
struct FieldTraits<Field> {
  using Class = C;
  using Type = T;
};

int32_t EnumOrdinal(const TVariant& Value, std::span<const std::string_view> Names,
                    std::string_view Property);

}  // namespace property_detail

template <TPropertyKind Kind, auto Field>
TPropertyInfo FieldProperty(std::string_view Name) {
  using C = typename property_detail::FieldTraits<Field>::Class;
  TPropertyInfo info{Name, Kind};
  info.Get = [](const TPublishedObject& Object) -> TVariant {
    const auto& value = static_cast<const C&>(Object).*Field;
    if constexpr (Kind == TPropertyKind::pkDateTime)
      return TVarDateTime{value};
    else
      return value;
  };
  info.Set = [](TPublishedObject& Object, const TVariant& Value) {
    auto& field = static_cast<C&>(Object).*Field;
    if constexpr (Kind == TPropertyKind::pkString)
      field = VarToStr(Value);
    else if constexpr (Kind == TPropertyKind::pkInteger)
      field = VarToInt(Value);
    else if constexpr (Kind == TPropertyKind::pkDouble)
      field = VarToFloat(Value);
    else if constexpr (Kind == TPropertyKind::pkDateTime)
      field = VarToDateTime(Value);
    else if constexpr (Kind == TPropertyKind::pkBoolean)
      field = VarToBool(Value);
    else
      static_assert(Kind == TPropertyKind::pkString, "use a custom entry for this kind");
  };
  return info;
}

// A list or JSON entry: listed for the walkers, read through the class's own accessors.
inline TPropertyInfo StructuredProperty(std::string_view Name, TPropertyKind Kind) {
  return TPropertyInfo{Name, Kind};
}

}  // namespace korva
