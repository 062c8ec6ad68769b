// The REST POS JSON importer and the two order writers of the TillGate module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "common/DateTime.h"
#include "common/platform/CodePage.h"
#include "intake/GenericXMLImporter.h"
#include "intake/NewPos6Importer.h"
#include "intake/Order.h"
#include "plugins/tillgate/BrainPOSImporter.h"
#include "plugins/tillgate/GenericXMLExporterV0.h"
#include "plugins/tillgate/Newpos6Exporter.h"
#include "support/ImportText.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// A REST POS order event with an item, nested modifiers, a promotion line and Loyalty.
constexpr char kOrderEvent[] = R"({
  "OrderNumber": "A-17", "WorkstationId": "3", "TotalAmount": 1250,
  "OrderState": {"OrderStatus": "open", "PaymentStatus": "unpaid"},
  "Items": [
    {"ItemQuantity": 2, "ItemFriendlyName": "Burger", "ItemPosName": "B1", "ItemSubPrice": 150,
     "Modifiers": [{"ModifierQuantity": 1, "ModifierFriendlyName": "Cheese", "ModifierPosName": "C",
                    "ModifierSubPrice": 30,
                    "Modifiers": [{"ModifierQuantity": 1, "ModifierFriendlyName": "Extra",
                                   "ModifierPosName": "X", "ModifierSubPrice": 0}]}]},
    {"ItemQuantity": 1, "ItemFriendlyName": "Fries", "ItemPosName": "F1", "ItemSubPrice": 115,
     "IsPromo": true}
  ],
  "Loyalty": {"Card": "1234", "Points": 7}
})";

// Runs a fresh TBrainPOSImporter over the text as JSON into an existing order, so successive calls
// layer events onto the same order; the importer's last error is copied out on request, whether or
// not the import succeeded.
bool Apply(TOrder& order, const std::string& json, std::string* error = nullptr) {
  IPtr<IImporter> importer(new TBrainPOSImporter());
  importer->SetOrder(&order);
  const bool ok = importer->ImportOrder(json, TImportFormats::ifJson);
  if (error) *error = importer->GetLastError();
  return ok;
}

// One full order event fills the order while leaving fields the event does not carry, such as the
// business date and the screen name, as they were.
TEST(BrainPOSImporterTest, ImportsAnOrderEvent) {
  TOrder order;
  order.SetCurrentScreenName("Main");
  std::string error;
  ASSERT_TRUE(Apply(order, kOrderEvent, &error)) << error;
  EXPECT_EQ(order.OrderNumber(), "A-17");
  EXPECT_EQ(order.WorkStation(), "3");
  // TotalAmount is in hundredths: 1250 / 100 = 12.5.
  EXPECT_DOUBLE_EQ(order.TotalValue(), 12.5);
  // The status "open" with an unpaid payment maps to state "1".
  EXPECT_EQ(order.OrderState(), "1");
  EXPECT_EQ(order.BusinessDate(), Date());
  EXPECT_EQ(order.CurrentScreenName(), "Main");
  ASSERT_EQ(order.Items().size(), 2u);
  const TOrderLine& burger = *order.Items()[0];
  EXPECT_EQ(burger.ItemType(), TItemType::itItem);
  EXPECT_EQ(burger.ItemCode(), "B1");
  EXPECT_EQ(burger.Name(), "Burger");
  // ItemSubPrice 150 gives a unit price of 1.5; with ItemQuantity 2 the line total is 3.0.
  EXPECT_DOUBLE_EQ(burger.UnitPrice(), 1.5);
  EXPECT_DOUBLE_EQ(burger.TotalPrice(), 3.0);
  // An item without IsPromo has a promotion quantity of 0.
  EXPECT_EQ(burger.PromoQuantity(), 0);
  ASSERT_EQ(burger.Items().size(), 1u);
  // Modifiers become itGrill lines at every nesting depth, each under the line it modifies.
  EXPECT_EQ(burger.Items()[0]->ItemType(), TItemType::itGrill);
  ASSERT_EQ(burger.Items()[0]->Items().size(), 1u);
  EXPECT_EQ(burger.Items()[0]->Items()[0]->ItemCode(), "X");
  EXPECT_EQ(burger.Items()[0]->Items()[0]->ItemType(), TItemType::itGrill);
  // IsPromo on the second item gives a promotion quantity of 1, and its unit price still comes
  // from ItemSubPrice 115.
  EXPECT_EQ(order.Items()[1]->PromoQuantity(), 1);
  EXPECT_DOUBLE_EQ(order.Items()[1]->UnitPrice(), 1.15);
  // The Loyalty object is copied into the order's extra information unchanged.
  EXPECT_EQ(order.ExtraInfoSO()["Loyalty"]["Card"], "1234");
}

// Each case is applied to an order first filled from kOrderEvent, so State and Lines show what
// that event changed and what it left alone.
TEST(BrainPOSImporterTest, EventKindsAndStates) {
  struct Case {
    const char* Event;
    bool Result;
    const char* State;
    size_t Lines;
  };
  // Stored with PAID gives "5", canceled with paid gives "9", and Stored without a payment status
  // gives "3". Tender events set "2" or "1" and keep the two lines. A page event keeps both the
  // state and the lines, and a Loyalty-only event is refused. The array [1,"x",{...}] still yields
  // three lines, while a non-array Items yields none.
  const Case cases[] = {
      {R"({"OrderState":{"OrderStatus":"Stored","PaymentStatus":"PAID"}})", true, "5", 0},
      {R"({"OrderState":{"OrderStatus":"canceled","PaymentStatus":"paid"}})", true, "9", 0},
      {R"({"OrderState":{"OrderStatus":"STORED"}})", true, "3", 0},
      {R"({"TenderPageDetected":true})", true, "2", 2},
      {R"({"TenderPageDetected":false})", true, "1", 2},
      {R"({"PageIdentifier":"Drinks"})", true, "x", 2},
      {R"({"Loyalty":{"a":1}})", false, "x", 2},
      // Members of other kinds read as 0, empty text or false.
      {R"({"OrderState":[],"OrderNumber":{},"TotalAmount":"abc","Items":[1,"x",{"ItemQuantity":"2"}]})",
       true, "1", 3},
      {R"({"OrderState":{},"Items":{"not":"an array"},"TotalAmount":1e300})", true, "1", 0},
  };
  for (const Case& c : cases) {
    TOrder order;
    ASSERT_TRUE(Apply(order, kOrderEvent));
    // Forcing the state to "x" makes an untouched state visible as "x".
    order.SetOrderState("x");
    EXPECT_EQ(Apply(order, c.Event), c.Result) << c.Event;
    EXPECT_EQ(order.OrderState(), c.State) << c.Event;
    EXPECT_EQ(order.Items().size(), c.Lines) << c.Event;
  }
  // A page event on an empty order stores its PageIdentifier as the current screen name.
  TOrder order;
  ASSERT_TRUE(Apply(order, R"({"PageIdentifier":"Drinks"})"));
  EXPECT_EQ(order.CurrentScreenName(), "Drinks");
}

// Empty text, a cut-off object, an array, a number, null, text trailing an object and bytes that
// are no UTF-8 text are all refused with an error, and the order keeps its number.
TEST(BrainPOSImporterTest, RefusesWhatIsNoEvent) {
  for (const char* text : {"", "{", "[1,2]", "42", "null", "{\"a\":1}{", "\xff\xfe"}) {
    TOrder order;
    order.SetOrderNumber("keep");
    std::string error;
    EXPECT_FALSE(Apply(order, text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(order.OrderNumber(), "keep");
  }
  // Asking for the XML format is refused without setting any error text.
  IPtr<IImporter> importer(new TBrainPOSImporter());
  TOrder order;
  importer->SetOrder(&order);
  EXPECT_FALSE(importer->ImportOrder(kOrderEvent, TImportFormats::ifXML));
  EXPECT_EQ(importer->GetLastError(), "");
}

// UTF-16 bytes of a UTF-8 text, after the byte order mark of their order.
std::string Utf16WithMark(const std::string& Text, bool BigEndian) {
  std::string bytes = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : Utf8ToUtf16(Text)) {
    // The cast to char keeps the low eight bits of each shifted or masked value.
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += BigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// Every route reads the lenient JSON the module's event routes accept. The stream route
// reads UTF-8 (a mark does no harm); the file route decodes by the byte order mark
// (UTF-8, UTF-16 of either order), and without one in the 8-bit code page.
TEST(BrainPOSImporterTest, EveryRouteReadsLenientJsonInItsEncoding) {
  enum class TRoute { Text, Stream, File };
  // Unquoted keys, single-quoted text with escaped quotes, a line comment and a trailing comma; a
  // successful read yields the text held in page, with the escapes undone.
  const std::string relaxed = "{PageIdentifier:'Caf\xC3\xA9 \\'1\\'', // the page\n OrderState:{},}";
  const std::string page = "Caf\xC3\xA9 '1'";
  // Among the cases, a byte that is not valid UTF-8 on the stream route becomes the replacement
  // character's bytes. A UTF-16 mark on the stream route fails. A file without a mark is read
  // through the 8-bit code page, and a truncated UTF-16 file fails.
  const struct {
    TRoute Route;
    std::string Bytes;
    const char* Page;  // nullptr: the import fails
  } cases[] = {
      {TRoute::Text, relaxed, page.c_str()},
      {TRoute::Text, "{PageIdentifier:'a' /* open", nullptr},
      {TRoute::Stream, relaxed, page.c_str()},
      {TRoute::Stream, "\xEF\xBB\xBF" + relaxed, page.c_str()},
      {TRoute::Stream, "{PageIdentifier:'Caf\xE9'}", "Caf\xEF\xBF\xBD"},  // not UTF-8
      {TRoute::Stream, "\xFF\xFE{", nullptr},
      {TRoute::File, "\xEF\xBB\xBF" + relaxed, page.c_str()},
      {TRoute::File, Utf16WithMark(relaxed, false), page.c_str()},
      {TRoute::File, Utf16WithMark(relaxed, true), page.c_str()},
      {TRoute::File, "{PageIdentifier:'Caf\xE9 \x80'}", "Caf\xC3\xA9 \xE2\x82\xAC"},  // 8-bit code page
      {TRoute::File, Utf16WithMark("{PageIdentifier:", false), nullptr},
  };
  // One folder serves all cases; each file case overwrites event.json before importing it.
  test::TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Route));
    SCOPED_TRACE(c.Bytes);
    TOrder order;
    // "before" stays only when the import fails, which is how failures are told apart from a page
    // that was read.
    order.SetCurrentScreenName("before");
    IPtr<IImporter> importer(new TBrainPOSImporter());
    importer->SetOrder(&order);
    bool ok = false;
    if (c.Route == TRoute::Text) {
      ok = importer->ImportOrder(c.Bytes, TImportFormats::ifJson);
    } else if (c.Route == TRoute::Stream) {
      std::istringstream stream(c.Bytes);
      ok = importer->ImportOrder(stream);
    } else {
      test::WriteFile(folder / "event.json", c.Bytes);
      ok = importer->ImportOrder(folder / "event.json", TImportFormats::ifFile);
    }
    // Success is expected exactly when a page is given; on a mismatch the importer's error is
    // printed.
    EXPECT_EQ(ok, c.Page != nullptr) << importer->GetLastError();
    EXPECT_EQ(order.CurrentScreenName(), c.Page ? c.Page : "before");
    // Every failing route, whatever its encoding, reports an error beginning with "Invalid JSON".
    if (!c.Page) EXPECT_TRUE(importer->GetLastError().starts_with("Invalid JSON")) << importer->GetLastError();
  }
}

// Stored is matched without regard to case, and a null or non-object value is never a stored
// order. A PageIdentifier member, even an empty one, makes a page event, while a tender event does
// not.
TEST(BrainPOSImporterTest, TellsStoredAndPageEvents) {
  using J = nlohmann::ordered_json;
  EXPECT_TRUE(IsStoredOrderMessage(J::parse(R"({"OrderState":{"OrderStatus":"StOrEd"}})")));
  EXPECT_FALSE(IsStoredOrderMessage(J::parse(R"({"OrderState":{"OrderStatus":"paid"}})")));
  EXPECT_FALSE(IsStoredOrderMessage(J()));
  EXPECT_FALSE(IsStoredOrderMessage(J::parse("[]")));
  EXPECT_TRUE(IsPageMessage(J::parse(R"({"PageIdentifier":""})")));
  EXPECT_FALSE(IsPageMessage(J::parse(R"({"TenderPageDetected":true})")));
}

// Writes the imported order as an eCOCsaleInfo document and reads it back with the NP6 importer to
// check that number, workstation, state, items, quantities and nested modifiers all survive.
TEST(Newpos6ExporterTest, AnOrderReadsBackThroughTheNP6Importer) {
  TOrder order;
  ASSERT_TRUE(Apply(order, kOrderEvent));
  IPtr<IExporter> exporter(new TNewpos6Exporter());
  exporter->SetOrder(&order);
  const std::string text = exporter->OrderAsString();
  ASSERT_TRUE(text.starts_with("<eCOCsaleInfo>")) << text;
  EXPECT_NE(text.find("<Grill "), std::string::npos) << text;
  // The extra information is written as compact JSON inside a value attribute, with its quotes
  // escaped as &quot;.
  EXPECT_NE(text.find(R"(value="{&quot;Loyalty&quot;:{&quot;Card&quot;:&quot;1234&quot;,&quot;Points&quot;:7}}")"),
            std::string::npos)
      << text;

  TOrder back;
  std::string error;
  ASSERT_TRUE(test::ImportText<TNewPos6Importer>(back, text, &error)) << error << "\n" << text;
  EXPECT_EQ(back.OrderNumber(), "A-17");
  EXPECT_EQ(back.WorkStation(), "3");
  EXPECT_EQ(back.OrderState(), "1");
  ASSERT_EQ(back.Items().size(), 2u);
  EXPECT_EQ(back.Items()[0]->ItemCode(), "B1");
  EXPECT_EQ(back.Items()[0]->Name(), "Burger");
  EXPECT_EQ(back.Items()[0]->Quantity(), 2);
  ASSERT_EQ(back.Items()[0]->Items().size(), 1u);
  EXPECT_EQ(back.Items()[0]->Items()[0]->ItemType(), TItemType::itGrill);
  EXPECT_EQ(back.Items()[0]->Items()[0]->Name(), "Cheese");
  ASSERT_EQ(back.Items()[0]->Items()[0]->Items().size(), 1u);
  EXPECT_EQ(back.Items()[0]->Items()[0]->Items()[0]->ItemCode(), "X");
}

// An itInfo line is left out together with its child item. Even so, the document still has Header,
// Order and ExtraInfo in that order, with an empty JSON object as ExtraInfo both in the header and
// at the root.
TEST(Newpos6ExporterTest, EmptyOrderAndLeftOutLines) {
  TOrder order;
  auto info = std::make_unique<TOrderLine>();
  info->AssignItemType(TItemType::itInfo);
  auto child = std::make_unique<TOrderLine>();
  child->AssignItemType(TItemType::itItem);
  info->Items().push_back(std::move(child));
  order.Items().push_back(std::move(info));
  IPtr<IExporter> exporter(new TNewpos6Exporter());
  exporter->SetOrder(&order);
  pugi::xml_document document;
  // The output is parsed with pugixml so the test checks the element order rather than the raw
  // text.
  ASSERT_TRUE(document.load_string(exporter->OrderAsString().c_str()));
  const pugi::xml_node root = document.document_element();
  std::vector<std::string> names;
  for (const pugi::xml_node& child : root.children()) names.push_back(child.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Header", "Order", "ExtraInfo"}));
  EXPECT_STREQ(root.child("Header").child("ExtraInfo").attribute("value").value(), "{}");
  EXPECT_STREQ(root.child("ExtraInfo").attribute("value").value(), "{}");
  EXPECT_FALSE(root.child("Order").first_child());
}

TEST(GenericXMLExporterV0Test, WritesTheGenericDocument) {
  TOrder order;
  order.SetOrderNumber("R1");
  // Prices are written in hundredths: 1.239 appears as Price="123" and reads back as 1.23, so
  // anything past the hundredths is dropped, not rounded up.
  order.SetTotalValue(1.239);
  auto menu = std::make_unique<TOrderLine>();
  menu->AssignItemType(TItemType::itMenu);
  menu->SetItemCode("M");
  menu->SetQuantity(2);
  menu->SetTotalPrice(1.15);
  // The grill sub-line comes first and the item second; which kind comes first decides how the
  // sub-lines are written and read back below.
  for (TItemType type : {TItemType::itGrill, TItemType::itItem}) {
    auto sub = std::make_unique<TOrderLine>();
    sub->AssignItemType(type);
    menu->Items().push_back(std::move(sub));
  }
  order.Items().push_back(std::move(menu));
  // An itInfo line at top level is written as a NotSet element, not left out as the NP6 writer
  // does.
  auto info = std::make_unique<TOrderLine>();
  info->AssignItemType(TItemType::itInfo);
  order.Items().push_back(std::move(info));

  IPtr<IExporter> exporter(new TGenericXMLExporterV0());
  exporter->SetOrder(&order);
  const std::string text = exporter->OrderAsString();
  ASSERT_TRUE(text.starts_with("<Order><Header ReceiptNumber=\"R1\" Price=\"123\" ")) << text;
  // With no start date set, the header still carries an OrderStartDate value.
  EXPECT_NE(text.find("OrderStartDate=\"18991230000000\""), std::string::npos) << text;
  // Code/code and Qty/qty written once each; Price and TotalValue both carry the total.
  EXPECT_NE(text.find(R"(<Item Code="M" Qty="2" UnitPrice="0" Price="115" TotalValue="115" LongName="" ShortName="" Category="" VoidedQty="0" PromoRef=""><Modifier )"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<NotSet "), std::string::npos) << text;
  // Writing this order sets no error text.
  EXPECT_EQ(exporter->GetLastError(), "");

  TOrder back;
  std::string error;
  ASSERT_TRUE(test::ImportText<TGenericXMLImporter>(back, text, &error)) << error;
  EXPECT_EQ(back.OrderNumber(), "R1");
  // The 1.239 total reads back as 1.23 after its trip through hundredths.
  EXPECT_DOUBLE_EQ(back.TotalValue(), 1.23);
  ASSERT_EQ(back.Items().size(), 2u);
  // The first sub-line is no item: the sub-lines sit directly in the line, read back as item.
  EXPECT_EQ(back.Items()[0]->ItemType(), TItemType::itItem);
  // The menu's total 1.15, written as 115, reads back unchanged.
  EXPECT_DOUBLE_EQ(back.Items()[0]->TotalPrice(), 1.15);
  ASSERT_EQ(back.Items()[0]->Items().size(), 2u);
  // The info line comes back as itNotSet, not as itInfo.
  EXPECT_EQ(back.Items()[1]->ItemType(), TItemType::itNotSet);

  // First sub-line an item: one Items container, read back as a menu.
  std::swap(order.Items()[0]->Items()[0], order.Items()[0]->Items()[1]);
  // After the swap the item sub-line comes first, so the line is read back as a menu that still
  // holds both sub-lines.
  TOrder again;
  ASSERT_TRUE(test::ImportText<TGenericXMLImporter>(again, exporter->OrderAsString()));
  EXPECT_EQ(again.Items()[0]->ItemType(), TItemType::itMenu);
  EXPECT_EQ(again.Items()[0]->Items().size(), 2u);

  // An order with no lines still gets an empty Items element.
  TOrder empty;
  exporter->SetOrder(&empty);
  EXPECT_NE(exporter->OrderAsString().find("<Items/>"), std::string::npos);
}

}  // namespace
}  // namespace korva
