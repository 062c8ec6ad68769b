/*
 * Tests an importer that reads point-of-sale check events from XML into a shared order. Each event
 * goes through Apply, which builds a fresh importer bound to the same TOrder, so anything carried
 * from one event to the next lives in the order. Events are built by the sample-document helpers.
 * The tests check the order's state, header, totals and its tree of lines. Shape turns that tree
 * into a string of positions, so that ordering, replacement and voiding by detail link can be
 * compared directly.
 */
#include "intake/SimphonyImporter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/DateTime.h"
#include "intake/Order.h"
#include "support/SampleDocuments.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::SimphonyEvent;
using test::SimphonyMenuItem;

// Applies one event to the order; the last error goes to Error.
bool Apply(TOrder& order, const std::string& xml, std::string* error = nullptr, char decimal = '.') {
  // A new importer per call means nothing survives between events except what was written into the
  // order.
  IPtr<IImporter> importer(new TSimphonyImporter());
  importer->SetOrder(&order);
  // The separator is set before the import, so amounts in this event are read with it.
  importer->setDecimalSeparator(decimal);
  const bool ok = importer->ImportOrder(xml, TImportFormats::ifXML);
  // The error text is copied only when the caller asks for it, whether or not the import
  // succeeded.
  if (error) *error = importer->GetLastError();
  return ok;
}

bool Mi(TOrder& order, int link, const char* name, int count, const char* event = "Mi") {
  // Every item is priced "1.00" and sent from workstation "3". A count of 0 yields a grill line
  // that nests under a main line, as the tests below show.
  return Apply(order, SimphonyEvent(event, "3", SimphonyMenuItem(link, name, "1.00", count)));
}

// Top-level positions, sub-lines in brackets: "10(20) 30".
std::string Shape(const TOrder& order) {
  std::string shape;
  for (const auto& line : order.Items()) {
    if (!shape.empty()) shape += " ";
    shape += std::to_string(line->Position());
    if (line->Items().empty()) continue;
    shape += "(";
    for (size_t i = 0; i < line->Items().size(); ++i)
      shape += (i ? " " : "") + std::to_string(line->Items()[i]->Position());
    shape += ")";
  }
  return shape;
}

TEST(SimphonyImporterTest, ACheckBuildsUpOverItsEvents) {
  TOrder order;
  const TDateTime start = Now();
  // These are the expected states after each sample event in turn. The loop indexes this array by
  // event, so the sample check must have no more than six events.
  const char* states[] = {"0", "1", "1", "2", "3", "5"};
  const auto events = test::SimphonyCheckEvents("WS 3");
  for (size_t i = 0; i < events.size(); ++i) {
    std::string error;
    // The event index and the importer's error text are printed, so a failure names the step that
    // broke.
    ASSERT_TRUE(Apply(order, events[i], &error)) << i << ": " << error;
    EXPECT_EQ(order.OrderState(), states[i]) << i;
    EXPECT_EQ(order.WorkStation(), "WS 3");
  }
  EXPECT_EQ(order.OrderNumber(), "1234");
  EXPECT_EQ(order.BusinessDate(), EncodeDate(2021, 7, 20));
  EXPECT_GE(order.OrderStartTime(), start);
  EXPECT_EQ(order.SaleType(), "Drive Thru");
  EXPECT_EQ(order.UserName(), "Anna");
  EXPECT_EQ(order.CrewName(), "Anna");
  EXPECT_DOUBLE_EQ(order.TotalValue(), 2.4);
  EXPECT_DOUBLE_EQ(order.TotalTax(), 0.3);
  EXPECT_DOUBLE_EQ(order.TotalDue(), 0);
  for (TDateTime stamp : {order.OrderSaleTime(), order.OrderTotalTime(), order.OrderPaidTime(),
                          order.OrderInitServeTime()})
    EXPECT_GE(stamp, start);
  // No event in the sample check sets the store time, so it stays zero.
  EXPECT_EQ(order.OrderStoreTime(), 0);

  ASSERT_EQ(order.Items().size(), 1u);
  const TOrderLine& burger = *order.Items()[0];
  EXPECT_EQ(burger.Name(), "Cheeseburger");
  EXPECT_EQ(burger.Position(), 10);
  EXPECT_EQ(burger.Quantity(), 2);
  EXPECT_EQ(burger.ItemType(), TItemType::itItem);
  EXPECT_DOUBLE_EQ(burger.TotalPrice(), 2.4);
  // The unit price is expected to equal the line total of 2.4, not the total divided by the
  // quantity of 2.
  EXPECT_DOUBLE_EQ(burger.UnitPrice(), 2.4);
  ASSERT_EQ(burger.Items().size(), 1u);
  const TOrderLine& grill = *burger.Items()[0];
  EXPECT_EQ(grill.Name(), "No pickles");
  EXPECT_EQ(grill.ItemType(), TItemType::itGrill);
  EXPECT_EQ(grill.Quantity(), 2);  // from its description
}

TEST(SimphonyImporterTest, EventsMoveTheState) {
  struct TCase {
    const char* Before;
    const char* Event;
    const char* After;
  };
  // A transition depends on the current state. NewTransaction takes "2" to "3" but leaves "1"
  // alone. Lower-case "mi" still counts as a menu item, and an unknown event succeeds without
  // moving the state.
  const TCase cases[] = {
      {"2", "NewTransaction", "3"}, {"1", "NewTransaction", "1"}, {"0", "mi", "1"},
      {"2", "Mi", "2"},             {"1", "SVCTOTAL", "2"},       {"2", "Tmed", "3"},
      {"3", "FinalTender", "5"},    {"3", "CloseCheck", "5"},     {"5", "PickUpCheck", "4"},
      {"1", "TaxDue", "1"},         {"1", "NoSuchEvent", "1"},    {"4", "BeginCheck", "0"},
  };
  for (const TCase& c : cases) {
    TOrder order;
    order.SetOrderState(c.Before);
    order.SetWorkStation("old");
    // A menu-item event needs a menuItem body or the import fails, so only those events get one.
    // The others get an empty body.
    const std::string body = SimphonyEventOf(c.Event) == TSimphonyEvents::Mi ? SimphonyMenuItem(1, "x", "1", 1) : "";
    ASSERT_TRUE(Apply(order, SimphonyEvent(c.Event, "7", body))) << c.Event;
    EXPECT_EQ(order.OrderState(), c.After) << c.Before << " " << c.Event;
    // Every event, known or not, overwrites the workstation with the header's value.
    EXPECT_EQ(order.WorkStation(), "7");
  }
}

TEST(SimphonyImporterTest, AmountsKeepTheirSignAndMissingOnesChangeNothing) {
  struct TCase {
    const char* Text;  // nullptr: no element
    double Value;
    char Decimal = '.';
  };
  // The currency sign and spaces are skipped, and a minus sign counts even before the "$". Text
  // that is empty, unreadable, has two decimal points or is absent leaves the seeded 99 in place.
  const TCase cases[] = {
      {"$12.50", 12.5},  {"-3.00", -3},   {"$-3.00", -3}, {"- $ 1.25", -1.25}, {"  7", 7},
      {"12,50", 12.5, ','}, {"N/A", 99},  {"", 99},       {nullptr, 99},       {"1.2.3", 99},
  };
  for (const TCase& c : cases) {
    TOrder order;
    // Seeding 99 makes an amount that was not read show up as unchanged.
    order.SetTotalTax(99);
    const std::string tax = c.Text ? std::string("<tax>") + c.Text + "</tax>" : "";
    std::string error;
    ASSERT_TRUE(Apply(order, SimphonyEvent("Svc", "1", "<check><checkNumber/>" + tax + "</check>"), &error, c.Decimal))
        << error;
    EXPECT_DOUBLE_EQ(order.TotalTax(), c.Value) << (c.Text ? c.Text : "missing");
  }
}

TEST(SimphonyImporterTest, TheSameCheckKeepsItsHeader) {
  TOrder order;
  ASSERT_TRUE(Apply(order, SimphonyEvent("Svc", "1", "<check><checkNumber>A1</checkNumber><orderType>Eat in</orderType></check>")));
  const TDateTime started = order.OrderStartTime();
  // "a1" matches "A1", so the check number is compared without case. The sale type and start time
  // from the first event therefore survive.
  ASSERT_TRUE(Apply(order, SimphonyEvent("Svc", "1", "<check><checkNumber>a1</checkNumber><orderType>Take out</orderType><subTotal>4</subTotal></check>")));
  EXPECT_EQ(order.SaleType(), "Eat in");
  EXPECT_EQ(order.OrderStartTime(), started);
  EXPECT_EQ(order.TotalValue(), 4);  // totals are read again
  // A different check number replaces the header, including the sale type.
  ASSERT_TRUE(Apply(order, SimphonyEvent("Svc", "1", "<check><checkNumber>B2</checkNumber><orderType>Take out</orderType></check>")));
  EXPECT_EQ(order.OrderNumber(), "B2");
  EXPECT_EQ(order.SaleType(), "Take out");
}

TEST(SimphonyImporterTest, MenuItemsAreAddedReplacedAndVoidedByLink) {
  TOrder order;
  ASSERT_TRUE(Mi(order, 30, "c", 1));
  ASSERT_TRUE(Mi(order, 10, "a", 1));
  // Lines are sorted by detail link. Grill 20 goes under 10, the main line just before it in link
  // order, even though 30 was rung first.
  ASSERT_TRUE(Mi(order, 20, "grill", 0));
  EXPECT_EQ(Shape(order), "10(20) 30");

  // A link that is already present replaces that line's name and quantity in place.
  ASSERT_TRUE(Mi(order, 10, "a2", 3));  // same link: replaced, still one line
  EXPECT_EQ(Shape(order), "10(20) 30");
  EXPECT_EQ(order.Items()[0]->Name(), "a2");
  EXPECT_EQ(order.Items()[0]->Quantity(), 3);

  // Voiding a link that is not present still succeeds.
  ASSERT_TRUE(Mi(order, 99, "nothing", 1, "MiVoid"));  // unknown link: no line goes
  EXPECT_EQ(Shape(order), "10(20) 30");
  // Voiding a grill link removes only that sub-line and leaves its parent.
  ASSERT_TRUE(Mi(order, 20, "grill", 0, "MiVoid"));
  EXPECT_EQ(Shape(order), "10 30");
  ASSERT_TRUE(Mi(order, 10, "a", 1, "MiVoid"));
  EXPECT_EQ(Shape(order), "30");

  // A grill line rung first stays at the top until a main item sorts before it.
  TOrder grillFirst;
  // With no main line yet, the grill sits at the top level. Main 4 then sorts before it and takes
  // it as a sub-line.
  ASSERT_TRUE(Mi(grillFirst, 5, "grill", 0));
  ASSERT_TRUE(Mi(grillFirst, 4, "main", 1));
  EXPECT_EQ(Shape(grillFirst), "4(5)");

  // A menu item without link sorts last.
  TOrder noLink;
  // This item has no detailLink, and the linked item that follows still sorts before it.
  ASSERT_TRUE(Apply(noLink, SimphonyEvent("Mi", "1", "<menuItem><name>first</name><count>1</count></menuItem>")));
  ASSERT_TRUE(Apply(noLink, SimphonyEvent("Mi", "1", "<menuItem><detailLink>7</detailLink><name>x</name><count>1</count></menuItem>")));
  EXPECT_EQ(noLink.Items().back()->Name(), "first");
}

TEST(SimphonyImporterTest, MenuItemValuesThatAreMissingChangeNothing) {
  TOrder order;
  ASSERT_TRUE(Mi(order, 1, "main", 2));
  // With neither count nor price in the event, the quantity of 2 and the earlier total are kept.
  ASSERT_TRUE(Apply(order, SimphonyEvent("Mi", "1", "<menuItem><detailLink>1</detailLink><name>main</name></menuItem>")));
  ASSERT_EQ(order.Items().size(), 1u);
  EXPECT_EQ(order.Items()[0]->Quantity(), 2);
  EXPECT_DOUBLE_EQ(order.Items()[0]->TotalPrice(), 1.0);

}

// A new line without a readable count is one main item at the top level, whatever its
// description says; an existing line keeps its quantity.
TEST(SimphonyImporterTest, ANewLineWithoutCountCountsOne) {
  struct TCase {
    const char* Count;  // the count element, or none
    int Quantity;
    const char* Shape;
  };
  const TCase cases[] = {
      {"", 1, "1 2"},
      {"<count>many</count>", 1, "1 2"},
      {"<count>0</count>", 3, "1(2)"},  // a grill line of its description's count
      {"<count>4</count>", 4, "1 2"},
  };
  for (const TCase& c : cases) {
    TOrder order;
    ASSERT_TRUE(Mi(order, 1, "main", 2));
    ASSERT_TRUE(Apply(order, SimphonyEvent("Mi", "1", std::string("<menuItem><detailLink>2</detailLink>") +
                                                          c.Count + "<description>Count=3</description></menuItem>")));
    EXPECT_EQ(Shape(order), c.Shape) << c.Count;
    const TOrderLine& line = order.Items().size() > 1 ? *order.Items()[1] : *order.Items()[0]->Items()[0];
    EXPECT_EQ(line.Quantity(), c.Quantity) << c.Count;
    EXPECT_EQ(line.ItemType(), c.Quantity == 3 ? TItemType::itGrill : TItemType::itItem) << c.Count;

    // A later event without count keeps the quantity.
    ASSERT_TRUE(Apply(order, SimphonyEvent("Mi", "1", "<menuItem><detailLink>2</detailLink><name>again</name></menuItem>")));
    EXPECT_EQ(Shape(order), c.Shape) << c.Count;
  }
  TOrder first;  // also as the first line of an order
  // A line that carries only a link still counts one when it is the first line of the order.
  ASSERT_TRUE(Apply(first, SimphonyEvent("Mi", "1", "<menuItem><detailLink>5</detailLink></menuItem>")));
  ASSERT_EQ(first.Items().size(), 1u);
  EXPECT_EQ(first.Items()[0]->Quantity(), 1);
}

TEST(SimphonyImporterTest, MalformedEventsFailWithTheirTexts) {
  struct TCase {
    std::string Xml;
    const char* Error;
  };
  // Each error is matched as a prefix of the reported text, so any detail after the prefix may
  // vary.
  const TCase cases[] = {
      {"<a><eventHeader>", "Invalid XML document"},
      {"<event><eventBody/></event>", "Data mallformed! Missing header node"},
      {"<event><eventHeader/><eventBody/></event>", "Data mallformed! Missing eventName node"},
      {"<event><eventHeader><eventName>SvcTotal</eventName></eventHeader></event>",
       "Data mallformed! Missing eventBody node"},
      {SimphonyEvent("Mi", "1", ""), "Data mallformed! Missing menuItem node"},
      {SimphonyEvent("Svc", "1", "<check><checkNumber>9</checkNumber><checkOpenTime>Someday</checkOpenTime></check>"),
       "Cannot convert to number"},
      {SimphonyEvent("Svc", "1", "<check><checkNumber>9</checkNumber><checkOpenTime>Friday, July 40, 2021 1:00:00 PM</checkOpenTime></check>"),
       "uUtils.ParseExact(): Cannot encode.\r\n\r\nYear: 2021\r\nMonth: 7\r\nDay: 40"},
  };
  for (const TCase& c : cases) {
    TOrder order;
    // Lines are added first so that every failing import can be shown to leave them as they were.
    ASSERT_TRUE(Mi(order, 1, "main", 1));
    ASSERT_TRUE(Mi(order, 2, "grill", 0));
    std::string error;
    EXPECT_FALSE(Apply(order, c.Xml, &error)) << c.Xml;
    EXPECT_EQ(error.substr(0, std::string(c.Error).size()), c.Error) << c.Xml;
    EXPECT_EQ(Shape(order), "1(2)") << c.Xml;  // the lines stay as they were
  }
  // A missing body still moved the state.
  TOrder order;
  order.SetOrderState("1");
  // The state moves to "2" from the event name before the missing body makes the import fail.
  EXPECT_FALSE(Apply(order, "<event><eventHeader><eventName>SvcTotal</eventName></eventHeader></event>"));
  EXPECT_EQ(order.OrderState(), "2");
}

TEST(SimphonyImporterTest, StreamAndFileRoutesKeepTheOrder) {
  TOrder order;
  ASSERT_TRUE(Mi(order, 1, "main", 1));
  // One importer is reused across the stream and file routes, bound to the same order as the
  // earlier lines.
  IPtr<IImporter> importer(new TSimphonyImporter());
  importer->SetOrder(&order);
  std::istringstream stream(SimphonyEvent("SvcTotal", "1", ""));
  ASSERT_TRUE(importer->ImportOrder(stream));
  // SvcTotal from the stream moves the state while the existing line stays.
  EXPECT_EQ(order.OrderState(), "2");
  EXPECT_EQ(order.Items().size(), 1u);

  // A file without a byte order mark is in the 8-bit code page.
  test::TempFolder folder;
  const std::string file = folder.Path() + "/event.xml";
  // The name contains a single high byte and the file has no byte order mark. The name comes back
  // as a two-byte UTF-8 sequence.
  test::WriteFile(file, SimphonyEvent("Mi", "1", SimphonyMenuItem(2, "Caf\xE9", "1.00", 1)));
  ASSERT_TRUE(importer->ImportOrder(file, TImportFormats::ifFile)) << importer->GetLastError();
  EXPECT_EQ(order.Items().size(), 2u);
  EXPECT_EQ(order.Items()[1]->Name(), "Caf\xC3\xA9");

  // The JSON format is refused, and the lines stay untouched.
  EXPECT_FALSE(importer->ImportOrder("{}", TImportFormats::ifJson));
  EXPECT_EQ(order.Items().size(), 2u);
}

TEST(SimphonyImporterTest, CountFromDescription) {
  // Each case is a text, a fallback and the expected count. The key matches in any case and at any
  // place in the text. A non-number, an absent key, or a longer key such as "Counter" gives the
  // fallback.
  const std::tuple<const char*, int, int> cases[] = {
      {"Count=2 Large", 7, 2}, {"size=L count=3", 7, 3}, {"Count=x", 7, 7},
      {"Large", 7, 7},         {"", 0, 0},               {"Counter=4", 7, 7},
  };
  for (const auto& [text, fallback, count] : cases) EXPECT_EQ(GetCountFromDescription(text, fallback), count) << text;
}

}  // namespace
}  // namespace korva
