/*
 * Builds the single process-wide set of attribute maps for the extended NP6 document, together
 * with the converters those maps use. Each row pairs an attribute name in the document with a
 * property name and a read/write converter pair, and the factory functions here choose that pair.
 * The number converters look up the separators on the singleton at each call, so a separator set
 * later applies to every later read and write.
 */
#include "intake/NewPos6ExtendedMap.h"

#include <cmath>

#include "common/DateTime.h"
#include "common/TextUtils.h"
#include "intake/NewPos6Map.h"
#include "intake/NumberText.h"

namespace korva {

namespace {

using M = TMapAttribute;
using X = TNewPos6ExtendedMap;

struct TStatusFlag {
  int Flag;
  const char* State;
};

// ReadStatusFlag scans this table in order and returns the state of the first entry equal to the
// input; several flags share one state text.
constexpr TStatusFlag kStatusFlags[] = {
    {1, "1"},   {2, "2"},   {4, "2"},    {8, "1"},    {16, "4"},   {32, "1"},   {64, "3"},    {128, "5"},
    {256, "0"}, {512, "7"}, {1024, "6"}, {2048, "8"}, {4096, "9"}, {8192, "21"}, {16384, "0"},
};

}  // namespace

// HeaderMap reads its times as thousandths of a day, whereas OrderMap's "saleTime" and
// "businessDate" go through the NP6 time and date readers shared with NewPos6Map.
TNewPos6ExtendedMap::TNewPos6ExtendedMap()
    : HeaderMap{
          NewMilliTimeAttribute("storeTime", "OrderStoreTime"),
          NewMilliTimeAttribute("totalTime", "OrderTotalTime"),
      },
      OrderMap{
          M::NewStrAttribute("major", "OrderNumber"),
          M::NewStrAttribute("minor", "MultiOrder"),
          NewFloatAttribute("totalAmount", "TotalValue"),
          NewFloatAttribute("totalTax", "TotalTax"),
          NewFloatAttribute("totalDue", "TotalDue"),
          NewTimeAttribute("saleTime", "OrderSaleTime"),
          NewStateAttribute("status", "OrderState"),
          M::NewStrAttribute("saleType", "SaleType"),
          NewDateAttribute("businessDate", "BusinessDate"),
          M::NewStrAttribute("operatorName", "CrewName"),
          M::NewStrAttribute("workstationId", "Workstation"),
      },
      ItemMap{
          M::NewIntAttribute("qtyPromo", "PromoQuantity"),
          M::NewBoolAttribute("currentSelected", "Selected"),
          M::NewIntAttribute("index", "Position"),
          M::NewStrAttribute("Type", "OfType"),
      },
      ProductMap{
          M::NewIntAttribute("qty", "Quantity"),
          M::NewStrAttribute("code", "ItemCode"),
          NewFloatAttribute("unitprice", "UnitPrice"),
          NewFloatAttribute("totalPrice", "TotalPrice"),
          M::NewStrAttribute("name", "Name"),
      },
      ScreenMap{
          M::NewStrAttribute("title", "CurrentScreenName"),
      },
      GrillMap{
          M::NewIntAttribute("qty", "Quantity"),
          M::NewIntAttribute("modQty", "ModifiedQuantity"),
          M::NewStrAttribute("text", "Name"),
          M::NewStrAttribute("code", "ItemCode"),
          NewFloatAttribute("unitprice", "UnitPrice"),
          NewFloatAttribute("totalPrice", "TotalPrice"),
      } {}

TMapAttribute TNewPos6ExtendedMap::NewFloatAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadExtendedNumber,
                       &WriteExtendedNumber);
}

TMapAttribute TNewPos6ExtendedMap::NewDateAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNP6Date, &WriteNP6Date);
}

TMapAttribute TNewPos6ExtendedMap::NewTimeAttribute(std::string aExtName, std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadNP6Time, &WriteNP6Time);
}

TMapAttribute TNewPos6ExtendedMap::NewMilliTimeAttribute(std::string aExtName,
                                                         std::string aIntName) {
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadDayFraction,
                       &WriteDayFraction);
}

TMapAttribute TNewPos6ExtendedMap::NewStateAttribute(std::string aExtName, std::string aIntName) {
  // The state is read from a flag but written back by WriteText, so writing gives the state text,
  // not the flag.
  return TMapAttribute(std::move(aExtName), std::move(aIntName), &ReadStatusFlag, &WriteText);
}

TNewPos6ExtendedMap& NewPos6ExtendedMap() {
  // A function-local static is built on the first call; C++ guarantees that this construction
  // happens once, even when several threads make that first call together.
  static TNewPos6ExtendedMap map;
  return map;
}

TVariant ReadExtendedNumber(const std::string& aValue) {
  // The separator is read at each call, not captured when the row was built.
  return TextToFloat(aValue, NewPos6ExtendedMap().DecimalSeparator());
}

std::string WriteExtendedNumber(const TVariant& aValue) {
  return FormatFixed2(VarToFloat(aValue), NewPos6ExtendedMap().DecimalSeparator());
}

TVariant ReadDayFraction(const std::string& aValue) {
  int value = 0;
  if (!TryStrToInt(aValue, value)) return TVarDateTime{0};
  // Only the value modulo 1000 counts, scaled by 86.4 in integer arithmetic: 52 times 864 is
  // 44928, and dividing by 10 gives 4492 seconds, which is 1 hour, 14 minutes and 52 seconds;
  // "1052" gives the same time.
  const int seconds = (value % 1000) * 864 / 10;  // thousandths of a day, truncated
  return TVarDateTime{EncodeTime(seconds / 3600, seconds % 3600 / 60, seconds % 60, 0)};
}

std::string WriteDayFraction(const TVariant& aValue) {
  const double day = VarToDateTime(aValue);
  // Only the time of day counts; the fraction times 1000 is truncated, so noon (0.5 day) gives
  // "500".
  const double fraction = day - std::floor(day);
  return std::to_string(static_cast<int>(fraction * 1000) % 1000);
}

TVariant ReadStatusFlag(const std::string& aValue) {
  const int flag = VarToInt(ReadInteger(aValue));
  // An integer that matches no entry, such as 0 or a sum of flags like 3, falls through to "0".
  for (const TStatusFlag& entry : kStatusFlags)
    if (entry.Flag == flag) return std::string(entry.State);
  return std::string("0");
}

}  // namespace korva
