/*
 * Implements map rows, their converters and the functions that apply rows to published objects. A
 * row pairs an attribute name with a property name and two converter pointers, and the factory
 * functions choose the pair. On import, the property is looked up in the target's table and the
 * attribute is found ignoring case. Its text is then converted by ToInternalValue and stored
 * through the property's setter. On export, GetValue reads the property and converts it with
 * ToExternalValue, while constant rows return their stored text.
 */
#include "intake/MapAttribute.h"

#include "common/TextUtils.h"
#include "common/platform/CodePage.h"
#include "intake/NumberText.h"

namespace korva {

namespace {

// The text of the first attribute named Name ignoring case, as ReadXmlAttribute reads
// it with an empty default; without making a string per attribute it passes.
const char* AttributeText(const pugi::xml_node& Node, std::string_view Name) {
  // Text, comment and other non-element nodes have no attributes, so they read as empty.
  if (Node.type() != pugi::node_element) return "";
  for (pugi::xml_attribute attribute = Node.first_attribute(); attribute;
       attribute = attribute.next_attribute())
    if (SameUnicodeText(attribute.name(), Name)) return attribute.value();
  return "";
}

// Stores the row's attribute into the property; empty text leaves it unchanged.
void ApplyRow(TPublishedObject& Target, const TPropertyInfo& Property,
              const pugi::xml_node& Node, const TMapAttribute& Map) {
  const char* text = AttributeText(Node, Map.ExternalName);
  // Missing or empty text returns before conversion, so a reader that would throw on "" is never
  // called with it.
  if (*text == '\0') return;
  // A property that is in the table but has no setter cannot be filled; the error names it.
  if (!Property.Set) throw Exception("Invalid property type: " + std::string(Property.Name));
  Property.Set(Target, Map.ToInternalValue(text));
}

}  // namespace

TMapSeparators::TMapSeparators()
    : FDecimalSeparator(kDefaultDecimalSeparator), FThousandSeparator(kDefaultThousandSeparator) {}

TMapAttribute::TMapAttribute(std::string aExtName, std::string aIntName)
    : TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadText, &WriteText) {}

TMapAttribute::TMapAttribute(std::string aExtName, std::string aIntName,
                             TInValueConvert aToInternal, TOutValueConvet aToExternal)
    : ExternalName(std::move(aExtName)),
      InternalName(std::move(aIntName)),
      ToInternalValue(aToInternal),
      ToExternalValue(aToExternal) {}

TMapAttribute TMapAttribute::NewStrAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName));
}

TMapAttribute TMapAttribute::NewIntAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadInteger, &WriteInteger);
}

TMapAttribute TMapAttribute::NewFloatAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNumber, &WriteNumber);
}

TMapAttribute TMapAttribute::NewBoolAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadBoolean, &WriteBoolean);
}

TMapAttribute TMapAttribute::NewValueToIntAttribute(std::string aExtName,
                                                    std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadHundredths,
                       &WriteHundredths);
}

TMapAttribute TMapAttribute::NewConstAttribute(std::string aExtName, std::string aValue) {
  // The constant text is kept in InternalName, and GetValue returns it as it is.
  TMapAttribute row(std::move(aExtName), std::move(aValue));
  row.ConstAttribute = true;
  return row;
}

std::string TMapAttribute::GetValue(const TPublishedObject& aOrder) const {
  if (ConstAttribute) return InternalName;
  return ToExternalValue(GetPropValue(aOrder, InternalName, true));
}

TVariant ReadText(const std::string& aValue) { return aValue; }

std::string WriteText(const TVariant& aValue) { return VarToStr(aValue); }

TVariant ReadInteger(const std::string& aValue) {
  int value = 0;
  // Text that TryStrToInt rejects raises an error quoting it, instead of defaulting to 0.
  if (!TryStrToInt(aValue, value))
    throw Exception("'" + aValue + "' is not a valid integer value");
  return static_cast<int32_t>(value);
}

std::string WriteInteger(const TVariant& aValue) { return std::to_string(VarToInt(aValue)); }

TVariant ReadNumber(const std::string& aValue) {
  // Always uses the default decimal separator, never the separators held by a TMapSeparators
  // object.
  return TextToFloat(aValue, kDefaultDecimalSeparator);
}

std::string WriteNumber(const TVariant& aValue) {
  return FormatFixed2(VarToFloat(aValue), kDefaultDecimalSeparator);
}

TVariant ReadBoolean(const std::string& aValue) {
  double number = 0;
  // Numeric text is tried first: "0" gives false and "2.5" gives true; only text that is not a
  // number is compared with "True".
  if (TryTextToFloat(aValue, kDefaultDecimalSeparator, number)) return number != 0;
  return SameText(aValue, "True");
}

std::string WriteBoolean(const TVariant& aValue) { return VarToBool(aValue) ? "True" : "False"; }

TVariant ReadHundredths(const std::string& aValue) {
  // Divides as a float: "125" gives 1.25 and "-5" gives -0.05.
  return TextToFloat(aValue, kDefaultDecimalSeparator) / 100;
}

std::string WriteHundredths(const TVariant& aValue) {
  return std::to_string(RoundToHundredths(VarToFloat(aValue)));
}

void SetMappingValue(TPublishedObject& Target, const pugi::xml_node& Node,
                     const TMapAttribute& Map) {
  // Constant rows have no property to fill, so imports skip them.
  if (Map.ConstAttribute) return;
  const TPropertyInfo* property = Target.PropertyTable().Find(Map.InternalName);
  // An unknown property is skipped silently here, whereas ApplyAttributeMap stops at one.
  if (!property) return;
  ApplyRow(Target, *property, Node, Map);
}

void ApplyAttributeMap(TPublishedObject& Target, const pugi::xml_node& Node,
                       const TAttributeMap& Maps) {
  for (const TMapAttribute& map : Maps) {
    const TPropertyInfo* property = Target.PropertyTable().Find(map.InternalName);
    // The lookup comes before the constant check, so a constant row whose text is not a property
    // name also ends the walk.
    if (!property) return;
    if (!map.ConstAttribute) ApplyRow(Target, *property, Node, map);
  }
}

std::string UnescapeQuotes(std::string Text) {
  static constexpr std::string_view kEscaped = "&quot;";
  size_t pos = 0;
  while ((pos = Text.find(kEscaped, pos)) != std::string::npos) {
    // Each match shrinks to one character and the search resumes just after it: "&quot;&quot;"
    // gives two quotes.
    Text.replace(pos, kEscaped.size(), 1, '"');
    ++pos;
  }
  return Text;
}

}  // namespace korva
