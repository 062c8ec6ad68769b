/*
 * Runs XML documents under a NewPosOrder root through the extended NP6 importer and checks the
 * TOrder they produce. The first test pins every field of a full sample order. The others isolate
 * single rules: the status-flag table, conversion failures and their exact messages, screen names
 * and day-fraction times, and line kinds taken from element names and product compositions. They
 * also cover header extensions stored as JSON, reuse of one order across imports, the decimal
 * separator shared across importers, and the import frame's routes.
 */
#include "intake/NewPos6ExtendedImporter.h"

#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "intake/NewPos6ExtendedMap.h"
#include "intake/Order.h"
#include "support/ImportText.h"
#include "support/SampleDocuments.h"

namespace korva {
namespace {

// Every test in this file goes through this one forwarder, which fixes the importer type for the
// shared helper; error, when given, is handed on to receive the failure text.
bool ImportText(TOrder& order, const std::string& xml, std::string* error = nullptr) {
  return test::ImportText<TNewPos6ExtendedImporter>(order, xml, error);
}

// Doc("") gives a document with only the empty root, which the frame test uses as otherwise valid
// input.
std::string Doc(const std::string& body) { return "<NewPosOrder>" + body + "</NewPosOrder>"; }

TEST(NewPos6ExtendedImporterTest, ImportsARealisticOrderExactly) {
  TOrder order;
  std::string error;
  ASSERT_TRUE(ImportText(order, std::string(test::kNP6ExtendedOrder), &error)) << error;

  EXPECT_EQ(order.CurrentScreenName(), "Main|Drinks|Pay");
  EXPECT_EQ(order.OrderStoreTime(), EncodeTime(12, 0, 0, 0));    // 500 thousandths of a day
  EXPECT_EQ(order.OrderTotalTime(), EncodeTime(12, 28, 48, 0));  // 520
  EXPECT_EQ(order.OrderNumber(), "1042");
  EXPECT_EQ(order.MultiOrder(), "1");
  EXPECT_DOUBLE_EQ(order.TotalValue(), 8.70);  // not scaled
  EXPECT_DOUBLE_EQ(order.TotalTax(), 0.95);
  EXPECT_DOUBLE_EQ(order.TotalDue(), 8.70);
  EXPECT_EQ(order.OrderSaleTime(), EncodeTime(14, 30, 5, 0));
  EXPECT_EQ(order.OrderState(), "3");  // status flag 64
  EXPECT_EQ(order.SaleType(), "DRIVE");
  EXPECT_EQ(order.BusinessDate(), EncodeDate(2021, 7, 20));
  EXPECT_EQ(order.CrewName(), "Anna");
  EXPECT_EQ(order.WorkStation(), "12");

  const auto& extra = order.ExtraInfoSO();
  // Header extensions land in ExtraInfoSO by key: Customer keeps its own entry, while the loyalty
  // fields, OpenChoices and PrompterMessages end up together inside the single "Value" object.
  EXPECT_EQ(extra["Customer"], nlohmann::ordered_json::parse(R"({"name":"Lane 1","visits":4})"));
  EXPECT_EQ(extra["Value"], nlohmann::ordered_json::parse(
                                R"({"member":"AB12","points":120,"OpenChoices":[{"code":"3001"}],)"
                                R"("PrompterMessages":{"Message":{"text":"Dessert?"}}})"));

  ASSERT_EQ(order.Items().size(), 2u);
  const TOrderLine& menu = *order.Items()[0];  // an Item and its Product make one line
  EXPECT_EQ(menu.ItemType(), TItemType::itMenu);  // product 1001 has a composition
  EXPECT_EQ(menu.Position(), 1);
  EXPECT_TRUE(menu.Selected());
  EXPECT_EQ(menu.OfType(), "Product");
  EXPECT_EQ(menu.ItemCode(), "1001");
  EXPECT_EQ(menu.Quantity(), 1);
  EXPECT_DOUBLE_EQ(menu.UnitPrice(), 5.5);
  EXPECT_DOUBLE_EQ(menu.TotalPrice(), 5.5);
  EXPECT_EQ(menu.Name(), "Big Menu");
  EXPECT_EQ(menu.Level(), 1);
  // Sub-lines report Level 2 under a top-level line of Level 1; the first comes from the
  // composition, the second from a solved choice.
  ASSERT_EQ(menu.Items().size(), 2u);
  EXPECT_EQ(menu.Items()[0]->ItemCode(), "2001");
  EXPECT_EQ(menu.Items()[0]->OfType(), "Recipe");  // the composition of 1001 names 2001
  EXPECT_EQ(menu.Items()[0]->ItemType(), TItemType::itItem);
  EXPECT_EQ(menu.Items()[0]->Level(), 2);
  EXPECT_EQ(menu.Items()[1]->OfType(), "ChoiceProduct");  // solvedChoice
  EXPECT_EQ(menu.Items()[1]->ItemType(), TItemType::itItem);

  const TOrderLine& burger = *order.Items()[1];
  EXPECT_EQ(burger.ItemType(), TItemType::itItem);
  EXPECT_EQ(burger.PromoQuantity(), 1);
  EXPECT_EQ(burger.Quantity(), 2);
  EXPECT_EQ(burger.Name(), "Crème burger");
  ASSERT_EQ(burger.Items().size(), 1u);
  // The burger's only sub-line is the grill, and the CHOICE class of its product turns it into an
  // OpenedChoice of kind itGrill.
  const TOrderLine& grill = *burger.Items()[0];
  EXPECT_EQ(grill.ItemType(), TItemType::itGrill);
  EXPECT_EQ(grill.OfType(), "OpenedChoice");  // its product's class is CHOICE
  EXPECT_EQ(grill.ItemCode(), "9200");
  EXPECT_EQ(grill.Name(), "Extra cheese");
  EXPECT_EQ(grill.ModifiedQuantity(), 1);
  EXPECT_DOUBLE_EQ(grill.TotalPrice(), 0.3);
  EXPECT_EQ(grill.Level(), 2);
}

TEST(NewPos6ExtendedImporterTest, StatusFlagsBecomeOrderStates) {
  // Each single-bit flag is looked up in a table; a combined value (3), a negative value and the
  // bits 256 and 16384 all give "0".
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"},   {"2", "2"},    {"4", "2"},    {"8", "1"},    {"16", "4"},   {"32", "1"},
      {"64", "3"},  {"128", "5"},  {"256", "0"},  {"512", "7"},  {"1024", "6"}, {"2048", "8"},
      {"4096", "9"}, {"8192", "21"}, {"16384", "0"}, {"3", "0"},  {"-1", "0"},
  };
  for (const auto& [flag, state] : cases) {
    TOrder order;
    // A fresh order per flag keeps a state from one case from leaking into the next.
    ASSERT_TRUE(ImportText(order, Doc(std::string(R"(<Order status=")") + flag + R"("/>)"))) << flag;
    EXPECT_EQ(order.OrderState(), state) << flag;
  }
}

// Each document carries exactly one unreadable value; the import must fail and report the
// conversion message verbatim, not a generic error.
TEST(NewPos6ExtendedImporterTest, ValuesThatCannotBeReadFailTheImportWithTheirMessage) {
  // A date or time too short to split ("202107", "0930") is reported as an empty value rather than
  // its own text, and a negative store time fails in time encoding.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<Order major="7" status="open"/>)", "'open' is not a valid integer value"},
      {R"(<Order major="7" totalAmount="12,50"/>)", "'12,50' is not a valid floating point value"},
      {R"(<Order major="7" businessDate="202107"/>)", "'' is not a valid integer value"},
      {R"(<Order major="7" saleTime="0930"/>)", "'' is not a valid integer value"},
      {R"(<Order major="7"><Item index="x"/></Order>)", "'x' is not a valid integer value"},
      {R"(<Order major="7"><Product qty="1.5"/></Order>)", "'1.5' is not a valid integer value"},
      {R"(<Header storeTime="-52"/><Order major="7"/>)", "Invalid argument to time encode"},
  };
  for (const auto& [body, message] : cases) {
    TOrder order;
    std::string error;
    EXPECT_FALSE(ImportText(order, Doc(body), &error)) << body;
    EXPECT_EQ(error, message) << body;
  }
  TOrder order;
  std::string error;
  // An unclosed root is checked only for containing the parser's prefix, since the rest of the
  // text comes from the XML parser.
  EXPECT_FALSE(ImportText(order, "<NewPosOrder><Order>", &error));
  EXPECT_NE(error.find("Invalid XML document"), std::string::npos) << error;
}

TEST(NewPos6ExtendedImporterTest, ScreensSaleTimeAndDayFractions) {
  TOrder order;
  order.SetCurrentScreenName("Before");
  // The sale time falls back to the moment of import, so it is bounded from below by a timestamp
  // taken just before.
  const TDateTime before = Now();
  ASSERT_TRUE(ImportText(order, Doc(R"(<Screen/><Header storeTime="abc" totalTime="1052"/>)")));
  EXPECT_EQ(order.CurrentScreenName(), "Before");      // one untitled screen: unchanged
  EXPECT_GE(order.OrderSaleTime(), before);            // no saleTime: the time of the import
  EXPECT_EQ(order.OrderStoreTime(), 0);                // not an integer: midnight
  // 52 thousandths of a day are 4492.8 seconds, 1:14:52.8, and the expected value keeps whole
  // seconds only.
  EXPECT_EQ(order.OrderTotalTime(), EncodeTime(1, 14, 52, 0));  // 1052 counts as 52

  // The same order is imported again to show how an untitled screen followed by a titled one
  // combines with the name already held.
  ASSERT_TRUE(ImportText(order, Doc(R"(<Screen/><Screen title="B"/>)")));
  EXPECT_EQ(order.CurrentScreenName(), "Before|B");
}

TEST(NewPos6ExtendedImporterTest, LinesOfEveryKind) {
  TOrder order;
  // The Product and Choice after the Order element make no lines of their own; they only feed the
  // composition and choice lookups used for lines inside Order.
  ASSERT_TRUE(ImportText(order, Doc(R"(<Order>
      <Item index="2" Type="X"/>
      <Product code="10" ProductClass="value_meal"><Product code="11"/><Composition/></Product>
      <grill code="20"/>
      <Other code="30"><Product code="31"/></Other>
      <Product code="a&quot;b"/>
    </Order>
    <Product code="a&quot;b"><Composition/></Product>
    <Choice code="31"/>)")));
  // Five top-level lines: the Item, the value_meal Product, the grill, the Other element and the
  // Product whose code holds a quote.
  ASSERT_EQ(order.Items().size(), 5u);
  const TOrderLine& item = *order.Items()[0];  // an Item without Product
  EXPECT_EQ(item.Position(), 2);
  EXPECT_EQ(item.OfType(), "X");
  EXPECT_EQ(item.ItemType(), TItemType::itNotSet);
  EXPECT_TRUE(item.Items().empty());

  const TOrderLine& meal = *order.Items()[1];
  EXPECT_EQ(meal.ItemType(), TItemType::itMenu);  // ProductClass, any case
  ASSERT_EQ(meal.Items().size(), 2u);
  EXPECT_EQ(meal.Items()[0]->ItemType(), TItemType::itItem);
  EXPECT_EQ(meal.Items()[0]->Level(), 2);
  EXPECT_EQ(meal.Items()[1]->ItemType(), TItemType::itNotSet);  // the composition is a sub-line too

  EXPECT_EQ(order.Items()[2]->ItemType(), TItemType::itGrill);  // element names ignore case
  EXPECT_EQ(order.Items()[2]->ItemCode(), "20");

  const TOrderLine& other = *order.Items()[3];  // another name: no map, no kind
  // An element name outside the map reads no attributes, so even its code attribute is ignored.
  EXPECT_EQ(other.ItemCode(), "");
  EXPECT_EQ(other.ItemType(), TItemType::itNotSet);
  ASSERT_EQ(other.Items().size(), 1u);
  EXPECT_EQ(other.Items()[0]->OfType(), "OpenedChoice");  // a Choice of its code exists

  // A code holding a double quote is compared like any other.
  EXPECT_EQ(order.Items()[4]->ItemType(), TItemType::itMenu);
}

// A line is a menu when a product of its code has a composition; a sub-line is a recipe
// when a product's composition carries its code.
TEST(NewPos6ExtendedImporterTest, MenusAndRecipesAreToldByTheirCompositions) {
  TOrder order;
  ASSERT_TRUE(ImportText(order, Doc(R"(<Order>
      <Product code="1"><Product code="2"/><Product code="3"/><Product code="4"/><Product code="5"/></Product>
    </Order>
    <Catalog>
      <Product code="1"><Composition code="2"/></Product>
      <Product code="3"><Composition/></Product>
      <Composition code="4"/>
      <product code="9"><Composition code="5"/></product>
    </Catalog>)")));
  // Only the Product under Order becomes a line; everything in Catalog is looked up, never
  // imported as a line.
  ASSERT_EQ(order.Items().size(), 1u);
  const TOrderLine& menu = *order.Items()[0];
  EXPECT_EQ(menu.ItemType(), TItemType::itMenu);
  EXPECT_EQ(menu.OfType(), "");  // a top-level line is never a recipe
  struct TCase {
    const char* Code;
    TItemType Type;
    const char* OfType;
  };
  // Product 1 is a menu through its composition and its children are checked one by one against
  // who names them.
  const TCase cases[] = {
      {"2", TItemType::itItem, "Recipe"},  // named by the composition of product 1
      {"3", TItemType::itMenu, ""},        // has a composition, named by none
      {"4", TItemType::itItem, ""},        // named by a composition outside a product
      {"5", TItemType::itItem, ""},        // element names found anywhere are exact
  };
  ASSERT_EQ(menu.Items().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TOrderLine& line = *menu.Items()[i];
    EXPECT_EQ(line.ItemCode(), cases[i].Code);
    EXPECT_EQ(line.ItemType(), cases[i].Type) << cases[i].Code;
    EXPECT_EQ(line.OfType(), cases[i].OfType) << cases[i].Code;
  }
}

TEST(NewPos6ExtendedImporterTest, ExtensionsThatCannotBeStoredAreSkipped) {
  // 300 opening brackets nest deeper than the JSON depth limit, so the Deep element is dropped
  // while the import itself still succeeds.
  const std::string deep(300, '[');
  TOrder order;
  std::string error;
  ASSERT_TRUE(ImportText(order, Doc("<Header><Deep value=\"" + deep + "\"/><Kept a=\"1\"/></Header>"
                                    "<LoyaltyStatus>not json</LoyaltyStatus>"
                                    "<OpenChoices>[1]</OpenChoices><PrompterMessages/>"),
                         &error))
      << error;
  EXPECT_FALSE(order.ExtraInfoSO().contains("Deep"));
  EXPECT_EQ(order.ExtraInfoSO()["Kept"]["a"], 1);
  EXPECT_TRUE(order.ExtraInfoSO()["Value"].is_null());  // not JSON: null; then no object to add to

  // A fresh order without loyalty data shows OpenChoices being put into a new "Value" object
  // rather than skipped.
  TOrder second;
  ASSERT_TRUE(ImportText(second, Doc("<OpenChoices>{\"a\":2}</OpenChoices>")));
  EXPECT_EQ(second.ExtraInfoSO()["Value"], nlohmann::ordered_json::parse(R"({"OpenChoices":{"a":2}})"));
}

// The first import sets totals and a line; the second document lacks them, so the checks below
// show each import starting totals and lines from zero.
TEST(NewPos6ExtendedImporterTest, TotalsAndLinesComeFromEachDocumentAlone) {
  TOrder order;
  ASSERT_TRUE(ImportText(order, Doc(R"(<Order totalAmount="5" totalDue="5"><Product code="1"/></Order>)")));
  ASSERT_TRUE(ImportText(order, Doc(R"(<Order totalTax="1"/>)")));
  EXPECT_EQ(order.TotalValue(), 0);
  EXPECT_EQ(order.TotalDue(), 0);
  EXPECT_EQ(order.TotalTax(), 1);
  EXPECT_TRUE(order.Items().empty());
}

TEST(NewPos6ExtendedImporterTest, SeparatorsAreSharedByEveryImporter) {
  // The separator is set on one importer and read by another created inside ImportText, so it is
  // process-wide state.
  IPtr<IImporter> setter(new TNewPos6ExtendedImporter());
  setter->setDecimalSeparator(',');
  TOrder order;
  std::string error;
  const bool ok = ImportText(order, Doc(R"(<Order totalAmount="12,50"/>)"), &error);
  // The separator is put back before any assertion can stop the test, so a failure cannot leave
  // the comma for later tests.
  setter->setDecimalSeparator('.');
  ASSERT_TRUE(ok) << error;
  EXPECT_DOUBLE_EQ(order.TotalValue(), 12.5);
}

TEST(NewPos6ExtendedImporterTest, FrameRoutes) {
  TOrder order;
  IPtr<IImporter> importer(new TNewPos6ExtendedImporter());
  // Without an order every format fails at once with the same text.
  EXPECT_FALSE(importer->ImportOrder(Doc(""), TImportFormats::ifXML));
  EXPECT_EQ(importer->GetLastError(), "Order object not assigned");
  importer->SetOrder(&order);
  // The JSON format is refused without writing a new error, so the previous message is still
  // there.
  EXPECT_FALSE(importer->ImportOrder("{}", TImportFormats::ifJson));
  EXPECT_EQ(importer->GetLastError(), "Order object not assigned");  // unchanged
  EXPECT_FALSE(importer->ImportOrder("/no/such/file.xml", TImportFormats::ifFile));
  EXPECT_EQ(importer->GetLastError(), "Import file (/no/such/file.xml) does not exists");
}

}  // namespace
}  // namespace korva
