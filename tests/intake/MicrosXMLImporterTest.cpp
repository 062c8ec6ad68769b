/*
 * Tests TMicrosXMLImporter on whole documents. Item children of a CODItems root become order
 * lines, ordered by Seq, with grill and side lines folded under the line before them. The tests
 * check prices read as hundredths, totals summed from the lines, and the error text left after a
 * failed import. They also check that work done before a failure is kept, and that a repeated
 * import replaces the order's contents rather than adding to them.
 */
#include "intake/MicrosXMLImporter.h"

#include <gtest/gtest.h>

#include "intake/Order.h"
#include "support/ImportText.h"
#include "support/SampleDocuments.h"

namespace korva {
namespace {

// When error is given, it receives the importer's last error after the import.
bool ImportText(TOrder& order, const std::string& xml, std::string* error = nullptr) {
  return test::ImportText<TMicrosXMLImporter>(order, xml, error);
}

// Wraps the lines in the root whose Item children become lines; another root yields no lines.
std::string Items(const std::string& body) { return "<CODItems>" + body + "</CODItems>"; }

TEST(MicrosXMLImporterTest, ImportsARealisticOrderExactly) {
  TOrder order;
  order.SetWorkStation("9");
  std::string error;
  ASSERT_TRUE(ImportText(order, std::string(test::kMicrosOrder), &error)) << error;

  EXPECT_EQ(order.OrderState(), "2");         // Reason
  EXPECT_EQ(order.WorkStation(), "");         // cleared: the document carries none
  EXPECT_DOUBLE_EQ(order.TotalDue(), 9.4);    // 5.50 + 0 + 1.50 + 2 x 1.20
  EXPECT_DOUBLE_EQ(order.TotalValue(), 9.4);  // the lines' sum, whatever Amount says
  ASSERT_EQ(order.Items().size(), 2u);

  const TOrderLine& menu = *order.Items()[0];
  EXPECT_EQ(menu.Position(), 1);
  EXPECT_EQ(menu.ItemCode(), "1001");
  EXPECT_EQ(menu.Name(), "Big Menu");
  EXPECT_EQ(menu.OfType(), "M");
  EXPECT_EQ(menu.ItemType(), TItemType::itItem);
  EXPECT_DOUBLE_EQ(menu.UnitPrice(), 5.5);
  // 5.50 for the line itself, 0 for its grill line and 1.50 for its side line.
  EXPECT_DOUBLE_EQ(menu.TotalPrice(), 7.0);  // with its grill and side lines
  ASSERT_EQ(menu.Items().size(), 2u);
  EXPECT_EQ(menu.Items()[0]->ItemType(), TItemType::itGrill);
  EXPECT_EQ(menu.Items()[0]->Name(), "No onion");
  EXPECT_EQ(menu.Items()[1]->ItemType(), TItemType::itModifier);
  EXPECT_DOUBLE_EQ(menu.Items()[1]->TotalPrice(), 1.5);

  const TOrderLine& burger = *order.Items()[1];
  EXPECT_EQ(burger.Position(), 4);
  EXPECT_EQ(burger.Quantity(), 2);
  EXPECT_DOUBLE_EQ(burger.UnitPrice(), 1.2);
  EXPECT_DOUBLE_EQ(burger.TotalPrice(), 2.4);
}

// The highest mark present decides the kind. IsSideItem outranks IsGrill, which outranks Type "M"
// (matched without regard to case). "yes" does not read as true, so it sets no mark.
TEST(MicrosXMLImporterTest, LineKindIsTheHighestOfItsMarks) {
  struct TCase {
    const char* Attributes;
    TItemType Kind;
  };
  const TCase cases[] = {
      {R"(Type="M")", TItemType::itItem},
      {R"(Type="m")", TItemType::itItem},
      {R"(Type="S")", TItemType::itNotSet},
      {R"(Type="M" IsGrill="1")", TItemType::itGrill},
      {R"(IsGrill="1" IsSideItem="1")", TItemType::itModifier},
      {R"(Type="M" IsGrill="0" IsSideItem="yes")", TItemType::itItem},
  };
  for (const TCase& c : cases) {
    TOrder order;
    const std::string xml = Items(std::string(R"(<Item Seq="1" Type="M"/><Item Seq="2" )") + c.Attributes + "/>");
    ASSERT_TRUE(ImportText(order, xml)) << c.Attributes;
    // When the second Item is folded under the first, only one top-level line remains, and the
    // line under test is that line's first sub-line.
    const TOrderLine& line = order.Items().size() == 2 ? *order.Items()[1] : *order.Items()[0]->Items()[0];
    EXPECT_EQ(line.ItemType(), c.Kind) << c.Attributes;
  }
}

// A failed import returns false with an error text and keeps whatever lines were made before the
// failure. In the first case, Seq 1 sorts first with no line to be folded under, and both lines
// stay top-level.
TEST(MicrosXMLImporterTest, FailuresKeepWhatWasDoneBefore) {
  struct TCase {
    const char* Xml;
    const char* Error;
    size_t Lines;  // top-level lines after the failure
  };
  const TCase cases[] = {
      // A grill line with the lowest sequence number has no line to be folded under.
      {R"(<CODItems><Item Seq="2" Type="M"/><Item Seq="1" IsGrill="1"/></CODItems>)",
       "List index out of bounds (-1): the first line (Seq 1) is a grill or side line with no line before it", 2},
      {R"(<CODItems><Item Seq="1" Qty="two"/></CODItems>)", "'two' is not a valid integer value", 0},
      {R"(<CODItems><Item Seq="x"/></CODItems>)", "'x' is not a valid integer value", 0},
      {R"(<CODItems><Item Price="1,50"/></CODItems>)", "'1,50' is not a valid floating point value", 0},
      {R"(<CODItems><Total Amount="abc"/></CODItems>)", "'abc' is not a valid floating point value", 0},
  };
  for (const TCase& c : cases) {
    TOrder order;
    std::string error;
    EXPECT_FALSE(ImportText(order, c.Xml, &error)) << c.Xml;
    EXPECT_EQ(error, c.Error) << c.Xml;
    EXPECT_EQ(order.Items().size(), c.Lines) << c.Xml;
  }
}

// The last error stays what it was: such a text is no order of this format at all.
TEST(MicrosXMLImporterTest, ATextWithoutDocumentElementKeepsTheLastError) {
  // The Qty of "x" makes this import fail, which gives the importer a last error for the shared
  // check to compare against.
  test::ExpectTextsWithoutDocumentElementKeepTheLastError<TMicrosXMLImporter>(Items(R"(<Item Qty="x"/>)"));
}

TEST(MicrosXMLImporterTest, DocumentShapes) {
  TOrder order;
  // Another root: no lines, and no state but "1" unless a Total says otherwise.
  ASSERT_TRUE(ImportText(order, R"(<Other><Item Seq="1" Type="M"/></Other>)"));
  EXPECT_TRUE(order.Items().empty());
  EXPECT_EQ(order.OrderState(), "1");
  EXPECT_EQ(order.TotalValue(), 0);

  // Only Item children are lines; every child node of an Item is a sub-line.
  ASSERT_TRUE(ImportText(order, Items(R"(<Note/><item Seq="1" Type="M" Qty="1" Price="100">text<!--c--><Sub Qty="3"/></item>)")));
  ASSERT_EQ(order.Items().size(), 1u);
  ASSERT_EQ(order.Items()[0]->Items().size(), 3u);
  EXPECT_EQ(order.Items()[0]->Items()[2]->Quantity(), 3);
  EXPECT_EQ(order.Items()[0]->Items()[2]->TotalPrice(), 0);  // sub-lines keep 0

  // Equal sequence numbers keep their document order.
  ASSERT_TRUE(ImportText(order, Items(R"(<Item Seq="5" Code="a" Type="M"/><Item Seq="5" Code="b" Type="M"/><Item Seq="5" Code="c" Type="M"/>)")));
  ASSERT_EQ(order.Items().size(), 3u);
  EXPECT_EQ(order.Items()[0]->ItemCode(), "a");
  EXPECT_EQ(order.Items()[1]->ItemCode(), "b");
  EXPECT_EQ(order.Items()[2]->ItemCode(), "c");
}

// Two imports of 2 x 1.50 leave 3.0, not 6.0, and one line: the second import starts from an
// emptied order.
TEST(MicrosXMLImporterTest, ImportingAgainIntoTheSameOrderDoesNotAddUp) {
  TOrder order;
  const std::string xml = Items(R"(<Item Seq="1" Type="M" Qty="2" Price="150"/>)");
  ASSERT_TRUE(ImportText(order, xml));
  ASSERT_TRUE(ImportText(order, xml));
  EXPECT_DOUBLE_EQ(order.TotalDue(), 3.0);
  EXPECT_DOUBLE_EQ(order.TotalValue(), 3.0);
  EXPECT_EQ(order.Items().size(), 1u);
}

TEST(MicrosXMLImporterTest, SeparatorsPlayNoPart) {
  TOrder order;
  IPtr<IImporter> importer(new TMicrosXMLImporter());
  importer->SetOrder(&order);
  importer->setDecimalSeparator(',');
  ASSERT_TRUE(importer->ImportOrder(Items(R"(<Item Seq="1" Type="M" Qty="1" Price="1.50"/>)"), TImportFormats::ifXML));
  // "1.50" is read with '.' although ',' was set, then taken as hundredths: 1.50 / 100 = 0.015.
  EXPECT_DOUBLE_EQ(order.TotalValue(), 0.015);
}

}  // namespace
}  // namespace korva
