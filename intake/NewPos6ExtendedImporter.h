// TNewPos6ExtendedImporter: imports an extended NP6 order document (unframed, UTF-8)
// into a TOrder through the maps of TNewPos6ExtendedMap.
//
// The document carries the screens the POS shows ("Screen" titles joined by "|" into
// CurrentScreenName), a "Header" with store and total times whose child nodes become
// extra information (HeaderChildToJson: text and comments as empty objects under
// "#text" and "#comment"), the "Order" with its lines ("Item" with its "Product",
// "Product", "Grill" and whatever else, every child node a sub-line, to any depth),
// product compositions and choices that decide
// the kinds of the lines, and "LoyaltyStatus", "OpenChoices" and "PrompterMessages",
// which go into the member "Value" of the extra information.
//
// Follows the importer frame (OrderImporter.h). The separator setters write the
// process-wide separators of the extended map. One thread at a time; made per document.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "intake/OrderImporter.h"

namespace korva {

class TOrderLine;

class TNewPos6ExtendedImporter final : public TOrderImporter {
 public:
  // At most this many "Node skipped" lines per document reach the debug log, so that a
  // document of many bad extension elements cannot fill the disk.
  static constexpr int kMaxSkippedNodeLines = 16;

  void setDecimalSeparator(char Value) override;
  void setThousandSeparator(char Value) override;

  // The import proper. OrderSaleTime becomes the time of the import unless the document
  // gives one; the lines are replaced; with an "Order" element, TotalValue, TotalTax and
  // TotalDue come from this document only. Throws on the first value that cannot be
  // read; what was applied before stays. Extension elements that cannot be stored are
  // skipped with "Node skipped: <name>" in the debug log "NP6ExtendedAdapter_".
  bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) override;

 private:
  // One line with its sub-lines; FCurrentLevel is the line's level.
  std::unique_ptr<TOrderLine> ItemFromNode(pugi::xml_node Node);
  void ReadHeader(const pugi::xml_node& Header);
  // The codes the line kinds are decided by, gathered in one walk so that no line
  // searches the document: codes of the products that have a "Composition" child (such
  // a product is a menu), the codes that "Composition" children of products carry (such
  // a sub-line is a recipe), and the codes of the "Choice" elements.
  void IndexCodes(const pugi::xml_document& Document);

  void NodeSkipped(const pugi::xml_node& Node);

  int FCurrentLevel = 1;
  int FSkippedNodes = 0;
  std::unordered_set<std::string> FComposedCodes;
  std::unordered_set<std::string> FRecipeCodes;
  std::unordered_set<std::string> FChoiceCodes;
};

}  // namespace korva
