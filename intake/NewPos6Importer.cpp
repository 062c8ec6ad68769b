/*
 * Turns a plain NP6 order document into the order object that FOrder points to, through the maps
 * of NewPos6Map. FindParts locates the first "Header", "Order" and "ExtraInfo" elements, and
 * ImportXMLOrder applies them in that order. The order matters because the header's "TotalPrice"
 * row and the order's total rows write the same TotalValue, which is reset beforehand and
 * recomputed afterwards if it is still zero. LineFromNode builds each line tree recursively, and
 * LineTotal sums it.
 */
#include "intake/NewPos6Importer.h"

#include <cstring>

#include "common/TextUtils.h"
#include "common/XmlAttributes.h"
#include "intake/NewPos6Map.h"
#include "intake/Order.h"

namespace korva {

namespace {

bool IsElementNamed(const pugi::xml_node& Node, const char* Name) {
  return Node.type() == pugi::node_element && SameText(Node.name(), Name);
}

// The first Header, Order and ExtraInfo elements in document order, found in one pass.
struct TDocumentParts {
  pugi::xml_node Header;
  pugi::xml_node Order;
  pugi::xml_node ExtraInfo;
};

TDocumentParts FindParts(const pugi::xml_document& Document) {
  TDocumentParts parts;
  // The walk stops as soon as all three parts are found; otherwise it runs to the end of the
  // document.
  for (pugi::xml_node node = Document.document_element();
       node && !(parts.Header && parts.Order && parts.ExtraInfo);
       node = NextInDocumentOrder(node, Document)) {
    if (node.type() != pugi::node_element) continue;
    const char* name = node.name();
    if (!parts.Header && std::strcmp(name, "Header") == 0) parts.Header = node;
    if (!parts.Order && std::strcmp(name, "Order") == 0) parts.Order = node;
    if (!parts.ExtraInfo && std::strcmp(name, "ExtraInfo") == 0) parts.ExtraInfo = node;
  }
  return parts;
}

}  // namespace

void TNewPos6Importer::setDecimalSeparator(char Value) { NewPos6Map().SetDecimalSeparator(Value); }

void TNewPos6Importer::setThousandSeparator(char Value) {
  NewPos6Map().SetThousandSeparator(Value);
}

bool TNewPos6Importer::ImportXMLOrder(const pugi::xml_document& aXMLDoc) {
  const TNewPos6Map& map = NewPos6Map();
  TOrder& order = *FOrder;
  const TDocumentParts parts = FindParts(aXMLDoc);

  // The reset happens before the header is read because the header map also writes TotalValue;
  // without an "Order" element nothing is reset and the header's value stands.
  if (parts.Order) {
    // The totals come from this document only, not from an earlier import into the
    // same order object.
    order.SetTotalValue(0);
    order.SetTotalTax(0);
  }

  if (parts.Header) {
    for (const TMapAttribute& row : map.HeaderMap) order.SetMappingValue(parts.Header, row);
    // Unlike the extended importer, a child that the JSON conversion rejects throws out of the
    // whole import.
    for (const pugi::xml_node& child : parts.Header.children())
      HeaderChildToJson(order.ExtraInfoSO(), child);
  }

  if (parts.Order) {
    for (const TMapAttribute& row : map.OrderMap) order.SetMappingValue(parts.Order, row);
    order.Items().clear();
    order.Tenders().clear();
    for (const pugi::xml_node& child : parts.Order.children()) {
      if (IsElementNamed(child, "Item")) {
        order.Items().push_back(LineFromNode(child));
      } else if (IsElementNamed(child, "TenderList")) {
        // Only "Tender" elements inside a "TenderList" become tenders; any other children of the
        // list are passed over.
        for (const pugi::xml_node& tenderNode : child.children()) {
          if (!IsElementNamed(tenderNode, "Tender")) continue;
          auto tender = std::make_unique<TTenderLine>();
          ApplyAttributeMap(*tender, tenderNode, map.TenderMap);
          order.Tenders().push_back(std::move(tender));
        }
      }
    }
    // A total still zero after the header and order maps is replaced by the summed line totals:
    // lines of 2.50 and 1.00, the second with a 0.50 sub-line, give 4.00.
    if (order.TotalValue() == 0) {
      double total = 0;
      for (const auto& line : order.Items()) total += LineTotal(*line);
      order.SetTotalValue(total);
    }
  }

  if (parts.ExtraInfo) {
    // A missing "value" attribute reads as "{}"; the nesting check runs before parsing, so text it
    // rejects throws and leaves "Value" as it was.
    const std::string text = UnescapeQuotes(ReadXmlAttribute(parts.ExtraInfo, "value", "{}"));
    CheckJsonNesting(text);
    order.ExtraInfoSO()["Value"] = ParseJsonOrNull(text);
  }
  return true;
}

std::unique_ptr<TOrderLine> TNewPos6Importer::LineFromNode(const pugi::xml_node& Node) const {
  auto line = std::make_unique<TOrderLine>();
  // The item map is applied to every node passed in, whatever its name; only "Item" and "Grill"
  // get a kind here.
  for (const TMapAttribute& row : NewPos6Map().ItemMap) line->SetMappingValue(Node, row);
  if (SameText(Node.name(), "Item"))
    line->AssignItemType(TItemType::itItem);
  else if (SameText(Node.name(), "Grill"))
    line->AssignItemType(TItemType::itGrill);
  // Every child node is a sub-line, whatever its name or kind (text and comments too).
  for (const pugi::xml_node& child : Node.children()) {
    std::unique_ptr<TOrderLine> subLine = LineFromNode(child);
    // A "Grill" sub-line whose OfType is "Recipe" turns its parent into a menu, overriding the
    // kind assigned above.
    if (subLine->ItemType() == TItemType::itGrill && SameText(subLine->OfType(), "Recipe"))
      line->AssignItemType(TItemType::itMenu);
    line->Items().push_back(std::move(subLine));
  }
  return line;
}

double LineTotal(const TOrderLine& Line) {
  double total = Line.TotalPrice();
  for (const auto& subLine : Line.Items()) total += LineTotal(*subLine);
  return total;
}

}  // namespace korva
