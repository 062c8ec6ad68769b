/*
 * Tests the NP6 value converters and the attribute maps that `NewPos6Map()` returns. The date,
 * time and number readers turn text into `TVariant` values, and the writers turn values back into
 * text. The number converters use the decimal and thousand separators set on `NewPos6Map()`, so a
 * test that changes them affects every later call until `TearDown` puts them back. The map tests
 * check each row's external name, internal name and reader, in row order.
 */
#include "intake/NewPos6Map.h"

#include <gtest/gtest.h>

#include "common/DateTime.h"

namespace korva {
namespace {

// The NP6 separators are process-wide: put them back for the next test.
class NewPos6MapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    NewPos6Map().SetDecimalSeparator('.');
    NewPos6Map().SetThousandSeparator(',');
  }
};

// Works only when the variant holds a `TVarDateTime`; any other alternative makes `std::get` throw
// `std::bad_variant_access`.
TDateTime DateTimeOf(const TVariant& value) { return std::get<TVarDateTime>(value).Value; }

// Returns the `Exception` message the converter throws, or "no error" when it returns normally;
// other exception types pass through to the test.
std::string ErrorOf(TInValueConvert convert, const std::string& text) {
  try {
    convert(text);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no error";
}

TEST_F(NewPos6MapTest, DatesReadFixedFields) {
  // Year, month and day are fixed-width fields; the day is taken from offset 6 onwards, so
  // "2021072" reads day 2 and a ninth character is ignored.
  EXPECT_EQ(DateTimeOf(ReadNP6Date("20210720")), EncodeDate(2021, 7, 20));
  EXPECT_EQ(DateTimeOf(ReadNP6Date("2021072")), EncodeDate(2021, 7, 2));
  EXPECT_EQ(DateTimeOf(ReadNP6Date("202107201")), EncodeDate(2021, 7, 20));
  // With only six characters the day field is empty, so the integer read fails before any date is
  // built.
  EXPECT_EQ(ErrorOf(&ReadNP6Date, "202107"), "'' is not a valid integer value");
  EXPECT_EQ(ErrorOf(&ReadNP6Date, "2021AB20"), "'AB' is not a valid integer value");
  EXPECT_EQ(ErrorOf(&ReadNP6Date, "20210230"), "Invalid argument to date encode");
}

TEST_F(NewPos6MapTest, TimesReadFixedFieldsWithoutDate) {
  // Hour, minute and second come from offsets 0, 2 and 4; the short text "09300" gives second "0".
  EXPECT_EQ(DateTimeOf(ReadNP6Time("093005")), EncodeTime(9, 30, 5, 0));
  EXPECT_EQ(DateTimeOf(ReadNP6Time("09300")), EncodeTime(9, 30, 0, 0));
  // There is no date part, so a time stays below one whole day.
  EXPECT_LT(DateTimeOf(ReadNP6Time("235959")), 1.0);
  EXPECT_EQ(ErrorOf(&ReadNP6Time, "0930"), "'' is not a valid integer value");
  EXPECT_EQ(ErrorOf(&ReadNP6Time, "246000"), "Invalid argument to time encode");
}

TEST_F(NewPos6MapTest, DatesAndTimesWrite) {
  const TVariant noon = TVarDateTime{EncodeDateTime(2021, 7, 20, 12, 0, 0, 0)};
  EXPECT_EQ(WriteNP6Date(noon), "20210720");
  EXPECT_EQ(WriteNP6Time(noon), "120000");
  EXPECT_EQ(WriteNP6Time(TVarDateTime{EncodeTime(9, 5, 7, 0)}), "090507");
  // A zero date-time is written as the current date.
  EXPECT_EQ(WriteNP6Date(TVarDateTime{0}), FormatDateTime("yyyymmdd", Date()));
}

TEST_F(NewPos6MapTest, NumbersFollowTheSharedDecimalSeparator) {
  EXPECT_EQ(ReadNP6Number("12.50"), TVariant(12.5));
  EXPECT_EQ(WriteNP6Number(12.5), "12.50");
  // The separators belong to the shared map, so `ReadNP6Number` and `WriteNP6Number` pick them up
  // without being passed them.
  NewPos6Map().SetDecimalSeparator(',');
  NewPos6Map().SetThousandSeparator('.');
  EXPECT_EQ(ReadNP6Number("12,50"), TVariant(12.5));
  EXPECT_EQ(WriteNP6Number(12.5), "12,50");
  EXPECT_EQ(WriteNP6Number(1234.5), "1234,50");  // no digit grouping
  // Once ',' is the decimal separator, a '.' in the text is rejected.
  EXPECT_EQ(ErrorOf(&ReadNP6Number, "12.50"), "'12.50' is not a valid floating point value");
}

TEST_F(NewPos6MapTest, MapsHoldTheirRowsInOrder) {
  const TNewPos6Map& map = NewPos6Map();
  auto names = [](const TAttributeMap& rows) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const TMapAttribute& row : rows) result.emplace_back(row.ExternalName, row.InternalName);
    return result;
  };
  // Rows 3 to 25 are time fields that keep the same name on both sides; row 34 is the price, which
  // is read as a number.
  ASSERT_EQ(map.HeaderMap.size(), 36u);
  EXPECT_EQ(names(map.HeaderMap)[0],
            (std::pair<std::string, std::string>("OrderSeqNo", "OrderNumber")));
  EXPECT_EQ(map.HeaderMap[2].ToInternalValue, &ReadNP6Date);
  for (size_t i = 3; i < 26; ++i) {
    EXPECT_EQ(map.HeaderMap[i].ToInternalValue, &ReadNP6Time) << i;
    EXPECT_EQ(map.HeaderMap[i].ExternalName, map.HeaderMap[i].InternalName);
  }
  EXPECT_EQ(map.HeaderMap[3].ExternalName, "OrderStartTime");
  EXPECT_EQ(map.HeaderMap[25].ExternalName, "OrderCYTStartTime");
  const auto header = names(map.HeaderMap);
  EXPECT_EQ(std::vector(header.begin() + 26, header.end()),
            (std::vector<std::pair<std::string, std::string>>{
                {"OrderStatus", "OrderStatus"}, {"OrderTaker_Id", "OrderTaker"},
                {"MultiOrder", "MultiOrder"}, {"SaleType", "SaleType"},
                {"WorkStation_Id", "WorkStation"}, {"PODType", "DeviceType"},
                {"Queue_Id", "Queue"}, {"ServiceType", "DeviceType"},
                {"TotalPrice", "TotalValue"}, {"CurrentScreenName", "CurrentScreenName"}}));
  EXPECT_EQ(map.HeaderMap[34].ToInternalValue, &ReadNP6Number);
  // The order map has only the two totals, and its rows keep the default readers.
  EXPECT_EQ(names(map.OrderMap), (std::vector<std::pair<std::string, std::string>>{
                                     {"OrderTotalAmount", "TotalValue"}, {"OrderTotalTax", "TotalTax"}}));
  EXPECT_EQ(names(map.ItemMap),
            (std::vector<std::pair<std::string, std::string>>{
                {"Cod", "ItemCode"}, {"Qty", "Quantity"}, {"Level", "Level"},
                {"Price", "UnitPrice"}, {"TotalPrice", "TotalPrice"}, {"Name", "Name"},
                {"QtyPromo", "PromoQuantity"}, {"QtyVoided", "VoidedQuantity"}, {"Type", "OfType"}}));
  EXPECT_EQ(map.ItemMap[1].ToInternalValue, &ReadInteger);
  EXPECT_EQ(map.ItemMap[3].ToInternalValue, &ReadNP6Number);
  EXPECT_EQ(names(map.TenderMap),
            (std::vector<std::pair<std::string, std::string>>{
                {"Code", "Code"}, {"Kind", "Kind"}, {"Category", "Category"},
                {"Description", "Name"}, {"Value", "Value"}, {"Qty", "Quantity"}}));
  EXPECT_EQ(map.TenderMap[4].ToInternalValue, &ReadNP6Number);
  EXPECT_EQ(map.TenderMap[5].ToInternalValue, &ReadInteger);
}

}  // namespace
}  // namespace korva
