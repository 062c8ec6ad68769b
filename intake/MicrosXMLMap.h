// TMicrosXMLMap: the attribute maps of the Micros order document: the "Total" element's
// attributes (order total and state) and an "Item" element's attributes (one line).
//
// One instance per deliverable (MicrosXMLMap()), made on first use, built in the
// constructor and only read afterwards: any thread reads it without a lock. No Micros
// document is ever written; the rows' writers exist because every row has one.
#pragma once

#include "intake/MapAttribute.h"

namespace korva {

class TMicrosXMLMap {
 public:
  TMicrosXMLMap();
  TMicrosXMLMap(const TMicrosXMLMap&) = delete;
  TMicrosXMLMap& operator=(const TMicrosXMLMap&) = delete;

  // An amount in hundredths with the process's decimal point: "150" reads as 1.5.
  static TMapAttribute NewFloatAttribute(std::string aExtName, std::string aIntName);

  const TAttributeMap TotalMap;  // attributes of "Total", properties of TOrder
  const TAttributeMap ItemMap;   // attributes of "Item", properties of TOrderLine
};

// The deliverable's Micros map.
const TMicrosXMLMap& MicrosXMLMap();

// "1" (any case) gives the line kind itGrill, anything else no value (the kind stays).
TVariant ReadGrillFlag(const std::string& aValue);
// "1" gives itModifier, anything else no value.
TVariant ReadSideItemFlag(const std::string& aValue);
// The kind's name when it is the flag's kind, else "0".
std::string WriteGrillFlag(const TVariant& aValue);
std::string WriteSideItemFlag(const TVariant& aValue);

}  // namespace korva
