/*
 * Builds the ELOG XML for the order in FOrder from the shared ElogCurrentOrderMap. OrderAsString
 * has the map's HeaderStructure produce the Transaction element and appends an Order element.
 * AddItemNode writes each top-level line there as a DOTElement, and AddItemChild writes sub-lines
 * recursively, choosing Feature or MenuElement from the parent's Type and the line's OfType.
 * ExportOrderToFile renders through OrderAsString and passes the text to SaveFormattedXml.
 */
#include "plugins/screenfeed/ElogCurrentOrderExporter.h"

#include <sstream>

#include "common/Object.h"
#include "common/TextUtils.h"
#include "intake/NumberText.h"
#include "intake/Order.h"
#include "plugins/screenfeed/ElogCurrentOrderMap.h"
#include "plugins/screenfeed/PluginXmlUtils.h"

namespace korva {

namespace {

// For example, Quantity 3 with 1 voided gives 2.
int32_t NetQuantity(const TOrderLine& Line) { return Line.Quantity() - Line.VoidedQuantity(); }

// A fully voided line is still written when its ModifiedQuantity is not 0.
bool IsWritten(const TOrderLine& Line) {
  return NetQuantity(Line) > 0 || Line.ModifiedQuantity() != 0;
}

// Writes the rows of Map for Line; a row reading Quantity gets the net quantity, so the
// line itself is never changed.
void SetItemAttributesFromMaps(pugi::xml_node Element, const TOrderLine& Line,
                               const TAttributeMap& Map) {
  for (const TMapAttribute& mapping : Map) {
    // Only non-constant rows whose internal name is "Quantity" (any case) get the net quantity.
    // That covers Qty in DOTElementMap and Qty, Quantity and DefaultQuantity in FeatureMap.
    const bool quantity = !mapping.ConstAttribute && SameText(mapping.InternalName, "Quantity");
    WriteXmlAttribute(Element, mapping.ExternalName,
                      quantity ? mapping.ToExternalValue(NetQuantity(Line))
                               : mapping.GetValue(Line));
  }
}

// The element that stands for the menu itself, after a menu line's children.
void AddMenuOwnElement(const TOrderLine& Line, pugi::xml_node DotElement) {
  pugi::xml_node menu = DotElement.append_child("MenuElement");
  const std::pair<const char*, std::string> attributes[] = {
      {"Type", "Component"},
      {"ID", Line.ItemCode()},
      {"RName", Line.ItemCode()},
      {"Qty", "1"},
      // Exact for two-decimal prices: 1.15 gives 115.
      {"Price", std::to_string(TruncToHundredths(Line.UnitPrice()))},
      {"Vis", "255"},
      {"GroupType", "0"},
      {"DefaultQuantity", "1"}};
  for (const auto& [name, value] : attributes) WriteXmlAttribute(menu, name, value);
}

}  // namespace

std::string TElogCurrentOrderExporter::OrderAsString() {
  // The missing order is checked before the map is touched.
  if (!FOrder) throw Exception("No order to export");
  const TElogCurrentOrderMap& map = ElogCurrentOrderMap();
  pugi::xml_document document;
  pugi::xml_node transaction = map.HeaderStructure->GetXML(*FOrder, document);
  pugi::xml_node order = transaction.append_child("Order");
  for (const auto& line : FOrder->Items())
    if (line) AddItemNode(*line, order);
  std::ostringstream text;
  // format_raw writes no indentation or line breaks.
  transaction.print(text, "", pugi::format_raw, pugi::encoding_utf8);
  return text.str();
}

void TElogCurrentOrderExporter::ExportOrderToFile(const std::string& aFile) {
  std::string formatted, error;
  // SaveFormattedXml logs its own failures; the caller hears of none.
  SaveFormattedXml(OrderAsString(), true, aFile, formatted, error);
}

void TElogCurrentOrderExporter::AddItemNode(const TOrderLine& Line,
                                            pugi::xml_node OrderNode) const {
  if (!IsWritten(Line)) return;
  const TElogCurrentOrderMap& map = ElogCurrentOrderMap();
  pugi::xml_node dot = OrderNode.append_child("DOTElement");
  SetItemAttributesFromMaps(dot, Line, map.DOTElementMap);
  // A child at or above the current level goes directly under dot and becomes the anchor. A deeper
  // child goes under the anchor. For levels 1, 2, 2, 1, the two level-2 lines nest under the first
  // level-1 line, and the last line starts a new anchor.
  int level = 1;
  pugi::xml_node anchor = dot;
  for (const auto& child : Line.Items()) {
    if (!child || !IsWritten(*child)) continue;
    if (child->Level() > level) {
      AddItemChild(*child, anchor, 1);
    } else {
      anchor = AddItemChild(*child, dot, 1);
      level = child->Level();
    }
  }
  // The menu's own element comes after all of its sub-lines.
  if (Line.ItemType() == TItemType::itMenu) AddMenuOwnElement(Line, dot);
}

pugi::xml_node TElogCurrentOrderExporter::AddItemChild(const TOrderLine& Line,
                                                       pugi::xml_node Parent, int Depth) const {
  const TElogCurrentOrderMap& map = ElogCurrentOrderMap();
  // The Type attribute comes from DOTElementMap's Type row, which writes "Menu" for an itMenu
  // line.
  const bool underMenu = SameText(Parent.attribute("Type").value(), "Menu");
  const bool feature = SameText(Line.OfType(), "Grill") || !underMenu;
  pugi::xml_node element = Parent.append_child(feature ? "Feature" : "MenuElement");
  // A Feature gets FeatureMap's attributes first, then DOTElementMap's.
  if (feature) SetItemAttributesFromMaps(element, Line, map.FeatureMap);
  SetItemAttributesFromMaps(element, Line, map.DOTElementMap);
  // Depth is 1 for the children of a DOTElement, so nesting stops after kMaxLineDepth levels. This
  // bounds recursion on deeply nested lines.
  if (Depth < kMaxLineDepth)
    for (const auto& child : Line.Items())
      if (child) AddItemChild(*child, element, Depth + 1);
  return element;
}

}  // namespace korva
