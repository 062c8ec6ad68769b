#include "intake/MicrosXMLImporter.h"

#include <algorithm>
#include <cstring>

#include "common/TextUtils.h"
#include "intake/MicrosXMLMap.h"
#include "intake/Order.h"

namespace korva {

namespace {

bool IsFolded(const TOrderLine& Line) {
  return Line.ItemType() == TItemType::itGrill || Line.ItemType() == TItemType::itModifier;
}

// Moves every grill or side line, with its price, under the last line before it that is
// neither; the first line must be neither. One pass: the line before a folded line is
// always the last line that stayed.
void FoldGrillAndSideLines(TObjectList<TOrderLine>& Lines) {
  if (Lines.empty()) return;
  if (IsFolded(*Lines.front()))
    throw Exception("List index out of bounds (-1): the first line (Seq " +
                    std::to_string(Lines.front()->Position()) +
                    ") is a grill or side line with no line before it");
  size_t kept = 0;
  for (size_t i = 1; i < Lines.size(); ++i) {
    std::unique_ptr<TOrderLine>& line = Lines[i];
    if (IsFolded(*line)) {
      TOrderLine& parent = *Lines[kept];
      parent.SetTotalPrice(parent.TotalPrice() + line->TotalPrice());
      parent.Items().push_back(std::move(line));
    } else {
      Lines[++kept] = std::move(line);
    }
  }
  Lines.resize(kept + 1);
}

}  // namespace

bool TMicrosXMLImporter::ImportXMLOrder(const pugi::xml_document& aXMLDoc) {
  const TMicrosXMLMap& map = MicrosXMLMap();
  TOrder& order = *FOrder;
  order.ClearOrder();
  order.SetOrderState("1");
  // The totals come from this document only, not from an earlier import into the same
  // order object.
  order.SetTotalDue(0);

  if (const pugi::xml_node total = FirstElementNamed(aXMLDoc.document_element(), "Total"))
    for (const TMapAttribute& row : map.TotalMap) order.SetMappingValue(total, row);

  const pugi::xml_node root = aXMLDoc.document_element();
  if (std::strcmp(root.name(), "CODItems") == 0) {
    double due = 0;
    for (const pugi::xml_node& child : root.children()) {
      if (child.type() != pugi::node_element || !SameText(child.name(), "Item")) continue;
      std::unique_ptr<TOrderLine> line = ItemFromNode(child);
      line->SetTotalPrice(line->Quantity() * line->UnitPrice());
      due += line->TotalPrice();
      order.Items().push_back(std::move(line));
    }
    order.SetTotalDue(due);
  }
  order.SetTotalValue(order.TotalDue());

  std::stable_sort(order.Items().begin(), order.Items().end(),
                   [](const auto& a, const auto& b) { return a->Position() < b->Position(); });
  FoldGrillAndSideLines(order.Items());
  return true;
}

std::unique_ptr<TOrderLine> TMicrosXMLImporter::ItemFromNode(const pugi::xml_node& Node) const {
  auto line = std::make_unique<TOrderLine>();
  for (const TMapAttribute& row : MicrosXMLMap().ItemMap) line->SetMappingValue(Node, row);
  if (SameText(line->OfType(), "M")) line->SetItemType(TItemType::itItem);
  for (const pugi::xml_node& child : Node.children()) line->Items().push_back(ItemFromNode(child));
  return line;
}

}  // namespace korva
