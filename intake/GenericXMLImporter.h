// TGenericXMLImporter: imports the system's own generic order document (GenericXMLMap.h)
// into a TOrder: the header from the first "Header" element, the lines from the children
// of the first "Items" element, each line's child elements as its sub-lines.
//
// A line's type comes from its element name ("Item" and "Product": item, "Modifier":
// grill) and becomes a menu when it holds a "Product" or an "Items" child; every child
// node that is not an "Items" container becomes a sub-line. A header "isRecalledOrder"
// of "1" sets OrderStatus "4"; a "TotalDiscount" other than "0" adds a "Total Discount"
// tender of that many hundredths. An import replaces the tenders it fills, so an order
// object reused for several documents does not pile up discounts.
//
// Follows the importer frame (OrderImporter.h); amounts always read with the process's
// decimal point, so the separator setters do nothing. One thread at a time; made per
// document.
#pragma once

#include <memory>

#include "intake/OrderImporter.h"

namespace korva {

class TOrderLine;

class TGenericXMLImporter final : public TOrderImporter {
 public:
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}
  // A text without document element fails with the last error as it was.
  bool UnreadableDocument(const std::string&) override { return false; }

  // Throws on a value that cannot be read and when the document has no "Items" element;
  // what was filled before stays.
  bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) override;

  // One line with its sub-lines; the caller owns it.
  static std::unique_ptr<TOrderLine> ItemFromNode(const pugi::xml_node& aNode);
};

}  // namespace korva
