/*
 * Tests the attribute mapping layer: reader functions turn attribute text into a TVariant or raise
 * Exception, and writer functions turn a TVariant into text. The TMapAttribute factories each pair
 * one reader with one writer. SetMappingValue and ApplyAttributeMap use those pairs to fill an
 * order object's properties from a pugixml element's attributes. GetValue goes the other way, from
 * a property to text. Two text helpers are also checked: quote unescaping and exact float text.
 */
#include "intake/MapAttribute.h"

#include <gtest/gtest.h>

#include <optional>

#include "intake/NumberText.h"
#include "intake/Order.h"

namespace korva {
namespace {

// One reader call. An empty expected means the call must throw; a non-empty error is then the
// exact message required, and an empty one accepts any message.
struct ReadCase {
  TInValueConvert convert;
  std::string text;
  std::optional<TVariant> expected;  // nullopt: a conversion error
  std::string error = {};
};

// A case expected to fail passes only when an Exception escapes; any other exception type leaves
// the loop and fails the whole test.
void CheckReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    // Tags every failure inside this iteration with the input text, so a failing row in the table
    // can be found.
    SCOPED_TRACE("text '" + c.text + "'");
    if (c.expected) {
      EXPECT_EQ(c.convert(c.text), *c.expected);
      continue;
    }
    try {
      c.convert(c.text);
      // Reached only when the reader returned normally although a conversion error was expected.
      ADD_FAILURE() << "no conversion error";
    } catch (const Exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(e.Message(), c.error);
      }
    }
  }
}

// Integers reject trailing letters, fractions and values beyond int32. Numbers accept an exponent
// but reject a comma, thousands groups, inf, nan and hex. Any non-zero integer reads as true,
// "TRUE" matches without regard to case, and other text such as "yes" is false. Hundredths divide
// the integer by 100, so 125 gives 1.25.
TEST(MapAttributeTest, ReadersConvertOrRaise) {
  const TVariant True(true), False(false);
  CheckReads({
      {&ReadText, "any text", TVariant(std::string("any text"))},
      {&ReadInteger, "12", TVariant(int32_t{12})},
      {&ReadInteger, "-3", TVariant(int32_t{-3})},
      {&ReadInteger, "12a", std::nullopt, "'12a' is not a valid integer value"},
      {&ReadInteger, "1.5", std::nullopt},
      {&ReadInteger, "99999999999", std::nullopt},
      {&ReadNumber, "12.50", TVariant(12.5)},
      {&ReadNumber, "-0.5", TVariant(-0.5)},
      {&ReadNumber, "1E3", TVariant(1000.0)},
      {&ReadNumber, "12,50", std::nullopt, "'12,50' is not a valid floating point value"},
      {&ReadNumber, "1,234.50", std::nullopt},
      {&ReadNumber, "inf", std::nullopt},
      {&ReadNumber, "nan", std::nullopt},
      {&ReadNumber, "0x10", std::nullopt},
      {&ReadBoolean, "1", True},
      {&ReadBoolean, "2", True},
      {&ReadBoolean, "-1", True},
      {&ReadBoolean, "TRUE", True},
      {&ReadBoolean, "0", False},
      {&ReadBoolean, "false", False},
      {&ReadBoolean, "yes", False},
      {&ReadHundredths, "125", TVariant(1.25)},
      {&ReadHundredths, "-50", TVariant(-0.5)},
      {&ReadHundredths, "1.25x", std::nullopt},
  });
}

// WriteNumber rounds to two decimals on the decimal value: 2.675 gives "2.68" and 9.995 gives
// "10.00". A result that rounds to zero, as -0.001 does, loses its sign.
TEST(MapAttributeTest, WritersFormatValues) {
  struct Case {
    TOutValueConvet convert;
    TVariant value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&WriteText, std::string("abc"), "abc"},
      {&WriteText, int32_t{5}, "5"},
      {&WriteText, true, "True"},
      {&WriteText, 2.5, "2.5"},
      {&WriteInteger, int32_t{42}, "42"},
      {&WriteInteger, std::string("7"), "7"},
      {&WriteNumber, 12.5, "12.50"},
      {&WriteNumber, 0.125, "0.13"},
      {&WriteNumber, 2.675, "2.68"},
      {&WriteNumber, 9.995, "10.00"},
      {&WriteNumber, -3.456, "-3.46"},
      {&WriteNumber, -0.001, "0.00"},
      {&WriteNumber, int32_t{3}, "3.00"},
      {&WriteBoolean, true, "True"},
      {&WriteBoolean, std::string("False"), "False"},
      {&WriteBoolean, int32_t{0}, "False"},
      // Hundredths round half to even on the decimal value.
      {&WriteHundredths, 1.25, "125"},
      {&WriteHundredths, 1.15, "115"},
      {&WriteHundredths, 0.29, "29"},
      {&WriteHundredths, 1.239, "124"},
      {&WriteHundredths, 1.2349, "123"},
      {&WriteHundredths, 0.125, "12"},
      {&WriteHundredths, 0.375, "38"},
      {&WriteHundredths, 2.675, "268"},
      {&WriteHundredths, 0.1251, "13"},
      {&WriteHundredths, 2.5, "250"},
      {&WriteHundredths, -1.15, "-115"},
      {&WriteHundredths, -0.375, "-38"},
      {&WriteHundredths, -0.001, "0"},
      {&WriteHundredths, 4.35, "435"},
      {&WriteHundredths, 0.995, "100"},
  };
  // Streaming the expected text names the failing row, since the loop has no trace of its own.
  for (const Case& c : cases) EXPECT_EQ(c.convert(c.value), c.expected) << c.expected;
  // Values too large for the output, or infinite, must raise instead of producing text.
  EXPECT_THROW(WriteHundredths(1e30), Exception);
  EXPECT_THROW(WriteNumber(std::numeric_limits<double>::infinity()), Exception);
}

// The default constructor reads text. A constant attribute keeps its constant in InternalName, the
// field that otherwise names the property.
TEST(MapAttributeTest, FactoriesChooseTheirConverters) {
  EXPECT_EQ(TMapAttribute("a", "b").ToInternalValue, &ReadText);
  EXPECT_EQ(TMapAttribute::NewStrAttribute("a", "b").ToExternalValue, &WriteText);
  EXPECT_EQ(TMapAttribute::NewIntAttribute("a", "b").ToInternalValue, &ReadInteger);
  EXPECT_EQ(TMapAttribute::NewFloatAttribute("a", "b").ToExternalValue, &WriteNumber);
  EXPECT_EQ(TMapAttribute::NewBoolAttribute("a", "b").ToInternalValue, &ReadBoolean);
  EXPECT_EQ(TMapAttribute::NewValueToIntAttribute("a", "b").ToExternalValue, &WriteHundredths);
  const TMapAttribute constant = TMapAttribute::NewConstAttribute("Version", "1100");
  EXPECT_TRUE(constant.ConstAttribute);
  EXPECT_EQ(constant.InternalName, "1100");
  EXPECT_FALSE(TMapAttribute::NewStrAttribute("a", "b").ConstAttribute);
}

// The document is a member because a pugi::xml_node only refers into its document. Each Element
// call reloads the document, which invalidates nodes returned earlier.
class MappingTest : public ::testing::Test {
 protected:
  pugi::xml_node Element(const char* xml) {
    document.load_string(xml);
    return document.document_element();
  }
  pugi::xml_document document;
};

// Attribute names match without regard to case (qty, NAME). An empty or absent attribute leaves
// the property unchanged. An unknown property name and a constant attribute set nothing, and
// neither does a null node.
TEST_F(MappingTest, SetMappingValueFillsFromTheAttributeIgnoringCase) {
  const pugi::xml_node node = Element(R"(<Item qty="3" NAME="Fries" Price="" />)");
  TOrderLine line;
  line.SetUnitPrice(9);
  line.SetMappingValue(node, TMapAttribute::NewIntAttribute("Qty", "Quantity"));
  line.SetMappingValue(node, TMapAttribute::NewStrAttribute("Name", "Name"));
  line.SetMappingValue(node, TMapAttribute::NewFloatAttribute("Price", "UnitPrice"));
  line.SetMappingValue(node, TMapAttribute::NewFloatAttribute("Missing", "TotalPrice"));
  line.SetMappingValue(node, TMapAttribute::NewStrAttribute("Name", "NotAProperty"));
  line.SetMappingValue(node, TMapAttribute::NewConstAttribute("Name", "ShortName"));
  // The element is self-closing, so first_child() is a null node.
  line.SetMappingValue(node.first_child(), TMapAttribute::NewStrAttribute("Name", "ItemCode"));
  EXPECT_EQ(line.Quantity(), 3);
  EXPECT_EQ(line.Name(), "Fries");
  EXPECT_EQ(line.UnitPrice(), 9);  // present but empty: unchanged
  EXPECT_EQ(line.TotalPrice(), 0);
  EXPECT_EQ(line.ShortName(), "");
  EXPECT_EQ(line.ItemCode(), "");
}

TEST_F(MappingTest, SetMappingValuePassesConversionErrorsOn) {
  TOrderLine line;
  EXPECT_THROW(line.SetMappingValue(Element(R"(<Item Qty="x"/>)"),
                                    TMapAttribute::NewIntAttribute("Qty", "Quantity")),
               Exception);
}

// Attributes are applied in map order. Unlike SetMappingValue, which ignores an unknown property,
// the first unknown one ends the run, so Value stays 0 although its attribute is present.
TEST_F(MappingTest, ApplyAttributeMapStopsAtTheFirstUnknownProperty) {
  const pugi::xml_node node = Element(R"(<Tender Code="1" Kind="2" Value="3.5"/>)");
  TTenderLine tender;
  ApplyAttributeMap(tender, node,
                    {TMapAttribute::NewStrAttribute("Code", "Code"),
                     TMapAttribute::NewStrAttribute("Kind", "NoSuchProperty"),
                     TMapAttribute::NewFloatAttribute("Value", "Value")});
  EXPECT_EQ(tender.Code(), "1");
  EXPECT_EQ(tender.Value(), 0);
}

// A constant yields its text. Otherwise the named property, matched without regard to case
// ("unitprice"), goes through the writer: an enum gives its enumerator name and 1.15 as hundredths
// gives "115". An unknown property raises.
TEST(MapAttributeTest, GetValueGivesConstantsAndNamedPropertyValues) {
  TOrderLine line;
  line.AssignItemType(TItemType::itMenu);
  line.SetSelected(true);
  line.SetUnitPrice(1.15);
  EXPECT_EQ(TMapAttribute::NewConstAttribute("Version", "1100").GetValue(line), "1100");
  EXPECT_EQ(TMapAttribute::NewStrAttribute("Type", "ItemType").GetValue(line), "itMenu");
  EXPECT_EQ(TMapAttribute::NewBoolAttribute("Sel", "Selected").GetValue(line), "True");
  EXPECT_EQ(TMapAttribute::NewValueToIntAttribute("Price", "unitprice").GetValue(line), "115");
  EXPECT_THROW(TMapAttribute::NewStrAttribute("X", "Nope").GetValue(line), Exception);
}

TEST(MapAttributeTest, UnescapeQuotesRestoresDoubleQuotes) {
  EXPECT_EQ(UnescapeQuotes("{&quot;a&quot;:1}"), R"({"a":1})");
  // Only complete "&quot;" entities are replaced; the trailing "&quot" without a semicolon stays
  // as it is.
  EXPECT_EQ(UnescapeQuotes("&quot;&quot;x&quot"), R"(""x&quot)");
  EXPECT_EQ(UnescapeQuotes(""), "");
}

TEST(MapAttributeTest, NumberTextsRoundTrip) {
  for (double value : {0.1, 1.15, 123456.789, 1e-7, 1e22, -2.5}) {
    double back = 0;
    // FloatToText must give text that reads back to the identical double, not just a close one.
    ASSERT_TRUE(TryTextToFloat(FloatToText(value), '.', back)) << value;
    EXPECT_EQ(back, value);
  }
  // Large values are written out in full digits, with no exponent.
  EXPECT_EQ(FloatToText(1e22), "10000000000000000000000");
  // The given separator is used, and rounding carries into the integer part.
  EXPECT_EQ(FormatFixed2(99.999, ','), "100,00");
  // Amount writers that truncate do it on the decimal value, not on value * 100.
  for (auto [value, hundredths] : {std::pair{1.15, 115}, {0.29, 29}, {1.239, 123}, {0.375, 37}, {-4.35, -435}})
    EXPECT_EQ(TruncToHundredths(value), hundredths) << value;
}

}  // namespace
}  // namespace korva
