// TGenericXMLMap: the attribute maps of the system's own generic order document
// ("Order" with a "Header" and a tree of lines under "Items", every value an attribute).
//
// Amounts travel in hundredths ("125" is 1.25; written truncated toward zero, exact for
// two-decimal values); date-times as "YYYYMMDDHHmmss". One instance per deliverable
// (GenericXMLMap()), made on first use; its rows are only read afterwards, so the
// importer and the exporter read them from any thread without a lock.
#pragma once

#include "intake/MapAttribute.h"

namespace korva {

class TGenericXMLMap {
 public:
  TGenericXMLMap();
  TGenericXMLMap(const TGenericXMLMap&) = delete;
  TGenericXMLMap& operator=(const TGenericXMLMap&) = delete;

  // An amount in hundredths.
  static TMapAttribute NewFloatAttribute(std::string aExtName, std::string aIntName);
  // "YYYYMMDDHHmmss"; text that is not such a moment reads as 0 (never throws), and 0 is
  // written as 18991230000000.
  static TMapAttribute NewDateTimeAttribute(std::string aExtName, std::string aIntName);

  const TAttributeMap HeaderMap;  // attributes of "Header", properties of TOrder
  const TAttributeMap OrderMap;   // attributes of the document element: none
  // Attributes of a line element, properties of TOrderLine. "code" and "qty" repeat
  // "Code" and "Qty" in another case: a writer emits each name once.
  const TAttributeMap ItemMap;
};

// The deliverable's generic XML map.
const TGenericXMLMap& GenericXMLMap();

TVariant ReadGenericDateTime(const std::string& aValue);
std::string WriteGenericDateTime(const TVariant& aValue);
// Hundredths truncated toward zero: 1.239 gives "123", -0.015 gives "-1".
std::string WriteTruncHundredths(const TVariant& aValue);

}  // namespace korva
