/*
 * Reads a generic XML order document into the importer's TOrder. ImportXMLOrder removes earlier
 * "Total Discount" tenders and applies the HeaderMap rows and header flags. It then replaces every
 * line with one built by ItemFromNode for each child of the first Items element, and sets the sale
 * time if none is set. ItemFromNode fills a line through ItemMap, works out its type from the
 * element name and its children, and recurses into those children to build sub-lines.
 */
#include "intake/GenericXMLImporter.h"

#include <algorithm>

#include "common/DateTime.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/XmlAttributes.h"
#include "intake/GenericXMLMap.h"
#include "intake/Order.h"

namespace korva {

namespace {

constexpr char kTotalDiscountName[] = "Total Discount";

void ApplyHeader(TOrder& Order, const pugi::xml_node& Header) {
  for (const TMapAttribute& row : GenericXMLMap().HeaderMap) Order.SetMappingValue(Header, row);
  // Only the exact text "1" counts; a missing attribute reads as empty and leaves the status as it
  // was.
  if (ReadXmlAttribute(Header, "isRecalledOrder", "") == "1") Order.SetOrderStatus("4");
  const std::string discount = ReadXmlAttribute(Header, "TotalDiscount", "0");
  // Only the exact text "0" skips the tender; any other text, including text TryStrToInt rejects
  // and so counts as 0, still adds one.
  if (discount == "0") return;
  int hundredths = 0;
  if (!TryStrToInt(discount, hundredths)) hundredths = 0;
  auto tender = std::make_unique<TTenderLine>();
  tender->SetName(kTotalDiscountName);
  // Hundredths to currency: "250" gives a tender of 2.50.
  tender->SetValue(hundredths / 100.0);
  Order.Tenders().push_back(std::move(tender));
}

}  // namespace

bool TGenericXMLImporter::ImportXMLOrder(const pugi::xml_document& aXMLDoc) {
  TOrder& order = *FOrder;
  const pugi::xml_node root = aXMLDoc.document_element();
  // The only tenders this format fills.
  std::erase_if(order.Tenders(), [](const auto& tender) { return tender->Name() == kTotalDiscountName; });
  // Without a Header element the header fields stay as they were.
  if (const pugi::xml_node header = FirstElementNamed(root, "Header")) ApplyHeader(order, header);

  const pugi::xml_node items = FirstElementNamed(root, "Items");
  // Cleared before the check, so a document without Items throws with the order left holding no
  // lines.
  order.Items().clear();
  if (!items) throw Exception("The order document has no Items element");
  for (const pugi::xml_node& child : items.children()) order.Items().push_back(ItemFromNode(child));

  // A sale time of 0 counts as unset and becomes the current moment; any other value is kept.
  if (order.OrderSaleTime() == 0) order.SetOrderSaleTime(Now());
  return true;
}

std::unique_ptr<TOrderLine> TGenericXMLImporter::ItemFromNode(const pugi::xml_node& aNode) {
  auto line = std::make_unique<TOrderLine>();
  for (const TMapAttribute& row : GenericXMLMap().ItemMap) line->SetMappingValue(aNode, row);
  // A total that is missing or reads as 0 becomes quantity times unit price: Qty 3 and UnitPrice
  // "125" (1.25) give 3.75.
  if (line->TotalPrice() == 0) line->SetTotalPrice(line->Quantity() * line->UnitPrice());

  // Non-element nodes have no name, so they keep the type the map rows gave them.
  const std::string_view name = aNode.type() == pugi::node_element ? aNode.name() : "";
  if (SameText(name, "Item") || SameText(name, "Product")) line->AssignItemType(TItemType::itItem);
  else if (SameText(name, "Modifier")) line->AssignItemType(TItemType::itGrill);

  for (const pugi::xml_node& child : aNode.children()) {
    const bool element = child.type() == pugi::node_element;
    const bool container = element && SameText(child.name(), "Items");
    // Checked for each child after the name check, so a menu type overrides the item or grill type
    // set from the element name.
    if (container || (element && SameText(child.name(), "Product")))
      line->AssignItemType(TItemType::itMenu);
    if (container) {
      // The children of an Items container become this line's direct sub-lines; the container
      // itself makes no line.
      for (const pugi::xml_node& sub : child.children()) line->Items().push_back(ItemFromNode(sub));
    } else {
      line->Items().push_back(ItemFromNode(child));
    }
  }
  return line;
}

}  // namespace korva
