/*
 * Defines the fixed mapping that turns an order into ELOG attributes. The Transaction template
 * combines constant header attributes with property-backed ones: business date, order times,
 * totals and state strings. Further attribute tables cover the line elements. The converters
 * defined here only write values; reading one back throws. ElogCurrentOrderMap builds the whole
 * map once, and the exporter only reads it afterwards.
 */
#include "plugins/screenfeed/ElogCurrentOrderMap.h"

#include <string_view>
#include <utility>

#include "common/DateTime.h"
#include "common/Object.h"
#include "intake/Order.h"

namespace korva {

namespace {

// Each custom mapping here needs a reader, and ELOG output is only ever written, so this one just
// throws.
TVariant ReadUnused(const std::string&) { throw Exception("ELOG values are not read back"); }

std::string WriteElogDate(const TVariant& aValue) {
  TDateTime value = VarToDateTime(aValue);
  // A zero date falls back to the current date at the moment of writing.
  if (value == 0) value = Date();
  // The format gives a two-digit year, month and day.
  return FormatDateTime("yymmdd", value);
}

std::string WriteElogTime(const TVariant& aValue) {
  const TDateTime value = VarToDateTime(aValue);
  // Unlike the date, a zero time does not fall back to now; it writes zeros.
  if (value == 0) return "000000";
  return FormatDateTime("hhnnss", value);
}

// The property gives the kind's value name ("itMenu").
std::string WriteElogItemType(const TVariant& aValue) {
  // Matching is exact and case-sensitive, and a kind not listed here writes "Unknown".
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"itInfo", "Info"},       {"itItem", "Single"}, {"itGrill", "Component"},
      {"itModifier", "Feature"}, {"itMenu", "Menu"}};
  const std::string name = VarToStr(aValue);
  for (const auto& [kind, text] : kTypes)
    if (name == kind) return std::string(text);
  return "Unknown";
}

TMapAttribute Const(std::string aExtName, std::string aValue) {
  return TMapAttribute::NewConstAttribute(std::move(aExtName), std::move(aValue));
}

}  // namespace

TMapAttribute TElogCurrentOrderMap::NewDateAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadUnused, &WriteElogDate);
}

TMapAttribute TElogCurrentOrderMap::NewTimeAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadUnused, &WriteElogTime);
}

TElogCurrentOrderMap::TElogCurrentOrderMap()
    : HeaderStructure(std::make_unique<TNodeWithMappings>("Transaction")) {
  using M = TMapAttribute;
  // Day reads the order's BusinessDate through WriteElogDate; every other header attribute here is
  // a constant.
  HeaderStructure->AttributesMappings = {
      Const("Ver", "1100"),     Const("SIM", "0100222"), Const("Kiosk", "1"),
      Const("RefInt", "1"),     Const("Lang", "fr"),     Const("Preorder", "0"),
      Const("StoreID", "0000"), Const("BrandId", "1"),   NewDateAttribute("Day", "BusinessDate")};
  HeaderStructure->AddChild("Stat").AttributesMappings = {
      Const("EndStatus", "32"),   Const("POSStatus", "0"), Const("POSDetail", "0"),
      Const("POSTovStatus", "0"), Const("POSTovDetail", "0"), Const("PAYStatus", "0"),
      Const("PAYDetail", "0")};
  HeaderStructure->AddChild("Timing").AttributesMappings = {
      NewTimeAttribute("T_InOut", "OrderStartTime"),
      NewTimeAttribute("T_FirstItem", "OrderSaleTime"),
      NewTimeAttribute("T_EndOrder", "OrderPaidTime")};
  HeaderStructure->AddChild("Service");
  // Paid is always "0"; Tax and SubTotal come from the order's totals.
  HeaderStructure->AddChild("Amounts").AttributesMappings = {
      M::NewValueToIntAttribute("Tax", "TotalTax"),
      M::NewValueToIntAttribute("SubTotal", "TotalValue"), Const("Paid", "0")};
  HeaderStructure->AddChild("ExtraInfo").AttributesMappings = {
      M::NewStrAttribute("OrderState", "OrderState"), M::NewStrAttribute("CrewName", "CrewName"),
      M::NewStrAttribute("CurrentScreenName", "CurrentScreenName")};
  HeaderStructure->AddChild("CVARS");
  HeaderStructure->AddChild("ReceiptText");

  // The Type row's "Menu" text is what AddItemChild checks on the parent to choose MenuElement.
  // RName and OriginalName both read Name.
  DOTElementMap = {
      TMapAttribute("Type", "ItemType", &ReadUnused, &WriteElogItemType),
      M::NewStrAttribute("ID", "ItemCode"),
      M::NewStrAttribute("RName", "Name"),
      M::NewStrAttribute("OriginalName", "Name"),
      M::NewIntAttribute("Qty", "Quantity"),
      M::NewValueToIntAttribute("Price", "UnitPrice"),
      M::NewStrAttribute("ofType", "OfType"),
      M::NewBoolAttribute("Selected", "Selected"),
      Const("Promo", "0")};
  // Three rows here read Quantity, and the exporter replaces each of them with the line's net
  // quantity.
  FeatureMap = {
      M::NewStrAttribute("ID", "ItemCode"),
      M::NewStrAttribute("RName", "Name"),
      Const("FeatureType", "1"),
      M::NewValueToIntAttribute("Price", "UnitPrice"),
      M::NewIntAttribute("Qty", "Quantity"),
      M::NewIntAttribute("Quantity", "Quantity"),
      Const("GroupType", "0"),
      M::NewIntAttribute("DefaultQuantity", "Quantity")};
}

const TElogCurrentOrderMap& ElogCurrentOrderMap() {
  // As a function-local static, the map is built once on first call, and C++ makes that
  // initialisation thread-safe.
  static const TElogCurrentOrderMap map;
  return map;
}

}  // namespace korva
