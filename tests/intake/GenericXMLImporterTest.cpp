/*
 * Feeds small XML texts to the generic XML importer through a shared test helper and checks the
 * filled order. It covers header attributes read in any case, amounts in hundredths, 14-digit
 * dates, line kinds chosen by element name and children, and partial fills left in place on
 * failure. The last test covers the map's writers, which turn amounts and dates back into text.
 */
#include "intake/GenericXMLImporter.h"

#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "intake/GenericXMLMap.h"
#include "intake/Importers.h"
#include "intake/Order.h"
#include "support/ImportText.h"

namespace korva {
namespace {

bool ImportText(TOrder& order, const std::string& xml, std::string* error = nullptr) {
  return test::ImportText<TGenericXMLImporter>(order, xml, error);
}

// Wraps header attributes and item elements in an Order root. An empty items string still yields
// an empty Items element.
std::string Doc(const std::string& header, const std::string& items) {
  return "<Order><Header " + header + "/><Items>" + items + "</Items></Order>";
}

TEST(GenericXMLImporterTest, ReadsHeaderValuesWithAnyAttributeCase) {
  TOrder order;
  std::string error;
  // The root element's name is not checked (Anything), and attribute names match in any case
  // (price).
  ASSERT_TRUE(ImportText(order,
                         "<Anything><Header ReceiptNumber='77' price='125' OrderState='3' "
                         "OrderStartDate='20210720143005' OrderTotalDate='2021072014' "
                         "OrderPaidDate='20211320143005' WorkstationID='4' PODType='DT' "
                         "Tax='29' PriceWithoutTax='96'/><Items/></Anything>",
                         &error))
      << error;
  EXPECT_EQ(order.OrderNumber(), "77");
  // Amounts are read as hundredths, so 125 gives 1.25.
  EXPECT_DOUBLE_EQ(order.TotalValue(), 1.25);
  EXPECT_EQ(order.OrderState(), "3");
  EXPECT_DOUBLE_EQ(order.OrderStartTime(), EncodeDateTime(2021, 7, 20, 14, 30, 5, 0));
  EXPECT_EQ(order.OrderTotalTime(), 0);  // 10 characters
  EXPECT_EQ(order.OrderPaidTime(), 0);   // month 13
  EXPECT_EQ(order.WorkStation(), "4");
  EXPECT_EQ(order.DeviceType(), "DT");
  EXPECT_DOUBLE_EQ(order.TotalTax(), 0.29);
  EXPECT_DOUBLE_EQ(order.TotalWithoutTax(), 0.96);
  // No sale-time attribute is given, yet the time is set.
  EXPECT_NE(order.OrderSaleTime(), 0);
}

TEST(GenericXMLImporterTest, RecalledOrderAndTotalDiscount) {
  struct Case {
    std::string Recalled, Discount, Status;
    size_t Tenders;
    double Value;
  };
  // Field order is Recalled, Discount, Status, Tenders, Value. "1" sets status 4, and 250
  // hundredths gives one Total Discount tender of 2.5. "true" is not taken as recalled, and "0"
  // adds no tender. "00" and "abc" still add one tender worth 0.
  for (const Case& c : {Case{"1", "250", "4", 1, 2.5}, Case{"true", "0", "", 0, 0},
                        Case{"0", "00", "", 1, 0}, Case{"", "abc", "", 1, 0}}) {
    TOrder order;
    const std::string header = "isRecalledOrder='" + c.Recalled + "' TotalDiscount='" + c.Discount + "'";
    ASSERT_TRUE(ImportText(order, Doc(header, ""))) << header;
    EXPECT_EQ(order.OrderStatus(), c.Status) << header;
    ASSERT_EQ(order.Tenders().size(), c.Tenders) << header;
    if (c.Tenders) {
      EXPECT_EQ(order.Tenders()[0]->Name(), "Total Discount");
      EXPECT_DOUBLE_EQ(order.Tenders()[0]->Value(), c.Value);
    }
    // The same document again into the same order: still one discount.
    ASSERT_TRUE(ImportText(order, Doc(header, "")));
    EXPECT_EQ(order.Tenders().size(), c.Tenders);
  }
}

TEST(GenericXMLImporterTest, LinePricesAndTypes) {
  TOrder order;
  std::string error;
  // Item, item, Product and Other all become lines. For B, TotalValue wins over Price (9.99), and
  // for C, Qty times UnitPrice gives 2 x 1.50 = 3.0.
  ASSERT_TRUE(ImportText(order,
                         Doc("", "<Item Code='A' Price='125'/>"
                                 "<item code='B' Price='125' TotalValue='999'/>"
                                 "<Item Code='C' Qty='2' UnitPrice='150'/>"
                                 "<Item Code='M'><Modifier Code='g'/><Items><Item Code='s'/></Items></Item>"
                                 "<Product Code='P'><Product Code='p2'/></Product>"
                                 "<Other Code='O'><!-- note --></Other>"),
                         &error))
      << error;
  ASSERT_EQ(order.Items().size(), 6u);
  EXPECT_DOUBLE_EQ(order.Items()[0]->TotalPrice(), 1.25);
  EXPECT_EQ(order.Items()[1]->ItemCode(), "B");
  EXPECT_DOUBLE_EQ(order.Items()[1]->TotalPrice(), 9.99);
  EXPECT_DOUBLE_EQ(order.Items()[2]->TotalPrice(), 3.0);
  EXPECT_EQ(order.Items()[2]->Quantity(), 2);

  // An Item with children becomes a menu. A Modifier child becomes a grill line, and the items
  // inside a nested Items element become its lines.
  const TOrderLine& menu = *order.Items()[3];
  EXPECT_EQ(menu.ItemType(), TItemType::itMenu);
  ASSERT_EQ(menu.Items().size(), 2u);
  EXPECT_EQ(menu.Items()[0]->ItemType(), TItemType::itGrill);
  EXPECT_EQ(menu.Items()[1]->ItemType(), TItemType::itItem);
  EXPECT_EQ(menu.Items()[1]->ItemCode(), "s");

  // Product with a child is a menu too. An unknown element name stays itNotSet, and its XML
  // comment is imported as a child line.
  EXPECT_EQ(order.Items()[4]->ItemType(), TItemType::itMenu);
  const TOrderLine& other = *order.Items()[5];
  EXPECT_EQ(other.ItemType(), TItemType::itNotSet);
  ASSERT_EQ(other.Items().size(), 1u);  // the comment
  EXPECT_EQ(other.Items()[0]->ItemType(), TItemType::itNotSet);
}

TEST(GenericXMLImporterTest, FailuresKeepWhatWasFilled) {
  TOrder order;
  std::string error;
  // Without an Items element the import fails, but the header read before that stays in the order.
  EXPECT_FALSE(ImportText(order, "<Order><Header ReceiptNumber='5'/></Order>", &error));
  EXPECT_EQ(order.OrderNumber(), "5");
  EXPECT_FALSE(error.empty());

  // Item a is kept when b's bad Qty fails the import, and the error quotes the offending value.
  EXPECT_FALSE(ImportText(order, Doc("", "<Item Code='a'/><Item Code='b' Qty='x'/>"), &error));
  EXPECT_EQ(order.Items().size(), 1u);
  EXPECT_NE(error.find("'x'"), std::string::npos) << error;

  // A later import without a Header leaves the earlier number in place.
  EXPECT_TRUE(ImportText(order, "<Order><Items/></Order>"));  // no Header: fine
  EXPECT_EQ(order.OrderNumber(), "5");

  IPtr<IImporter> importer(new TGenericXMLImporter());
  importer->SetOrder(&order);
  // JSON is refused without setting an error text.
  EXPECT_FALSE(importer->ImportOrder("{}", TImportFormats::ifJson));
  EXPECT_EQ(importer->GetLastError(), "");
}

// The last error stays what it was: such a text is no order of this format at all.
TEST(GenericXMLImporterTest, ATextWithoutDocumentElementKeepsTheLastError) {
  test::ExpectTextsWithoutDocumentElementKeepTheLastError<TGenericXMLImporter>(Doc("", "<Item Qty='x'/>"));
}

TEST(GenericXMLImporterTest, IsTheImporterOfTheGenericListenerType) {
  // The importer the factory returns for ltGenericXML reads the same documents.
  IPtr<IImporter> importer = NewImporter(TListenerType::ltGenericXML);
  ASSERT_TRUE(importer);
  TOrder order;
  importer->SetOrder(&order);
  ASSERT_TRUE(importer->ImportOrder(Doc("ReceiptNumber='9'", ""), TImportFormats::ifXML));
  EXPECT_EQ(order.OrderNumber(), "9");
}

TEST(GenericXMLMapTest, WritesAmountsAndDates) {
  // Values are truncated toward zero in hundredths: 1.239 gives 123 and -0.015 gives -1. 1.15
  // gives 115, not 114, although 1.15 times 100 falls just below 115 in binary floating point; the
  // same holds for 0.29.
  EXPECT_EQ(WriteTruncHundredths(1.239), "123");
  EXPECT_EQ(WriteTruncHundredths(-0.015), "-1");
  EXPECT_EQ(WriteTruncHundredths(1.15), "115");
  EXPECT_EQ(WriteTruncHundredths(0.29), "29");
  // A date time of zero is midnight on 1899-12-30, written as 14 digits.
  EXPECT_EQ(WriteGenericDateTime(TVarDateTime{0}), "18991230000000");
  EXPECT_EQ(WriteGenericDateTime(TVarDateTime{EncodeDateTime(2021, 7, 20, 14, 30, 5, 0)}),
            "20210720143005");
}

}  // namespace
}  // namespace korva
