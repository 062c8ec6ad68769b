/*
 * Builds the NP6 document from a TOrder with pugixml: an optional "Sensor" list, "Header" with
 * header rows, and "Order" with order rows, its lines and an optional "TenderList". It also adds
 * an "ExtraInfo" inside Header and at the root. Rows come from NewPos6Map() through
 * WriteMappedAttributes, which throws on a failing row, so OrderAsString gives no partial text.
 */
#include "plugins/tillgate/Newpos6Exporter.h"

#include "common/Object.h"
#include "intake/NewPos6Map.h"
#include "intake/Order.h"
#include "plugins/tillgate/OrderXml.h"

namespace korva {

namespace {

const char* LineElementName(TItemType Type) {
  switch (Type) {
    case TItemType::itItem:
      return "Item";
    case TItemType::itGrill:
      return "Grill";
    case TItemType::itModifier:
      return "Modifier";
    case TItemType::itMenu:
      return "Menu";
    default:
      // nullptr tells AddLine to leave the line and its sub-lines out.
      return nullptr;
  }
}

void AddExtraInfo(pugi::xml_node Parent, const std::string& Json) {
  Parent.append_child("ExtraInfo").append_attribute("value").set_value(Json.c_str());
}

}  // namespace

std::string TNewpos6Exporter::OrderAsString() {
  if (!FOrder) throw Exception("Order object not assigned");
  const TNewPos6Map& map = NewPos6Map();
  const TOrder& order = *FOrder;
  // Indent -1 gives one compact line and the true flag escapes non-ASCII characters; it is
  // computed once for both ExtraInfo elements.
  const std::string extraInfo = order.ExtraInfoSO().dump(-1, ' ', true);

  pugi::xml_document document;
  pugi::xml_node root = document.append_child("eCOCsaleInfo");
  // No "Sensor" element at all when the order has no sensors.
  if (!order.Sensor().empty()) {
    pugi::xml_node sensors = root.append_child("Sensor");
    for (const auto& sensor : order.Sensor()) {
      pugi::xml_node item = sensors.append_child("Item");
      item.append_attribute("Index").set_value(sensor->Index());
      item.append_attribute("Value").set_value(sensor->Value());
      item.append_attribute("IsGateway").set_value(sensor->IsGateway());
      item.append_attribute("SensorType").set_value(sensor->SensorType());
    }
  }
  pugi::xml_node header = root.append_child("Header");
  WriteMappedAttributes(header, order, map.HeaderMap);
  AddExtraInfo(header, extraInfo);

  pugi::xml_node orderNode = root.append_child("Order");
  WriteMappedAttributes(orderNode, order, map.OrderMap);
  for (const auto& line : order.Items()) AddLine(*line, orderNode);
  // "TenderList" follows the lines inside "Order" and is written only when tenders exist.
  if (!order.Tenders().empty()) {
    pugi::xml_node tenders = orderNode.append_child("TenderList");
    for (const auto& tender : order.Tenders())
      WriteMappedAttributes(tenders.append_child("Tender"), *tender, map.TenderMap);
  }
  // Appended last, so the root's ExtraInfo comes after "Order".
  AddExtraInfo(root, extraInfo);
  return NodeXmlText(root);
}

void TNewpos6Exporter::AddLine(const TOrderLine& Line, pugi::xml_node Parent) {
  const char* name = LineElementName(Line.ItemType());
  if (!name) return;
  pugi::xml_node element = Parent.append_child(name);
  WriteMappedAttributes(element, Line, NewPos6Map().ItemMap);
  // Sub-lines nest directly inside their parent's element, with no wrapper.
  for (const auto& sub : Line.Items()) AddLine(*sub, element);
}

void TNewpos6Exporter::ExportOrderToFile(const std::string& aFile) {
  // An exception from OrderAsString propagates; the save's result is not checked.
  SaveFormattedXmlFile(OrderAsString(), aFile);
}

// This changes the map itself, so every later user of NewPos6Map() sees the new separator.
void TNewpos6Exporter::setDecimalSeparator(char Value) { NewPos6Map().SetDecimalSeparator(Value); }

void TNewpos6Exporter::setThousandSeparator(char Value) { NewPos6Map().SetThousandSeparator(Value); }

}  // namespace korva
