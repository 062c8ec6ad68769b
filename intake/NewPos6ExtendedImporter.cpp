/*
 * Turns an extended NP6 order document into the order object that FOrder points to, with attribute
 * values passing through the process-wide maps of NewPos6ExtendedMap. ImportXMLOrder walks the
 * document twice before it builds any line: FindParts collects the screens and parts, and
 * IndexCodes collects the product, composition and choice codes. ItemFromNode needs those code
 * sets to decide each line's kind as it recurses through the Order element, and FCurrentLevel
 * holds the current depth. A failure while storing an extension element is counted and logged
 * through NodeSkipped and does not end the import.
 */
#include "intake/NewPos6ExtendedImporter.h"

#include <cstring>
#include <vector>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/TextUtils.h"
#include "common/XmlAttributes.h"
#include "common/XmlToJson.h"
#include "intake/NewPos6ExtendedMap.h"
#include "intake/Order.h"

namespace korva {

namespace {

constexpr char kDebugPrefix[] = "NP6ExtendedAdapter_";

bool IsNamed(const pugi::xml_node& Node, const char* Name) {
  return Node.type() == pugi::node_element && SameText(Node.name(), Name);
}

// Unlike IsNamed, which compares through SameText, this requires a byte-for-byte match, so the
// code sets built by IndexCodes only see elements spelled exactly "Product", "Composition" or
// "Choice".
bool IsExactly(const pugi::xml_node& Node, const char* Name) {
  return Node.type() == pugi::node_element && std::strcmp(Node.name(), Name) == 0;
}

// The member "Value" of the extra information, made an empty object when missing; a
// "Value" that is no object cannot take members.
nlohmann::ordered_json& ValueObject(TOrder& Order) {
  nlohmann::ordered_json& extra = Order.ExtraInfoSO();
  if (!extra.contains("Value")) extra["Value"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json& value = extra["Value"];
  if (!value.is_object()) throw Exception("The extra information's Value is not a JSON object");
  return value;
}

// The parts of the document the import reads, found in one walk.
struct TDocumentParts {
  std::vector<pugi::xml_node> Screens;
  pugi::xml_node Header, Order, LoyaltyStatus, OpenChoices, PrompterMessages;
};

// The walk never stops early because every "Screen" is collected; for each other part the lambda
// keeps only the first element of that name, so a second "Order" is ignored.
TDocumentParts FindParts(const pugi::xml_document& Document) {
  TDocumentParts parts;
  for (pugi::xml_node node = Document.document_element(); node;
       node = NextInDocumentOrder(node, Document)) {
    if (node.type() != pugi::node_element) continue;
    const char* name = node.name();
    auto first = [&](pugi::xml_node& part, const char* partName) {
      if (!part && std::strcmp(name, partName) == 0) part = node;
    };
    if (std::strcmp(name, "Screen") == 0) parts.Screens.push_back(node);
    first(parts.Header, "Header");
    first(parts.Order, "Order");
    first(parts.LoyaltyStatus, "LoyaltyStatus");
    first(parts.OpenChoices, "OpenChoices");
    first(parts.PrompterMessages, "PrompterMessages");
  }
  return parts;
}

}  // namespace

void TNewPos6ExtendedImporter::setDecimalSeparator(char Value) {
  NewPos6ExtendedMap().SetDecimalSeparator(Value);
}

void TNewPos6ExtendedImporter::setThousandSeparator(char Value) {
  NewPos6ExtendedMap().SetThousandSeparator(Value);
}

// The counter rises on every skipped node, but only the first 16 are logged: the 17th makes the
// count 17, which is above the limit, so it is only counted.
void TNewPos6ExtendedImporter::NodeSkipped(const pugi::xml_node& Node) {
  if (++FSkippedNodes > kMaxSkippedNodeLines) return;
  WriteDebugLog(kDebugPrefix, "Node skipped: " + DomNodeName(Node));
}

bool TNewPos6ExtendedImporter::ImportXMLOrder(const pugi::xml_document& aXMLDoc) {
  const TNewPos6ExtendedMap& map = NewPos6ExtendedMap();
  TOrder& order = *FOrder;
  FSkippedNodes = 0;
  const TDocumentParts parts = FindParts(aXMLDoc);
  // This must run before any ItemFromNode call, because line kinds are looked up in the sets it
  // fills.
  IndexCodes(aXMLDoc);

  // This is set before the Order map is applied, so a "saleTime" attribute in the document
  // replaces the time of the import.
  order.SetOrderSaleTime(Now());
  if (!parts.Screens.empty()) {
    // The ScreenMap sets CurrentScreenName from the first screen's title, and the later titles are
    // appended after "|": screens titled A, B and C give "A|B|C".
    for (const TMapAttribute& row : map.ScreenMap) order.SetMappingValue(parts.Screens[0], row);
    std::string screens = order.CurrentScreenName();
    for (size_t i = 1; i < parts.Screens.size(); ++i)
      screens += "|" + ReadXmlAttribute(parts.Screens[i], "title", "");
    order.SetCurrentScreenName(std::move(screens));
  }
  if (parts.Header) ReadHeader(parts.Header);
  if (parts.Order) {
    // The totals come from this document only, not from an earlier import into the
    // same order object.
    order.SetTotalValue(0);
    order.SetTotalTax(0);
    order.SetTotalDue(0);
    for (const TMapAttribute& row : map.OrderMap) order.SetMappingValue(parts.Order, row);
  }
  // Lines are emptied even when there is no "Order" element, so such a document leaves the order
  // without lines; the level restarts at 1 for the top-level lines.
  order.Items().clear();
  FCurrentLevel = 1;
  if (parts.Order)
    for (const pugi::xml_node& child : parts.Order.children())
      order.Items().push_back(ItemFromNode(child));

  if (parts.LoyaltyStatus) {
    try {
      // This replaces the whole "Value" member, so it has to come before OpenChoices and
      // PrompterMessages, which add members to it; a LoyaltyStatus that is not a JSON object makes
      // those later steps throw in ValueObject and be skipped.
      order.ExtraInfoSO()["Value"] = ParseJsonOrNull(NodeText(parts.LoyaltyStatus));
    } catch (const std::exception&) {
      NodeSkipped(parts.LoyaltyStatus);
    }
  }
  if (parts.OpenChoices) {
    try {
      ValueObject(order)["OpenChoices"] = ParseJsonOrNull(NodeText(parts.OpenChoices));
    } catch (const std::exception&) {
      NodeSkipped(parts.OpenChoices);
    }
  }
  if (parts.PrompterMessages) {
    try {
      // If the check throws, ValueObject is never reached, so a rejected node leaves "Value" as it
      // was.
      CheckNodeJson(parts.PrompterMessages);
      XmlNodeToJson(ValueObject(order), parts.PrompterMessages);
    } catch (const std::exception&) {
      NodeSkipped(parts.PrompterMessages);
    }
  }
  return true;
}

void TNewPos6ExtendedImporter::ReadHeader(const pugi::xml_node& Header) {
  TOrder& order = *FOrder;
  // A header value that cannot be read throws out of the whole import here, whereas a child node
  // that cannot be stored is only skipped.
  for (const TMapAttribute& row : NewPos6ExtendedMap().HeaderMap) order.SetMappingValue(Header, row);
  for (const pugi::xml_node& child : Header.children()) {
    try {
      HeaderChildToJson(order.ExtraInfoSO(), child);
    } catch (const std::exception&) {
      NodeSkipped(child);
    }
  }
}

// The sets are cleared first so that codes from an earlier document cannot change the line kinds
// of this one; elements without a "code" attribute are passed over.
void TNewPos6ExtendedImporter::IndexCodes(const pugi::xml_document& Document) {
  FComposedCodes.clear();
  FRecipeCodes.clear();
  FChoiceCodes.clear();
  for (pugi::xml_node node = Document.document_element(); node;
       node = NextInDocumentOrder(node, Document)) {
    const pugi::xml_attribute code = node.attribute("code");
    if (!code) continue;
    if (IsExactly(node, "Product")) {
      if (node.child("Composition")) FComposedCodes.insert(code.value());
    } else if (IsExactly(node, "Composition")) {
      if (IsExactly(node.parent(), "Product")) FRecipeCodes.insert(code.value());
    } else if (IsExactly(node, "Choice")) {
      FChoiceCodes.insert(code.value());
    }
  }
}

std::unique_ptr<TOrderLine> TNewPos6ExtendedImporter::ItemFromNode(pugi::xml_node Node) {
  const TNewPos6ExtendedMap& map = NewPos6ExtendedMap();
  auto line = std::make_unique<TOrderLine>();
  // The level is taken before FCurrentLevel is raised for the children, so the sub-lines of a
  // level-1 line get level 2.
  line->SetLevel(FCurrentLevel);
  if (IsNamed(Node, "Item")) {
    for (const TMapAttribute& row : map.ItemMap) line->SetMappingValue(Node, row);
    // An item and its product make one line.
    Node = Node.child("Product");
    // An "Item" with no "Product" child yields a line that carries only the item attributes, with
    // no kind and no sub-lines.
    if (!Node) return line;
  }
  const bool isProduct = IsNamed(Node, "Product");
  const bool isGrill = IsNamed(Node, "Grill");
  if (isProduct)
    for (const TMapAttribute& row : map.ProductMap) line->SetMappingValue(Node, row);
  else if (isGrill)
    for (const TMapAttribute& row : map.GrillMap) line->SetMappingValue(Node, row);

  const std::string productClass = ReadXmlAttribute(Node, "ProductClass", "");
  // The menu test comes first, so a product whose code is in FComposedCodes becomes a menu rather
  // than an item; the code tested is the one the Product or Grill map has just set. A node that is
  // neither a product nor a grill and passes no menu test gets no kind.
  if (FComposedCodes.count(line->ItemCode()) || SameText(productClass, "VALUE_MEAL"))
    line->AssignItemType(TItemType::itMenu);
  else if (isProduct)
    line->AssignItemType(TItemType::itItem);
  else if (isGrill)
    line->AssignItemType(TItemType::itGrill);

  const bool choiceParent = SameText(productClass, "CHOICE");
  ++FCurrentLevel;
  // For an "Item" these are the children of its "Product", since Node was moved there.
  for (const pugi::xml_node& child : Node.children()) {
    std::unique_ptr<TOrderLine> subLine = ItemFromNode(child);
    // The first match wins: a child with a non-empty "solvedChoice" is a ChoiceProduct even when
    // its code is also a recipe or choice code. A match overwrites any OfType set from the item's
    // "Type".
    if (!ReadXmlAttribute(child, "solvedChoice", "").empty())
      subLine->SetOfType("ChoiceProduct");
    else if (FRecipeCodes.count(subLine->ItemCode()))
      subLine->SetOfType("Recipe");
    else if (FChoiceCodes.count(subLine->ItemCode()) || choiceParent)
      subLine->SetOfType("OpenedChoice");
    line->Items().push_back(std::move(subLine));
  }
  --FCurrentLevel;
  return line;
}

}  // namespace korva
