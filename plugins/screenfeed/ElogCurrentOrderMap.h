// TElogCurrentOrderMap: how an order is written as an ELOG document: the template of the
// "Transaction" element with its fixed header children, and the attribute tables of the
// line elements ("DOTElement", "MenuElement", "Feature").
//
// One map per deliverable, made on first use (ElogCurrentOrderMap) and never changed, so
// any thread reads it without a lock. The ELOG exporter renders with it; the REST POS
// connector builds it at start-up too.
#pragma once

#include <memory>

#include "intake/MapAttribute.h"
#include "plugins/screenfeed/NodeWithMappings.h"

namespace korva {

class TElogCurrentOrderMap {
 public:
  TElogCurrentOrderMap();

  // "Transaction" with Stat, Timing, Service, Amounts, ExtraInfo, CVARS, ReceiptText.
  std::unique_ptr<TNodeWithMappings> HeaderStructure;
  // Attributes of a line element; a "Quantity" row is given the line's net quantity.
  TAttributeMap DOTElementMap;
  TAttributeMap MenuElementMap;  // empty
  TAttributeMap FeatureMap;

  // Mappings of the header's date and times.
  // Day: the date as "YYMMDD"; a date of 0 writes today.
  static TMapAttribute NewDateAttribute(std::string aExtName, std::string aIntName);
  // The time of day as "HHmmss"; a time stamp of 0 (never set) writes "000000".
  static TMapAttribute NewTimeAttribute(std::string aExtName, std::string aIntName);
};

// The deliverable's one map.
const TElogCurrentOrderMap& ElogCurrentOrderMap();

}  // namespace korva
