// TNewPos6Importer: imports an NP6 order document into a TOrder through the attribute
// maps of TNewPos6Map.
//
// The document's parts are found by element name anywhere below the document element
// (the first "Header", "Order" and "ExtraInfo" in document order): the header gives the
// order's identity, status and step times and, through its child nodes, extra
// information (HeaderChildToJson: text and comments as empty objects under "#text" and
// "#comment"); "Order" gives the totals, the lines ("Item" children, every child node of
// a line being a sub-line, to any depth) and the tenders; "ExtraInfo" gives a JSON value
// stored as the member "Value" of the extra information. The NP6 extended importer reads
// header children and a line's child nodes the same way.
//
// Follows the importer frame (OrderImporter.h). The separator setters write the
// process-wide NP6 separators, so they change every NP6 import of the deliverable.
// One thread at a time; made per document.
#pragma once

#include <memory>

#include "intake/OrderImporter.h"

namespace korva {

class TOrderLine;

class TNewPos6Importer final : public TOrderImporter {
 public:
  void setDecimalSeparator(char Value) override;
  void setThousandSeparator(char Value) override;

  // The import proper. Resets TotalValue and TotalTax when the document has an "Order"
  // element (they are recomputed from it), empties and refills lines and tenders from
  // that element, and keeps every other property that the document does not carry.
  // Throws on the first value that cannot be read; what was applied before stays.
  bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) override;

 private:
  // One line with its sub-lines from a line element.
  std::unique_ptr<TOrderLine> LineFromNode(const pugi::xml_node& Node) const;
};

// The line's TotalPrice plus the line totals of its sub-lines, to any depth.
double LineTotal(const TOrderLine& Line);

}  // namespace korva
