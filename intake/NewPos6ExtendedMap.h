// TNewPos6ExtendedMap: the attribute maps of the extended NP6 order document (screen,
// header, order, item, product and grill attributes), their converters and the decimal
// and thousand separators of its amounts.
//
// One instance per deliverable (NewPos6ExtendedMap()), made on first use and never
// freed before the program ends. The maps are built in the constructor and only read
// afterwards, so every importer reads them without a lock. The separators
// (TMapSeparators) are the only state written later.
#pragma once

#include "intake/MapAttribute.h"

namespace korva {

class TNewPos6ExtendedMap : public TMapSeparators {
 public:
  TNewPos6ExtendedMap();
  TNewPos6ExtendedMap(const TNewPos6ExtendedMap&) = delete;
  TNewPos6ExtendedMap& operator=(const TNewPos6ExtendedMap&) = delete;

  // A decimal number with this map's decimal separator; not scaled.
  static TMapAttribute NewFloatAttribute(std::string aExtName, std::string aIntName);
  // "YYYYMMDD" and "HHmmss", read as the NP6 document reads them.
  static TMapAttribute NewDateAttribute(std::string aExtName, std::string aIntName);
  static TMapAttribute NewTimeAttribute(std::string aExtName, std::string aIntName);
  // An integer count of thousandths of a day (modulo 1000) as a time of day.
  static TMapAttribute NewMilliTimeAttribute(std::string aExtName, std::string aIntName);
  // The POS's status flag (an integer) as the order state text.
  static TMapAttribute NewStateAttribute(std::string aExtName, std::string aIntName);

  const TAttributeMap HeaderMap;   // attributes of "Header", properties of TOrder
  const TAttributeMap OrderMap;    // attributes of "Order", properties of TOrder
  const TAttributeMap ItemMap;     // attributes of "Item", properties of TOrderLine
  const TAttributeMap ProductMap;  // attributes of "Product", properties of TOrderLine
  const TAttributeMap ScreenMap;   // attributes of the first "Screen", properties of TOrder
  const TAttributeMap GrillMap;    // attributes of "Grill", properties of TOrderLine
};

// The deliverable's extended NP6 map.
TNewPos6ExtendedMap& NewPos6ExtendedMap();

// The converters of the extended NP6 map. Readers throw korva::Exception on text they
// cannot read, except ReadDayFraction, which reads text that is not an integer as
// midnight.
TVariant ReadExtendedNumber(const std::string& aValue);
std::string WriteExtendedNumber(const TVariant& aValue);
// "52" is 52 thousandths of a day: 01:14:52. Only the last three digits count (the value
// modulo 1000); a negative value is no time of day and fails.
TVariant ReadDayFraction(const std::string& aValue);
std::string WriteDayFraction(const TVariant& aValue);
// 1 "1", 2 "2", 4 "2", 8 "1", 16 "4", 32 "1", 64 "3", 128 "5", 256 "0", 512 "7",
// 1024 "6", 2048 "8", 4096 "9", 8192 "21", 16384 "0", any other integer "0"; text that
// is not an integer fails.
TVariant ReadStatusFlag(const std::string& aValue);

}  // namespace korva
