/*
 * Defines the Micros attribute map: total rows for TOrder and line rows for TOrderLine, with
 * amounts in hundredths. Two flag attributes both feed the line's ItemType. MicrosXMLMap builds
 * the one instance on its first call and returns it from then on.
 */
#include "intake/MicrosXMLMap.h"

#include "intake/Order.h"

namespace korva {

namespace {

using M = TMapAttribute;

TVariant KindWhenSet(const std::string& Flag, TItemType Kind) {
  // Only "1" names a type; any other text, such as "0", gives an empty variant.
  if (Flag != "1") return {};
  // The type is stored by its name in kItemTypeNames, indexed by the enum's value.
  return std::string(kItemTypeNames[static_cast<size_t>(Kind)]);
}

std::string FlagOfKind(const TVariant& Value, TItemType Kind) {
  // Writes "1" only when ItemType names exactly this kind, so a grill line writes IsGrill "1" and
  // IsSideItem "0".
  return VarToStr(Value) == kItemTypeNames[static_cast<size_t>(Kind)] ? "1" : "0";
}

}  // namespace

// The IsSideItem row follows the IsGrill row, so when both flags read "1" the side-item type is
// stored last.
TMicrosXMLMap::TMicrosXMLMap()
    : TotalMap{
          NewFloatAttribute("Amount", "TotalValue"),
          M::NewStrAttribute("Reason", "OrderState"),
      },
      ItemMap{
          M::NewStrAttribute("Code", "ItemCode"),
          M::NewIntAttribute("Qty", "Quantity"),
          NewFloatAttribute("Price", "UnitPrice"),
          M::NewStrAttribute("Name", "Name"),
          M::NewStrAttribute("Type", "OfType"),
          M::NewIntAttribute("Qty", "Quantity"),
          M::NewIntAttribute("Seq", "Position"),
          TMapAttribute("IsGrill", "ItemType", &ReadGrillFlag, &WriteGrillFlag),
          TMapAttribute("IsSideItem", "ItemType", &ReadSideItemFlag, &WriteSideItemFlag),
      } {}

// Micros amounts are hundredths in both directions and are rounded when written, whereas the
// generic map truncates them.
TMapAttribute TMicrosXMLMap::NewFloatAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadHundredths,
                       &WriteHundredths);
}

const TMicrosXMLMap& MicrosXMLMap() {
  static const TMicrosXMLMap map;
  return map;
}

TVariant ReadGrillFlag(const std::string& aValue) { return KindWhenSet(aValue, TItemType::itGrill); }

TVariant ReadSideItemFlag(const std::string& aValue) {
  return KindWhenSet(aValue, TItemType::itModifier);
}

std::string WriteGrillFlag(const TVariant& aValue) { return FlagOfKind(aValue, TItemType::itGrill); }

std::string WriteSideItemFlag(const TVariant& aValue) {
  return FlagOfKind(aValue, TItemType::itModifier);
}

}  // namespace korva
