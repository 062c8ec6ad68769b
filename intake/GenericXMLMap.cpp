/*
 * Builds the generic format's one attribute map and its converters: header rows onto TOrder and
 * line rows onto TOrderLine, with amounts in hundredths and moments as fourteen-digit text.
 * GenericXMLMap builds the instance on its first call and returns it from then on. Importers walk
 * each row list in order, so when two rows feed one property, the later row with a present
 * attribute decides the value.
 */
#include "intake/GenericXMLMap.h"

#include "common/DateTime.h"
#include "intake/NumberText.h"

namespace korva {

namespace {

using M = TMapAttribute;
using G = TGenericXMLMap;

// The digits at [Position, Position + Length) of Text as a number; false when Text is
// shorter or they are not all digits.
bool DigitsAt(const std::string& Text, size_t Position, size_t Length, int& Value) {
  // The length is checked before any character is read, so a 12-character text fails at the
  // seconds field.
  if (Text.size() < Position + Length) return false;
  Value = 0;
  for (size_t i = Position; i < Position + Length; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    // Accumulates left to right: "0730" at position 0 with length 4 gives 730.
    Value = Value * 10 + (Text[i] - '0');
  }
  return true;
}

}  // namespace

// Item rows run in this order, so when a line carries both Price and TotalValue, TotalValue is
// applied last and decides TotalPrice.
TGenericXMLMap::TGenericXMLMap()
    : HeaderMap{
          M::NewStrAttribute("ReceiptNumber", "OrderNumber"),
          G::NewFloatAttribute("Price", "TotalValue"),
          M::NewStrAttribute("OrderState", "OrderState"),
          G::NewDateTimeAttribute("OrderStartDate", "OrderStartTime"),
          G::NewDateTimeAttribute("OrderTotalDate", "OrderTotalTime"),
          G::NewDateTimeAttribute("OrderPaidDate", "OrderPaidTime"),
          M::NewStrAttribute("WorkstationID", "WorkStation"),
          G::NewDateTimeAttribute("OrderCurrentDate", "BusinessDate"),
          M::NewStrAttribute("PODType", "DeviceType"),
          G::NewFloatAttribute("Tax", "TotalTax"),
          G::NewFloatAttribute("PriceWithoutTax", "TotalWithoutTax"),
      },
      ItemMap{
          M::NewStrAttribute("Code", "ItemCode"),
          M::NewIntAttribute("Qty", "Quantity"),
          G::NewFloatAttribute("UnitPrice", "UnitPrice"),
          G::NewFloatAttribute("Price", "TotalPrice"),
          G::NewFloatAttribute("TotalValue", "TotalPrice"),
          M::NewStrAttribute("LongName", "Name"),
          M::NewStrAttribute("ShortName", "ShortName"),
          M::NewStrAttribute("Category", "OfType"),
          M::NewIntAttribute("VoidedQty", "VoidedQuantity"),
          M::NewStrAttribute("PromoRef", "PromoRef"),
          M::NewStrAttribute("code", "ItemCode"),
          M::NewIntAttribute("qty", "Quantity"),
      } {}

// Reads hundredths like TMapAttribute::NewValueToIntAttribute but writes through
// WriteTruncHundredths, which truncates instead of rounding.
TMapAttribute TGenericXMLMap::NewFloatAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadHundredths,
                       &WriteTruncHundredths);
}

TMapAttribute TGenericXMLMap::NewDateTimeAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadGenericDateTime,
                       &WriteGenericDateTime);
}

const TGenericXMLMap& GenericXMLMap() {
  // A function-local static is built once, on the first call, with its initialisation guarded by
  // the language, and lives for the rest of the process.
  static const TGenericXMLMap map;
  return map;
}

TVariant ReadGenericDateTime(const std::string& aValue) {
  int year, month, day, hour, minute, second;
  TDateTime date = 0, time = 0;
  // Fields sit at fixed positions: year 0-3, month 4-5, day 6-7, hour 8-9, minute 10-11, second
  // 12-13. Characters after the fourteenth are ignored. A non-digit field or an impossible date or
  // time gives 0, never an error.
  if (!DigitsAt(aValue, 0, 4, year) || !DigitsAt(aValue, 4, 2, month) ||
      !DigitsAt(aValue, 6, 2, day) || !DigitsAt(aValue, 8, 2, hour) ||
      !DigitsAt(aValue, 10, 2, minute) || !DigitsAt(aValue, 12, 2, second) ||
      !TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time))
    return TVarDateTime{0};
  // Days before 1899-12-30 count the time of day away from zero, as TDateTime does.
  return TVarDateTime{date < 0 ? date - time : date + time};
}

std::string WriteGenericDateTime(const TVariant& aValue) {
  // Uses the layout ReadGenericDateTime parses, where nn is minutes, so a written moment reads
  // back to the second.
  return FormatDateTime("yyyymmddhhnnss", VarToDateTime(aValue));
}

std::string WriteTruncHundredths(const TVariant& aValue) {
  // Scales to hundredths, truncates toward zero and prints the integer: 2.999 gives "299".
  return std::to_string(TruncToHundredths(VarToFloat(aValue)));
}

}  // namespace korva
