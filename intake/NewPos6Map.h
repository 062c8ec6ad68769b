// TNewPos6Map: the attribute maps of the NP6 order document (header, order, line and
// tender attributes) and the NP6 number separators.
//
// One instance per deliverable (NewPos6Map()), made on first use and never freed
// before the program ends. Its maps are built in the constructor and only read
// afterwards, so every NP6 importer and exporter reads them without a lock. The two
// separators (TMapSeparators) are the only state written later.
#pragma once

#include "intake/MapAttribute.h"

namespace korva {

class TNewPos6Map : public TMapSeparators {
 public:
  TNewPos6Map();
  TNewPos6Map(const TNewPos6Map&) = delete;
  TNewPos6Map& operator=(const TNewPos6Map&) = delete;

  // "YYYYMMDD": a date without time; writing 0 gives today's date.
  static TMapAttribute NewDateAttribute(std::string aExtName, std::string aIntName);
  // "HHmmss": a time of day without date.
  static TMapAttribute NewTimeAttribute(std::string aExtName, std::string aIntName);
  // "0.00" with the NP6 decimal separator.
  static TMapAttribute NewFloatAttribute(std::string aExtName, std::string aIntName);

  const TAttributeMap HeaderMap;  // attributes of "Header", properties of TOrder
  const TAttributeMap OrderMap;   // attributes of "Order", properties of TOrder
  const TAttributeMap ItemMap;    // attributes of a line element, properties of TOrderLine
  const TAttributeMap TenderMap;  // attributes of "Tender", properties of TTenderLine
};

// The deliverable's NP6 map.
TNewPos6Map& NewPos6Map();

// The NP6 value converters. Readers throw korva::Exception on text they cannot read:
// a date or time field that is empty or not a number ("'' is not a valid integer
// value"), an impossible date or time, a number that does not parse with the NP6
// decimal separator.
TVariant ReadNP6Date(const std::string& aValue);
std::string WriteNP6Date(const TVariant& aValue);
TVariant ReadNP6Time(const std::string& aValue);
std::string WriteNP6Time(const TVariant& aValue);
TVariant ReadNP6Number(const std::string& aValue);
std::string WriteNP6Number(const TVariant& aValue);

}  // namespace korva
