// Attribute maps: every XML order format is described as tables of rows, each saying
// that the XML attribute of this name carries that published property of the order
// model, converted this way. Importers walk a table to fill a TOrder, TOrderLine or
// TTenderLine from an element's attributes; writers walk the same table to produce the
// attributes.
//
// A map is a plain vector of rows, owned by the format's map object, built once and
// afterwards only read, so any number of threads may use one. Converters are plain
// functions; the NP6 ones read the process-wide NP6 separators (NewPos6Map.h).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "intake/PropertyTable.h"

namespace korva {

// Attribute text to property value; throws korva::Exception on text it cannot read.
using TInValueConvert = TVariant (*)(const std::string& aValue);
// Property value to attribute text.
using TOutValueConvet = std::string (*)(const TVariant& aValue);

class TMapAttribute {
 public:
  // A text row.
  TMapAttribute(std::string aExtName, std::string aIntName);
  TMapAttribute(std::string aExtName, std::string aIntName, TInValueConvert aToInternal,
                TOutValueConvet aToExternal);

  static TMapAttribute NewStrAttribute(std::string aExtName, std::string aIntName);
  static TMapAttribute NewIntAttribute(std::string aExtName, std::string aIntName);
  static TMapAttribute NewFloatAttribute(std::string aExtName, std::string aIntName);
  static TMapAttribute NewBoolAttribute(std::string aExtName, std::string aIntName);
  // Amounts written in hundredths ("125" for 1.25).
  static TMapAttribute NewValueToIntAttribute(std::string aExtName, std::string aIntName);
  // A constant: writers emit aValue as the attribute's value; readers skip the row.
  static TMapAttribute NewConstAttribute(std::string aExtName, std::string aValue);

  // The attribute text of this row for an object: the constant itself, or the property
  // (enumerations and Booleans by value name) through ToExternalValue. Throws for a
  // property the object does not publish and for converter failures.
  std::string GetValue(const TPublishedObject& aOrder) const;

  std::string ExternalName;
  // A published property of the target class; for a constant row the constant text.
  std::string InternalName;
  bool ConstAttribute = false;
  TInValueConvert ToInternalValue;
  TOutValueConvet ToExternalValue;
};

using TAttributeMap = std::vector<TMapAttribute>;

// The decimal and thousand separators of a format's numbers, held by its map object and
// so process-wide for the deliverable: setting them through one importer changes them
// for every import of that format from then on. Atomics: any thread reads and writes
// them. Only the decimal separator takes part in reading and writing numbers; the
// thousand separator is kept for the importers that set it.
class TMapSeparators {
 public:
  char DecimalSeparator() const { return FDecimalSeparator.load(std::memory_order_relaxed); }
  void SetDecimalSeparator(char Value) { FDecimalSeparator.store(Value, std::memory_order_relaxed); }
  char ThousandSeparator() const { return FThousandSeparator.load(std::memory_order_relaxed); }
  void SetThousandSeparator(char Value) {
    FThousandSeparator.store(Value, std::memory_order_relaxed);
  }

 protected:
  TMapSeparators();

 private:
  std::atomic<char> FDecimalSeparator;
  std::atomic<char> FThousandSeparator;
};

// Value converters. Readers throw korva::Exception with a conversion message on text
// they cannot read, except text and Boolean, which never throw.
TVariant ReadText(const std::string& aValue);
std::string WriteText(const TVariant& aValue);
// Decimal integer.
TVariant ReadInteger(const std::string& aValue);
std::string WriteInteger(const TVariant& aValue);
// Floating point with the process's decimal point; written with two decimals.
TVariant ReadNumber(const std::string& aValue);
std::string WriteNumber(const TVariant& aValue);
// A number gives True when not 0; else "True"/"False" ignoring case; else False.
TVariant ReadBoolean(const std::string& aValue);
std::string WriteBoolean(const TVariant& aValue);
// Hundredths: "125" reads as 1.25; 1.15 writes as "115", 0.125 as "12" (rounded half to
// even on the decimal value, see RoundToHundredths).
TVariant ReadHundredths(const std::string& aValue);
std::string WriteHundredths(const TVariant& aValue);

// Applies one row to one object, as an import reads it: a row whose InternalName is not
// a property of Target, an attribute that is missing or empty, or a Node that is not an
// element, leave Target unchanged; otherwise the converted text is stored. Attribute
// names match without regard to case. Conversion failures propagate.
void SetMappingValue(TPublishedObject& Target, const pugi::xml_node& Node,
                     const TMapAttribute& Map);
// Applies the rows in order; the first row whose InternalName is not a property of
// Target ends the walk (the rows after it stay unapplied).
void ApplyAttributeMap(TPublishedObject& Target, const pugi::xml_node& Node,
                       const TAttributeMap& Maps);
// Text with every "&quot;" replaced by a double quote.
std::string UnescapeQuotes(std::string Text);

}  // namespace korva
