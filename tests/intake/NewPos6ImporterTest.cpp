/*
 * Tests the NP6 importer on eCOCsaleInfo documents through the IImporter interface, mostly via a
 * helper that builds a fresh importer per import. It covers a full sample order and parts found
 * under any root. Further tests check the line-sum fallback for totals, line kinds from element
 * names and recipe grills, and header and line child nodes read exactly as the extended importer
 * reads them. Others cover reuse of one order across documents, failure part way through the
 * header, ExtraInfo stored as JSON and separators shared between importers. The frame tests cover
 * missing orders, files and streams, hostile documents, entities, malformed UTF-8 and the routes
 * that empty the order first.
 */
#include "intake/NewPos6Importer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/DateTime.h"
#include "intake/NewPos6ExtendedImporter.h"
#include "intake/NewPos6Map.h"
#include "intake/Order.h"
#include "support/ImportText.h"
#include "support/SampleDocuments.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::kNP6Order;

// Passing nullptr leaves the importer without an order, which the frame tests rely on.
IPtr<IImporter> ImporterFor(TOrder* order) {
  IPtr<IImporter> importer(new TNewPos6Importer());
  importer->SetOrder(order);
  return importer;
}

// A new importer per call means only process-wide settings such as the separators carry from one
// import to the next.
bool ImportText(TOrder& order, const std::string& xml, std::string* error = nullptr) {
  IPtr<IImporter> importer = ImporterFor(&order);
  const bool ok = importer->ImportOrder(xml, TImportFormats::ifXML);
  if (error) *error = importer->GetLastError();
  return ok;
}

// Wraps a body in the root used by the sample document; the importer itself finds parts under any
// root.
std::string Np6(const std::string& body) { return "<eCOCsaleInfo>" + body + "</eCOCsaleInfo>"; }

TEST(NewPos6ImporterTest, ImportsARealisticOrderExactly) {
  TOrder order;
  std::string error;
  ASSERT_TRUE(ImportText(order, std::string(kNP6Order), &error)) << error;

  EXPECT_EQ(order.OrderNumber(), "1042");
  EXPECT_EQ(order.OrderState(), "2");
  EXPECT_EQ(order.BusinessDate(), EncodeDate(2021, 7, 20));
  EXPECT_EQ(order.OrderStartTime(), EncodeTime(9, 30, 5, 0));
  EXPECT_EQ(order.OrderSaleTime(), EncodeTime(9, 31, 12, 0));
  EXPECT_EQ(order.OrderStoreTime(), EncodeTime(9, 32, 0, 0));
  EXPECT_EQ(order.OrderTotalTime(), EncodeTime(9, 32, 15, 0));
  EXPECT_EQ(order.OrderPaidTime(), EncodeTime(9, 32, 40, 0));
  EXPECT_EQ(order.OrderServedTime(), 0);
  EXPECT_EQ(order.OrderStatus(), "A");
  EXPECT_EQ(order.OrderTaker(), "17");
  EXPECT_EQ(order.MultiOrder(), "0");
  EXPECT_EQ(order.SaleType(), "1");
  EXPECT_EQ(order.WorkStation(), "3");
  EXPECT_EQ(order.DeviceType(), "DriveThru");  // ServiceType comes after PODType
  EXPECT_EQ(order.Queue(), "2");
  EXPECT_EQ(order.CurrentScreenName(), "Main");
  EXPECT_DOUBLE_EQ(order.TotalTax(), 0.95);
  EXPECT_DOUBLE_EQ(order.TotalValue(), 8.70);  // no total in the document: the line sum
  EXPECT_EQ(order.LastModifiedTime(), TOrdersTimes::otPaid);

  ASSERT_EQ(order.Items().size(), 2u);
  const TOrderLine& menu = *order.Items()[0];
  EXPECT_EQ(menu.ItemType(), TItemType::itMenu);
  EXPECT_EQ(menu.ItemCode(), "1001");
  EXPECT_EQ(menu.Name(), "Big Menu");
  EXPECT_EQ(menu.OfType(), "Product");
  EXPECT_EQ(menu.Quantity(), 1);
  EXPECT_DOUBLE_EQ(menu.UnitPrice(), 5.5);
  // The menu holds a recipe grill, a plain item and the cola, which brings its own grill.
  ASSERT_EQ(menu.Items().size(), 3u);
  EXPECT_EQ(menu.Items()[0]->ItemType(), TItemType::itGrill);
  EXPECT_EQ(menu.Items()[0]->OfType(), "Recipe");
  EXPECT_EQ(menu.Items()[1]->ItemType(), TItemType::itItem);
  const TOrderLine& cola = *menu.Items()[2];
  EXPECT_EQ(cola.ItemType(), TItemType::itItem);  // its grill is no recipe
  // The cola reports Level 1 although it sits under the menu, while its own grill reports Level 2.
  EXPECT_EQ(cola.Level(), 1);
  ASSERT_EQ(cola.Items().size(), 1u);
  EXPECT_EQ(cola.Items()[0]->Name(), "No ice");
  EXPECT_EQ(cola.Items()[0]->Level(), 2);

  const TOrderLine& burger = *order.Items()[1];
  EXPECT_EQ(burger.ItemType(), TItemType::itItem);
  EXPECT_EQ(burger.Quantity(), 2);
  EXPECT_EQ(burger.PromoQuantity(), 1);
  EXPECT_EQ(burger.VoidedQuantity(), 0);
  EXPECT_DOUBLE_EQ(burger.TotalPrice(), 2.4);
  // LineTotal comes out 0.3 above the line's own TotalPrice of 2.4.
  EXPECT_DOUBLE_EQ(LineTotal(burger), 2.7);

  ASSERT_EQ(order.Tenders().size(), 2u);
  const TTenderLine& visa = *order.Tenders()[1];
  EXPECT_EQ(visa.Code(), "7");
  EXPECT_EQ(visa.Kind(), "2");
  EXPECT_EQ(visa.Category(), "Card");
  EXPECT_EQ(visa.Name(), "Visa");
  EXPECT_DOUBLE_EQ(visa.Value(), -1.3);
  EXPECT_EQ(visa.Quantity(), 1);

  EXPECT_EQ(order.ExtraInfoSO()["Value"],
            nlohmann::ordered_json::parse(R"({"loyaltyId":"AB12","points":120})"));
  ASSERT_TRUE(order.ExtraInfoSO().contains("Customer"));
  EXPECT_EQ(order.ExtraInfoSO()["Customer"]["Name"], "Lane 1");
  // Exactly two keys: the parsed ExtraInfo under "Value" and the Customer element.
  EXPECT_EQ(order.ExtraInfoSO().size(), 2u);
}

// Neither the root name nor how deep Header and Order sit matters.
TEST(NewPos6ImporterTest, PartsAreFoundAnywhereUnderAnyRoot) {
  TOrder order;
  ASSERT_TRUE(ImportText(order, R"(<Whatever><Deep><Header OrderSeqNo="5" PODType="FC"/></Deep>
      <Deeper><X><Order><Item Cod="1"/></Order></X></Deeper></Whatever>)"));
  EXPECT_EQ(order.OrderNumber(), "5");
  EXPECT_EQ(order.DeviceType(), "FC");
  EXPECT_EQ(order.Items().size(), 1u);
}

// The order total wins over the header total, and a header total of zero counts as missing; the
// fallback adds every line and sub-line: 3.00 + 0.50 + 3.00 = 6.5.
TEST(NewPos6ImporterTest, TotalIsTheLineSumOnlyWhenTheDocumentGivesNone) {
  struct Case {
    std::string header, order;
    double expected;
  };
  const std::string lines = R"(<Item TotalPrice="3.00"><Grill TotalPrice="0.50"/></Item>)"
                            R"(<Item TotalPrice="3.00"/>)";
  const std::vector<Case> cases = {
      {R"(TotalPrice="10.00")", "", 10},
      {"", R"(OrderTotalAmount="12.00")", 12},
      {R"(TotalPrice="10.00")", R"(OrderTotalAmount="11.00")", 11},
      {"", "", 6.5},
      {R"(TotalPrice="0.00")", "", 6.5},
  };
  for (const Case& c : cases) {
    TOrder order;
    ASSERT_TRUE(ImportText(order, Np6("<Header " + c.header + "/><Order " + c.order + ">" +
                                      lines + "</Order>")));
    EXPECT_DOUBLE_EQ(order.TotalValue(), c.expected) << c.header << c.order;
  }
}

TEST(NewPos6ImporterTest, LineKindsComeFromElementNamesAndRecipeGrills) {
  TOrder order;
  // The Grill and Tender directly under Order, and the loose text, make no lines; tenders are not
  // read from inside Order.
  ASSERT_TRUE(ImportText(order, Np6(R"(<Order>
      <Item Cod="1"><Grill Type="recipe"/></Item>
      <Item Cod="2"><Grill Type="Extra"/><Modifier Cod="m"/><!-- note --></Item>
      <ITEM Cod="3"><grill Type="RECIPE"/></ITEM>
      <Grill Cod="4"/>
      <Tender Code="9"/>
      text
    </Order>)")));
  ASSERT_EQ(order.Items().size(), 3u);
  // Items 1 and 3 are menus because their grill's Type is recipe, compared without case, and
  // element names also ignore case.
  EXPECT_EQ(order.Items()[0]->ItemType(), TItemType::itMenu);
  EXPECT_EQ(order.Items()[1]->ItemType(), TItemType::itItem);
  // Sub-lines of item 2 are the Extra grill, the Modifier and the comment, in document order.
  ASSERT_EQ(order.Items()[1]->Items().size(), 3u);  // the comment is a line too
  EXPECT_EQ(order.Items()[1]->Items()[1]->ItemType(), TItemType::itNotSet);
  EXPECT_EQ(order.Items()[1]->Items()[1]->ItemCode(), "m");
  EXPECT_EQ(order.Items()[1]->Items()[2]->ItemType(), TItemType::itNotSet);
  EXPECT_EQ(order.Items()[2]->ItemType(), TItemType::itMenu);
  EXPECT_TRUE(order.Tenders().empty());
}

// Both NP6 importers read the child nodes of "Header" and of a line element alike:
// every child node counts, text, CDATA and comments included.
TEST(NewPos6ImporterTest, HeaderAndLineChildNodesReadAsInTheExtendedDocument) {
  // Header children become ExtraInfoSO keys in document order: an element yields an object of its
  // attributes and children, while text, comments and CDATA yield empty objects under their DOM
  // node names.
  const struct {
    std::string Children;
    std::string ExtraInfo;
  } headers[] = {
      {"", "{}"},
      {R"(<A x="1"/>)", R"({"A":{"x":1}})"},
      {"note", R"({"#text":{}})"},
      {"<!-- c -->", R"({"#comment":{}})"},
      {"<![CDATA[d]]>", R"({"#cdata-section":{}})"},
      {R"(note<!-- c --><A x="1"/><![CDATA[d]]>)", R"({"#text":{},"#comment":{},"A":{"x":1},"#cdata-section":{}})"},
      {"  <A><B>t</B></A>  ", R"({"A":{"B":"t"}})"},  // blanks alone are no node
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.Children);
    TOrder np6, extended;
    ASSERT_TRUE(ImportText(np6, Np6("<Header>" + c.Children + "</Header>")));
    ASSERT_TRUE(test::ImportText<TNewPos6ExtendedImporter>(
        extended, "<NewPosOrder><Header>" + c.Children + "</Header></NewPosOrder>"));
    EXPECT_EQ(np6.ExtraInfoSO().dump(), c.ExtraInfo);
    EXPECT_EQ(extended.ExtraInfoSO().dump(), c.ExtraInfo);
  }

  // Under a line, each child node becomes a sub-line; only Grill gets a kind, and blanks around
  // elements make no node.
  const struct {
    std::string Children;
    std::vector<TItemType> Kinds;  // of the sub-lines, in order
  } lines[] = {
      {"", {}},
      {"<Grill/>", {TItemType::itGrill}},
      {"<!-- c -->", {TItemType::itNotSet}},
      {"text", {TItemType::itNotSet}},
      {"<![CDATA[x]]>", {TItemType::itNotSet}},
      {"<Grill/><!-- c -->text<Modifier/>",
       {TItemType::itGrill, TItemType::itNotSet, TItemType::itNotSet, TItemType::itNotSet}},
      {" <Grill/> ", {TItemType::itGrill}},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.Children);
    TOrder np6, extended;
    ASSERT_TRUE(ImportText(np6, Np6(R"(<Order><Item Cod="1">)" + c.Children + "</Item></Order>")));
    ASSERT_TRUE(test::ImportText<TNewPos6ExtendedImporter>(
        extended, R"(<NewPosOrder><Order><Product code="1">)" + c.Children + "</Product></Order></NewPosOrder>"));
    // Both importers must give the same sub-line kinds for the same children.
    for (const TOrder* order : {&np6, &extended}) {
      ASSERT_EQ(order->Items().size(), 1u);
      const auto& subLines = order->Items()[0]->Items();
      ASSERT_EQ(subLines.size(), c.Kinds.size());
      for (size_t i = 0; i < subLines.size(); ++i) EXPECT_EQ(subLines[i]->ItemType(), c.Kinds[i]) << i;
    }
  }
}

TEST(NewPos6ImporterTest, OrderElementReplacesLinesTendersAndTotals) {
  TOrder order;
  ASSERT_TRUE(ImportText(order, std::string(kNP6Order)));
  ASSERT_EQ(order.Tenders().size(), 2u);

  // A document without "Order" leaves lines, tenders and totals alone.
  ASSERT_TRUE(ImportText(order, Np6(R"(<Header OrderSeqNo="1043"/>)")));
  EXPECT_EQ(order.OrderNumber(), "1043");
  EXPECT_EQ(order.Items().size(), 2u);
  EXPECT_EQ(order.Tenders().size(), 2u);
  EXPECT_DOUBLE_EQ(order.TotalValue(), 8.7);

  // Reusing the order: nothing accumulates, header values not in the new document stay.
  ASSERT_TRUE(ImportText(order, Np6(R"(<Header OrderState="5"/><Order><Item TotalPrice="2.00"/></Order>)")));
  EXPECT_EQ(order.OrderState(), "5");
  EXPECT_EQ(order.WorkStation(), "3");
  EXPECT_EQ(order.Items().size(), 1u);
  EXPECT_TRUE(order.Tenders().empty());
  EXPECT_DOUBLE_EQ(order.TotalValue(), 2.0);
  EXPECT_EQ(order.TotalTax(), 0);
}

// Header values are stored as they are read, so the import fails at the short sale time with
// number and start time already set and status never reached.
TEST(NewPos6ImporterTest, ConversionErrorFailsTheImportAfterTheRowsBeforeIt) {
  TOrder order;
  std::string error;
  EXPECT_FALSE(ImportText(order, Np6(R"(<Header OrderSeqNo="77" OrderStartTime="093005"
      OrderSaleTime="0930" OrderStatus="B"/>)"), &error));
  EXPECT_EQ(error, "'' is not a valid integer value");
  EXPECT_EQ(order.OrderNumber(), "77");
  EXPECT_EQ(order.OrderStartTime(), EncodeTime(9, 30, 5, 0));
  EXPECT_EQ(order.OrderStatus(), "");

  EXPECT_FALSE(ImportText(order, Np6(R"(<Order><Item Qty="two"/></Order>)"), &error));
  EXPECT_EQ(error, "'two' is not a valid integer value");
}

TEST(NewPos6ImporterTest, ExtraInfoValueIsStoredAsJson) {
  struct Case {
    std::string element;
    nlohmann::ordered_json expected;
  };
  // The attribute name ignores case, entity-escaped quotes decode before JSON parsing, a missing
  // value gives an empty object, and unparsable JSON gives null.
  const std::vector<Case> cases = {
      {R"(<ExtraInfo value="{&amp;quot;a&amp;quot;:1}"/>)", {{"a", 1}}},
      {R"(<ExtraInfo VALUE="[1,2]"/>)", nlohmann::ordered_json::array({1, 2})},
      {R"(<ExtraInfo/>)", nlohmann::ordered_json::object()},
      {R"(<ExtraInfo value="{broken"/>)", nullptr},
      // Brackets inside a JSON string do not count as nesting.
      {R"(<ExtraInfo value='{"s":")" + std::string(300, '[') + R"("}'/>)",
       {{"s", std::string(300, '[')}}},
  };
  for (const Case& c : cases) {
    TOrder order;
    // Seeding "Value" shows that every case overwrites it, including the empty and broken ones.
    order.ExtraInfoSO()["Value"] = "earlier";
    ASSERT_TRUE(ImportText(order, Np6(c.element)));
    EXPECT_EQ(order.ExtraInfoSO()["Value"], c.expected) << c.element;
  }
}

TEST(NewPos6ImporterTest, DecimalSeparatorIsSharedByEveryImporter) {
  // The separators are set through an importer that has no order and then used by a different
  // importer.
  IPtr<IImporter> setter = ImporterFor(nullptr);
  setter->setDecimalSeparator(',');
  setter->setThousandSeparator('.');
  TOrder order;
  const bool ok = ImportText(order, Np6(R"(<Order OrderTotalAmount="12,50"/>)"));
  // Both separators are put back through NewPos6Map before the checks, so a failure cannot leave
  // them swapped for later tests.
  NewPos6Map().SetDecimalSeparator('.');
  NewPos6Map().SetThousandSeparator(',');
  EXPECT_TRUE(ok);
  EXPECT_DOUBLE_EQ(order.TotalValue(), 12.5);
}

// ---------------------------------------------------------------------------------------
// The importer frame

TEST(NewPos6ImporterTest, EveryRouteNeedsAnOrder) {
  // Every route checks for an order first, so the file route never reports the missing file and
  // the stream is not read.
  IPtr<IImporter> importer = ImporterFor(nullptr);
  std::istringstream stream{std::string(kNP6Order)};
  EXPECT_FALSE(importer->ImportOrder(std::string(kNP6Order), TImportFormats::ifXML));
  EXPECT_EQ(importer->GetLastError(), "Order object not assigned");
  EXPECT_FALSE(importer->ImportOrder("/tmp/none.xml", TImportFormats::ifFile));
  EXPECT_EQ(importer->GetLastError(), "Order object not assigned");
  EXPECT_FALSE(importer->ImportOrder(stream));
  EXPECT_EQ(importer->GetLastError(), "Order object not assigned");
  EXPECT_EQ(importer->GetOrder(), nullptr);
}

TEST(NewPos6ImporterTest, FrameFailuresGiveTheirTexts) {
  test::TempFolder folder;
  TOrder order;
  IPtr<IImporter> importer = ImporterFor(&order);
  EXPECT_EQ(importer->GetOrder(), &order);

  EXPECT_FALSE(importer->ImportOrder(folder / "missing.xml", TImportFormats::ifFile));
  EXPECT_EQ(importer->GetLastError(), "Import file (" + folder / "missing.xml" + ") does not exists");

  std::istringstream empty;
  EXPECT_FALSE(importer->ImportOrder(empty));
  EXPECT_EQ(importer->GetLastError(), "Stream length is zero");

  // The JSON format is refused without replacing the previous error.
  EXPECT_FALSE(importer->ImportOrder(R"({"a":1})", TImportFormats::ifJson));
  EXPECT_EQ(importer->GetLastError(), "Stream length is zero");  // unchanged

  // A successful import leaves the last error as it was.
  EXPECT_TRUE(importer->ImportOrder(std::string(kNP6Order), TImportFormats::ifXML));
  EXPECT_EQ(importer->GetLastError(), "Stream length is zero");
}

TEST(NewPos6ImporterTest, HostileDocumentsFailWithAReason) {
  std::string nested;
  // 100000 nested, unclosed Item elements, which must fail as invalid XML rather than exhaust the
  // parser.
  for (int i = 0; i < 100000; ++i) nested += "<Item>";
  std::string huge = Np6("<Order>");
  // The padding alone is kTMaxDocumentSize bytes, so the wrapped document is larger than the limit
  // by its tags.
  huge += std::string(TOrderImporter::kMaxDocumentSize, ' ');
  huge += "</Order>";
  struct Case {
    std::string document;
    std::string errorStart;
  };
  // Errors are matched by prefix only, via rfind at position 0, since the parser's detail text
  // follows.
  const std::vector<Case> cases = {
      {"", "Invalid XML document"},
      {"not xml at all", "Invalid XML document"},
      {"<Header OrderSeqNo=\"1\">", "Invalid XML document"},
      {"<!-- only a comment -->", "Invalid XML document"},
      {Np6("<Order>" + nested + "</Order>"), "Invalid XML document"},
      {huge, "Document too large"},
      {Np6("<ExtraInfo value=\"" + std::string(300, '[') + "\"/>"),
       "JSON value nested deeper than 256 levels"},
      {Np6("<Header><Pos><Data v=\"" + std::string(1000000, '{') + "\"/></Pos></Header>"),
       "JSON value nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    TOrder order;
    std::string error;
    EXPECT_FALSE(ImportText(order, c.document, &error)) << c.document.substr(0, 60);
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
  }
}

TEST(NewPos6ImporterTest, ExternalEntitiesAreNeverResolved) {
  TOrder order;
  // The entity reference is kept as literal text rather than being expanded from the file it
  // names.
  ASSERT_TRUE(ImportText(order, R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>
      <x><Header OrderSeqNo="&e;"/></x>)"));
  EXPECT_EQ(order.OrderNumber(), "&e;");
}

TEST(NewPos6ImporterTest, MalformedUtf8IsReplacedNotPassedOn) {
  TOrder order;
  // The stray byte is not valid UTF-8 and must come out as the replacement character, while the
  // valid two-byte sequence after it is kept.
  ASSERT_TRUE(ImportText(order, Np6("<Order><Item Name=\"Caf\xE9 \xC3\xA9\"/></Order>")));
  EXPECT_EQ(order.Items()[0]->Name(), "Caf\xEF\xBF\xBD \xC3\xA9");
}

TEST(NewPos6ImporterTest, StreamAndFileRoutesEmptyTheOrderFirst) {
  test::TempFolder folder;
  const std::string withoutHeader = Np6(R"(<Order><Item Cod="1"/></Order>)");
  test::WriteFile(folder / "order.xml", withoutHeader);
  // UTF-16 with a byte order mark is read as such.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII byte followed by a zero byte is little-endian UTF-16, matching the mark written
  // first.
  for (char c : withoutHeader) utf16 += {c, '\0'};
  test::WriteFile(folder / "order16.xml", utf16);

  // Route 0 reads a stream with a UTF-8 byte order mark, route 1 the UTF-8 file and route 2 the
  // UTF-16 file.
  for (int route = 0; route < 3; ++route) {
    TOrder order;
    order.SetOrderNumber("old");
    IPtr<IImporter> importer = ImporterFor(&order);
    std::istringstream stream("\xEF\xBB\xBF" + withoutHeader);  // with a byte order mark
    const bool ok = route == 0   ? importer->ImportOrder(stream)
                    : route == 1 ? importer->ImportOrder(folder / "order.xml", TImportFormats::ifFile)
                                 : importer->ImportOrder(folder / "order16.xml", TImportFormats::ifFile);
    ASSERT_TRUE(ok) << route << importer->GetLastError();
    // These routes empty the order before importing, so the old number and the workstation are
    // gone although the document has no header.
    EXPECT_EQ(order.OrderNumber(), "") << route;
    EXPECT_EQ(order.WorkStation(), "") << route;
    ASSERT_EQ(order.Items().size(), 1u);
    EXPECT_EQ(order.Items()[0]->ItemCode(), "1");
  }

  // The text route does not.
  TOrder order;
  order.SetOrderNumber("old");
  ASSERT_TRUE(ImportText(order, withoutHeader));
  // The text route keeps the earlier number and leaves WorkStation at "1", where the other routes
  // emptied it.
  EXPECT_EQ(order.OrderNumber(), "old");
  EXPECT_EQ(order.WorkStation(), "1");
}

}  // namespace
}  // namespace korva
