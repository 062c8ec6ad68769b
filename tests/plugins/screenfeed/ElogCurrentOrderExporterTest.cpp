/*
 * Checks the text the order exporter makes from an order: a fixed Transaction header filled from
 * the order's own fields, then an Order element with one element per line, nested by line type and
 * level. Each test builds a TOrder through HeaderOrder and AddLine, renders it with a fresh
 * exporter through Render, and compares either the whole text or, through OrderBody, only what
 * lies inside the Order element. The expected text is assembled by Dot and Feature, which fix the
 * attribute order the exporter writes. The last two tests drive TNodeWithMappings directly, the
 * node that maps order properties onto XML attributes.
 */
#include "plugins/screenfeed/ElogCurrentOrderExporter.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "common/Object.h"
#include "intake/Order.h"
#include "plugins/screenfeed/ElogCurrentOrderMap.h"
#include "plugins/screenfeed/NodeWithMappings.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// The exact text HeaderOrder renders before its Order element. Day is the business date as yymmdd.
// T_InOut is the start time as hhmmss with its 900 milliseconds dropped rather than rounded
// (134501, not 134502), and T_FirstItem is the sale time. The unset end time gives 000000. Amounts
// are in hundredths, so tax 1.15 gives 115. The crew name's ampersand and quotes are written as
// entities.
const std::string kHeader =
    R"(<Transaction Ver="1100" SIM="0100222" Kiosk="1" RefInt="1" Lang="fr" Preorder="0" )"
    R"(StoreID="0000" BrandId="1" Day="240305">)"
    R"(<Stat EndStatus="32" POSStatus="0" POSDetail="0" POSTovStatus="0" POSTovDetail="0" )"
    R"(PAYStatus="0" PAYDetail="0"/>)"
    R"(<Timing T_InOut="134501" T_FirstItem="134512" T_EndOrder="000000"/>)"
    R"(<Service/><Amounts Tax="115" SubTotal="1238" Paid="0"/>)"
    R"(<ExtraInfo OrderState="Paid" CrewName="Ann &amp; &quot;Bo&quot;" CurrentScreenName="Main"/>)"
    R"(<CVARS/><ReceiptText/>)";

// Builds a line-less order in which every rendered header field is set, so that its rendering can
// be compared in full with kHeader; the caller owns the returned order.
std::unique_ptr<TOrder> HeaderOrder() {
  auto order = std::make_unique<TOrder>();
  order->SetBusinessDate(EncodeDate(2024, 3, 5));
  order->SetOrderStartTime(EncodeDateTime(2024, 3, 5, 13, 45, 1, 900));
  order->SetOrderSaleTime(EncodeTime(13, 45, 12, 0));
  order->SetTotalTax(1.15);
  order->SetTotalValue(12.385);  // rounds half to even on its decimal text
  order->SetOrderState("Paid");
  order->SetCrewName("Ann & \"Bo\"");
  order->SetCurrentScreenName("Main");
  return order;
}

// Only the fields a line's rendering depends on. The defaults make a plain item of quantity 1 at
// level 0 with price 0, so tests name only what differs, in declaration order as designated
// initialisers require.
struct TLineData {
  TItemType Type = TItemType::itItem;
  std::string Code;
  int Quantity = 1;
  int Voided = 0;
  int Modified = 0;
  double Price = 0;
  int Level = 0;
  std::string OfType = "";
};

// Appends a line to Items, which may be an order's list or another line's sub-lines, and returns
// the stored line so that sub-lines can be hung under it. The name is "N" followed by the code,
// which is the RName and OriginalName that Dot and Feature expect.
TOrderLine& AddLine(TObjectList<TOrderLine>& Items, const TLineData& Data) {
  auto line = std::make_unique<TOrderLine>();
  line->AssignItemType(Data.Type);
  line->SetItemCode(Data.Code);
  line->SetName("N" + Data.Code);
  line->SetQuantity(Data.Quantity);
  line->SetVoidedQuantity(Data.Voided);
  line->SetModifiedQuantity(Data.Modified);
  line->SetUnitPrice(Data.Price);
  line->SetLevel(Data.Level);
  line->SetOfType(Data.OfType);
  Items.push_back(std::move(line));
  return *Items.back();
}

// A new exporter per call, so no state from an earlier rendering carries over; the exporter is
// given the order's address and renders the order in place.
std::string Render(TOrder& Order) {
  TElogCurrentOrderExporter exporter;
  exporter.SetOrder(&Order);
  return exporter.OrderAsString();
}

// The text between "<Order>" and "</Order>".
std::string OrderBody(const std::string& Document) {
  // Takes the first opening tag and the last closing tag, so that nested text between them stays
  // whole; 7 is the length of "<Order>".
  const size_t begin = Document.find("<Order>");
  const size_t end = Document.rfind("</Order>");
  // A line-less order renders a self-closing "<Order/>", which has neither tag, so the marker
  // comes back and such orders are compared as whole texts instead.
  if (begin == std::string::npos || end == std::string::npos) return "<no Order element>";
  return Document.substr(begin + 7, end - begin - 7);
}

// The attributes of one expected DOTElement or MenuElement, in the order the exporter writes them,
// without the element name or its end; the caller adds "/>" or ">" and the children. Price is in
// hundredths as a whole number, and every line built here is unselected and has Promo 0.
std::string Dot(const std::string& Type, const std::string& Code, int Qty, int Price,
                const std::string& OfType = "") {
  return R"(Type=")" + Type + R"(" ID=")" + Code + R"(" RName="N)" + Code +
         R"(" OriginalName="N)" + Code + R"(" Qty=")" + std::to_string(Qty) + R"(" Price=")" +
         std::to_string(Price) + R"(" ofType=")" + OfType + R"(" Selected="False" Promo="0")";
}

// The start of an expected Feature element, left open as Dot's text is. Qty, Quantity and
// DefaultQuantity all carry the same line quantity, and FeatureType and GroupType are fixed at 1
// and 0.
std::string Feature(const std::string& Type, const std::string& Code, int Qty, int Price,
                    const std::string& OfType = "") {
  const std::string q = std::to_string(Qty);
  return R"(<Feature ID=")" + Code + R"(" RName="N)" + Code + R"(" FeatureType="1" Price=")" +
         std::to_string(Price) + R"(" Qty=")" + q + R"(" Quantity=")" + q +
         R"(" GroupType="0" DefaultQuantity=")" + q + R"(" Type=")" + Type +
         R"(" OriginalName="N)" + Code + R"(" ofType=")" + OfType +
         R"(" Selected="False" Promo="0")";
}

// With no lines, the Order element is self-closing and comes straight before the end of the
// Transaction.
TEST(ElogCurrentOrderExporterTest, OrderWithoutLinesGivesHeaderAndEmptyOrder) {
  auto order = HeaderOrder();
  EXPECT_EQ(Render(*order), kHeader + "<Order/></Transaction>");
}

// A default order has no business date or times, so Day falls back to the current date and each
// Timing field to 000000.
TEST(ElogCurrentOrderExporterTest, UnsetDateAndTimes) {
  TOrder order;
  const std::string text = Render(order);
  EXPECT_NE(text.find(R"(Day=")" + FormatDateTime("yymmdd", Date()) + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(<Timing T_InOut="000000" T_FirstItem="000000" T_EndOrder="000000"/>)"),
            std::string::npos)
      << text;
}

TEST(ElogCurrentOrderExporterTest, LineTypesAndNetQuantities) {
  TOrder order;
  AddLine(order.Items(), {.Type = TItemType::itItem, .Code = "1", .Quantity = 3, .Voided = 1,
                          .Price = 1.15});
  AddLine(order.Items(), {.Type = TItemType::itItem, .Code = "2", .Quantity = 2, .Voided = 2});
  AddLine(order.Items(), {.Type = TItemType::itInfo, .Code = "3", .Quantity = 0,
                          .Modified = 1, .Price = 0.29});
  AddLine(order.Items(), {.Type = TItemType::itGrill, .Code = "4"});
  AddLine(order.Items(), {.Type = TItemType::itModifier, .Code = "5"});
  AddLine(order.Items(), {.Type = TItemType::itNotSet, .Code = "6", .Price = 2.675});
  order.Items()[0]->SetSelected(true);
  const std::string expected =
      "<DOTElement " + Dot("Single", "1", 2, 115) + "/>";
  std::string selected = expected;
  // 16 is the length of Selected="False"; only the first line was marked selected, so only its
  // text changes.
  selected.replace(selected.find("Selected=\"False\""), 16, "Selected=\"True\"");
  const std::string body = selected + "<DOTElement " + Dot("Info", "3", 0, 29) + "/>" +
                           "<DOTElement " + Dot("Component", "4", 1, 0) + "/>" +
                           "<DOTElement " + Dot("Feature", "5", 1, 0) + "/>" +
                           "<DOTElement " + Dot("Unknown", "6", 1, 268) + "/>";
  EXPECT_EQ(OrderBody(Render(order)), body);
  // Rendering leaves the order unchanged: the net quantity is again 2.
  EXPECT_EQ(OrderBody(Render(order)), body);
  EXPECT_EQ(order.Items()[0]->Quantity(), 3);
}

// A menu's components are its level-1 sub-lines, each written as a MenuElement. The exceptions are
// the line with ofType "grill", which becomes a Feature, and the voided line (1 - 1 = 0), which is
// left out. The menu element then closes with a MenuElement for the menu itself, of Type
// Component, whose RName is the bare code "M" rather than the line's name.
TEST(ElogCurrentOrderExporterTest, MenuWithComponentsAndGrill) {
  TOrder order;
  TOrderLine& menu = AddLine(order.Items(), {.Type = TItemType::itMenu, .Code = "M",
                                             .Price = 1.15});
  AddLine(menu.Items(), {.Type = TItemType::itItem, .Code = "C1", .Price = 0.5, .Level = 1});
  AddLine(menu.Items(), {.Type = TItemType::itItem, .Code = "C2", .Level = 1});
  AddLine(menu.Items(), {.Type = TItemType::itItem, .Code = "G", .Level = 1, .OfType = "grill"});
  AddLine(menu.Items(), {.Type = TItemType::itItem, .Code = "V", .Quantity = 1, .Voided = 1,
                         .Level = 1});
  // Components come in line order, and the menu's own entry comes last.
  const std::string body =
      "<DOTElement " + Dot("Menu", "M", 1, 115) + ">" +
      "<MenuElement " + Dot("Single", "C1", 1, 50) + "/>" +
      "<MenuElement " + Dot("Single", "C2", 1, 0) + "/>" +
      Feature("Single", "G", 1, 0, "grill") + "/>" +
      // The menu's own element: its price in hundredths is exact for two decimals.
      R"(<MenuElement Type="Component" ID="M" RName="M" Qty="1" Price="115" Vis="255" )"
      R"(GroupType="0" DefaultQuantity="1"/>)" +
      "</DOTElement>";
  EXPECT_EQ(OrderBody(Render(order)), body);
}

// All five children sit in one flat list, and their levels build the tree. a (level 1) takes b and
// c (level 2), and d (level 1) closes a. e (level 3) directly after d is placed under d, though no
// level 2 lies between them. Under an item, every child becomes a Feature.
TEST(ElogCurrentOrderExporterTest, ChildLevelsChooseTheirParent) {
  TOrder order;
  TOrderLine& item = AddLine(order.Items(), {.Code = "I"});
  AddLine(item.Items(), {.Code = "a", .Level = 1});
  AddLine(item.Items(), {.Code = "b", .Level = 2});
  AddLine(item.Items(), {.Code = "c", .Level = 2});
  AddLine(item.Items(), {.Code = "d", .Level = 1});
  TOrderLine& e = AddLine(item.Items(), {.Code = "e", .Level = 3});
  // Own sub-lines are written without the quantity test.
  AddLine(e.Items(), {.Code = "f", .Quantity = 0});
  const std::string body = "<DOTElement " + Dot("Single", "I", 1, 0) + ">" +
                           Feature("Single", "a", 1, 0) + ">" + Feature("Single", "b", 1, 0) +
                           "/>" + Feature("Single", "c", 1, 0) + "/></Feature>" +
                           Feature("Single", "d", 1, 0) + ">" + Feature("Single", "e", 1, 0) +
                           ">" + Feature("Single", "f", 0, 0) + "/></Feature></Feature>" +
                           "</DOTElement>";
  EXPECT_EQ(OrderBody(Render(order)), body);
}

// Each of the 5000 lines sits in the sub-lines of the one before, making a chain 5001 deep. The
// rendering must stop at kMaxLineDepth Feature elements rather than follow the whole chain.
TEST(ElogCurrentOrderExporterTest, DeepSubLinesAreBounded) {
  TOrder order;
  TOrderLine* line = &AddLine(order.Items(), {.Code = "top"});
  for (int i = 0; i < 5000; ++i) line = &AddLine(line->Items(), {.Code = "x", .Level = 1});
  const std::string text = Render(order);
  size_t features = 0;
  // Counts each "<Feature " start tag; moving pos one past each match makes the next search start
  // beyond it.
  for (size_t pos = 0; (pos = text.find("<Feature ", pos)) != std::string::npos; ++pos) ++features;
  EXPECT_EQ(features, static_cast<size_t>(TElogCurrentOrderExporter::kMaxLineDepth));
}

// The file goes into a subfolder of the fresh temporary folder, so the export creates that folder.
// The text starts with the Transaction element itself, with nothing before it, and elements stand
// on lines of their own, indented with tabs.
TEST(ElogCurrentOrderExporterTest, ExportOrderToFileWritesTheDocumentIndented) {
  auto order = HeaderOrder();
  AddLine(order->Items(), {.Code = "1"});
  test::TempFolder folder;
  TElogCurrentOrderExporter exporter;
  exporter.SetOrder(order.get());
  exporter.ExportOrderToFile(folder / "sub/elog.xml");
  const std::string text = test::ReadFile(folder / "sub/elog.xml");
  EXPECT_EQ(text.rfind("<Transaction Ver=\"1100\"", 0), 0u) << text;
  EXPECT_NE(text.find("\n\t<Stat "), std::string::npos) << text;
  EXPECT_NE(text.find("<DOTElement Type=\"Single\" ID=\"1\""), std::string::npos) << text;
}

// Rendering without an order throws an Exception, and the exporter's last error stays empty.
TEST(ElogCurrentOrderExporterTest, NoOrderIsAnError) {
  TElogCurrentOrderExporter exporter;
  EXPECT_THROW(exporter.OrderAsString(), Exception);
  EXPECT_EQ(exporter.GetLastError(), "");
}

// GetXML creates the node under the given document and returns it; with no mappings the node has
// no attributes.
TEST(NodeWithMappingsTest, RendersAttributesAndChildrenInOrder) {
  TOrder order;
  order.SetOrderNumber("42");
  order.SetOrderState("Open");
  TNodeWithMappings root("R");
  pugi::xml_document document;
  EXPECT_EQ(std::string(root.GetXML(order, document).name()), "R");
  EXPECT_EQ(document.first_child().first_attribute(), pugi::xml_attribute());

  // Str mappings read the named order property, and const mappings give a fixed text. The third
  // mapping, "NUM", lands on the "Num" attribute already written, so its value replaces the first
  // one's while keeping the first one's spelling and place. Children follow in the order AddChild
  // added them.
  root.AttributesMappings = {TMapAttribute::NewStrAttribute("Num", "OrderNumber"),
                             TMapAttribute::NewConstAttribute("k", "1"),
                             TMapAttribute::NewStrAttribute("NUM", "OrderState")};
  root.AddChild("A").AttributesMappings = {TMapAttribute::NewConstAttribute("x", "1")};
  root.AddChild("B").AttributesMappings = {TMapAttribute::NewStrAttribute("s", "OrderState")};
  pugi::xml_document second;
  root.GetXML(order, second);
  std::ostringstream text;
  second.print(text, "", pugi::format_raw | pugi::format_no_declaration);
  EXPECT_EQ(text.str(), R"(<R Num="Open" k="1"><A x="1"/><B s="Open"/></R>)");
}

// A property the order does not have makes GetXML throw, and the root created before the failing
// child is not left in the document.
TEST(NodeWithMappingsTest, UnknownPropertyPropagatesAndLeavesNothing) {
  TOrder order;
  TNodeWithMappings root("R");
  root.AddChild("A").AttributesMappings = {TMapAttribute::NewStrAttribute("x", "NoSuchProperty")};
  pugi::xml_document document;
  EXPECT_THROW(root.GetXML(order, document), Exception);
  EXPECT_FALSE(document.first_child());
}

}  // namespace
}  // namespace korva
