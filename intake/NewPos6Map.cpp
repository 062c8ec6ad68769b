/*
 * Builds the single process-wide maps of the plain NP6 document and its date, time and number
 * converters; NewPos6ExtendedMap also uses the date and time converters. BuildHeaderMap assembles
 * the header map from three fixed rows, one time row per order step and further text rows. The
 * order, item and tender maps are listed in the constructor. The number converters read this map's
 * decimal separator at each call, and that separator is separate from the extended map's.
 */
#include "intake/NewPos6Map.h"

#include "common/DateTime.h"
#include "common/TextUtils.h"
#include "intake/NumberText.h"

namespace korva {

namespace {

// The field of a fixed-width text at a 0-based position: whatever stands there, shorter
// where the text ends early, read as a decimal integer.
int Field(const std::string& Text, size_t Position, size_t Length) {
  // A position at or past the end gives empty text, which fails the integer test and throws; a
  // field that runs past the end is only shorter, so Field("0930", 2, 4) reads "30".
  const std::string part = Position < Text.size() ? Text.substr(Position, Length) : "";
  int value = 0;
  if (!TryStrToInt(part, value)) throw Exception("'" + part + "' is not a valid integer value");
  return value;
}

using M = TMapAttribute;
using P6 = TNewPos6Map;

TAttributeMap BuildHeaderMap() {
  TAttributeMap map{
      M::NewStrAttribute("OrderSeqNo", "OrderNumber"),
      M::NewStrAttribute("OrderState", "OrderState"),
      P6::NewDateAttribute("BusinessDate", "BusinessDate"),
  };
  // Each step time has the same name in the document and in the order, and is read as "HHmmss".
  for (const char* time :
       {"OrderStartTime", "OrderSaleTime", "OrderStoreTime", "OrderRecallTime",
        "OrderTotalTime", "OrderPaidTime", "OrderDrawerClosedTime", "OrderServedTime",
        "OrderStartUndoTime", "OrderEndUndoTime", "OrderStartHeldTime", "OrderEndHeldTime",
        "OrderInitServeTime", "OrderInitUndoTime", "OrderDualBumpPrepTime",
        "OrderBackFromTotalTime", "OrderPreparedTime", "OrderDeliveredTime",
        "OrderClearOrderTime", "OrderExternalMergeTime", "OrderExternalCashierTime",
        "OrderExternalExpoTime", "OrderCYTStartTime"})
    map.push_back(P6::NewTimeAttribute(time, time));
  // The rows are moved out of a temporary list that lives until the loop ends. "PODType" and
  // "ServiceType" both write DeviceType, and the importers apply rows in list order, so
  // ServiceType's row comes after PODType's.
  for (TMapAttribute& row : TAttributeMap{
           M::NewStrAttribute("OrderStatus", "OrderStatus"),
           M::NewStrAttribute("OrderTaker_Id", "OrderTaker"),
           M::NewStrAttribute("MultiOrder", "MultiOrder"),
           M::NewStrAttribute("SaleType", "SaleType"),
           M::NewStrAttribute("WorkStation_Id", "WorkStation"),
           M::NewStrAttribute("PODType", "DeviceType"),
           M::NewStrAttribute("Queue_Id", "Queue"),
           M::NewStrAttribute("ServiceType", "DeviceType"),
           P6::NewFloatAttribute("TotalPrice", "TotalValue"),
           M::NewStrAttribute("CurrentScreenName", "CurrentScreenName"),
       })
    map.push_back(std::move(row));
  return map;
}

}  // namespace

TNewPos6Map::TNewPos6Map()
    : HeaderMap(BuildHeaderMap()),
      OrderMap{
          NewFloatAttribute("OrderTotalAmount", "TotalValue"),
          NewFloatAttribute("OrderTotalTax", "TotalTax"),
      },
      ItemMap{
          M::NewStrAttribute("Cod", "ItemCode"),
          M::NewIntAttribute("Qty", "Quantity"),
          M::NewIntAttribute("Level", "Level"),
          NewFloatAttribute("Price", "UnitPrice"),
          NewFloatAttribute("TotalPrice", "TotalPrice"),
          M::NewStrAttribute("Name", "Name"),
          M::NewIntAttribute("QtyPromo", "PromoQuantity"),
          M::NewIntAttribute("QtyVoided", "VoidedQuantity"),
          M::NewStrAttribute("Type", "OfType"),
      },
      TenderMap{
          M::NewStrAttribute("Code", "Code"),
          M::NewStrAttribute("Kind", "Kind"),
          M::NewStrAttribute("Category", "Category"),
          M::NewStrAttribute("Description", "Name"),
          NewFloatAttribute("Value", "Value"),
          M::NewIntAttribute("Qty", "Quantity"),
      } {}

TMapAttribute TNewPos6Map::NewDateAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNP6Date, &WriteNP6Date);
}

TMapAttribute TNewPos6Map::NewTimeAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNP6Time, &WriteNP6Time);
}

TMapAttribute TNewPos6Map::NewFloatAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNP6Number,
                       &WriteNP6Number);
}

TNewPos6Map& NewPos6Map() {
  static TNewPos6Map map;
  return map;
}

TVariant ReadNP6Date(const std::string& aValue) {
  // Characters after the eighth are ignored; a text of six characters or fewer throws, because the
  // day field is then empty.
  return TVarDateTime{EncodeDate(Field(aValue, 0, 4), Field(aValue, 4, 2), Field(aValue, 6, 2))};
}

std::string WriteNP6Date(const TVariant& aValue) {
  const TDateTime value = VarToDateTime(aValue);
  // A zero date-time is written as today's date.
  return FormatDateTime("yyyymmdd", value == 0 ? Date() : value);
}

TVariant ReadNP6Time(const std::string& aValue) {
  // "093015" reads as 09:30:15; each two-digit field goes through Field, so a text shorter than
  // five characters throws.
  return TVarDateTime{EncodeTime(Field(aValue, 0, 2), Field(aValue, 2, 2), Field(aValue, 4, 2), 0)};
}

std::string WriteNP6Time(const TVariant& aValue) {
  const TDateTime value = VarToDateTime(aValue);
  return FormatDateTime("hhnnss", value);  // the date part plays no part
}

TVariant ReadNP6Number(const std::string& aValue) {
  // This reads NewPos6Map's separator, so the extended importer's setDecimalSeparator does not
  // reach these rows.
  return TextToFloat(aValue, NewPos6Map().DecimalSeparator());
}

std::string WriteNP6Number(const TVariant& aValue) {
  return FormatFixed2(VarToFloat(aValue), NewPos6Map().DecimalSeparator());
}

}  // namespace korva
