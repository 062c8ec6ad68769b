/*
 * Builds the generic order XML by walking a TOrder with pugixml: order rows on the root, header
 * rows on "Header", then each line, recursively, under "Items". Rows come from GenericXMLMap().
 * WriteRows keeps going past a failing row and leaves its message in FError, while a failure
 * outside the rows empties the whole result. ExportOrderToFile reuses OrderAsString and saves only
 * non-empty text.
 */
#include "plugins/tillgate/GenericXMLExporterV0.h"

#include "common/Object.h"
#include "intake/GenericXMLMap.h"
#include "intake/Order.h"
#include "plugins/screenfeed/PluginXmlUtils.h"
#include "plugins/tillgate/OrderXml.h"

namespace korva {

namespace {

// Item and menu lines share "Item", grill and modifier lines share "Modifier"; any other type
// still gets an element.
const char* LineElementName(TItemType Type) {
  switch (Type) {
    case TItemType::itItem:
    case TItemType::itMenu:
      return "Item";
    case TItemType::itGrill:
    case TItemType::itModifier:
      return "Modifier";
    default:
      return "NotSet";
  }
}

// Each attribute on its own: a value that fails costs only that attribute.
void WriteRows(pugi::xml_node Node, const TPublishedObject& Source, const TAttributeMap& Map,
                      std::string& Error) {
  for (const TMapAttribute& row : Map) {
    try {
      // A row that throws leaves the attribute out; FError keeps only the latest message.
      WriteXmlAttribute(Node, row.ExternalName, row.GetValue(Source));
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
}

}  // namespace

std::string TGenericXMLExporterV0::OrderAsString() {
  try {
    // Thrown here rather than returned so the catch below sets FError and yields "".
    if (!FOrder) throw Exception("Order object not assigned");
    const TGenericXMLMap& map = GenericXMLMap();
    pugi::xml_document document;
    pugi::xml_node order = document.append_child("Order");
    WriteRows(order, *FOrder, map.OrderMap, FError);
    pugi::xml_node header = order.append_child("Header");
    WriteRows(header, *FOrder, map.HeaderMap, FError);
    pugi::xml_node items = order.append_child("Items");
    for (const auto& line : FOrder->Items()) AddItemNode(*line, items);
    return NodeXmlText(order);
  } catch (const std::exception& e) {
    FError = e.what();
    return "";
  }
}

void TGenericXMLExporterV0::AddItemNode(const TOrderLine& aItem, pugi::xml_node aParent) {
  pugi::xml_node element = aParent.append_child(LineElementName(aItem.ItemType()));
  WriteRows(element, aItem, GenericXMLMap().ItemMap, FError);
  if (aItem.Items().empty()) return;
  pugi::xml_node parent = element;
  // Only the first sub-line decides: a line whose first sub-line is an item gets an "Items"
  // wrapper, one starting with a modifier holds its "Modifier" elements directly.
  if (aItem.Items().front()->ItemType() == TItemType::itItem) parent = element.append_child("Items");
  for (const auto& sub : aItem.Items()) AddItemNode(*sub, parent);
}

void TGenericXMLExporterV0::ExportOrderToFile(const std::string& aFile) {
  const std::string text = OrderAsString();
  // An empty text means failure and is not saved; SaveFormattedXmlFile's result is not checked.
  if (!text.empty()) SaveFormattedXmlFile(text, aFile);
}

}  // namespace korva
