// TMicrosXMLImporter: imports a Micros order document ("CODItems" with one "Item" per
// line and a "Total") into a TOrder through the maps of TMicrosXMLMap.
//
// Every import starts from a cleared order in state "1". The lines' totals are
// quantity times unit price; the order's TotalDue and TotalValue are their sum. Lines
// are sorted by their sequence number ("Seq", stable for equal numbers) and every grill
// or side line is folded, with its price, under the nearest line before it that is
// neither.
//
// Follows the importer frame (OrderImporter.h). Amounts are always read with the
// process's decimal point: the separator setters do nothing. One thread at a time; made
// per document.
#pragma once

#include <memory>

#include "intake/OrderImporter.h"

namespace korva {

class TOrderLine;

class TMicrosXMLImporter final : public TOrderImporter {
 public:
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}
  // A text without document element fails with the last error as it was.
  bool UnreadableDocument(const std::string&) override { return false; }

  // The import proper. Throws on a value that cannot be read, and when the first line
  // after sorting is a grill or side line (it has no line to be folded under); what was
  // done before stays.
  bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) override;

 private:
  // One line with every child node as a sub-line, to any depth.
  std::unique_ptr<TOrderLine> ItemFromNode(const pugi::xml_node& Node) const;
};

}  // namespace korva
