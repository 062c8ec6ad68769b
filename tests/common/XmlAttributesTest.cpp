#include "common/XmlAttributes.h"

#include <gtest/gtest.h>

#include <string>

#include <pugixml.hpp>

#include "common/platform/CodePage.h"

namespace korva {
namespace {

TEST(XmlAttributesTest, XmlAttributeReaders) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<Item ID="42" Bad="12a" Name="Fries">text</Item>)"));
  const pugi::xml_node item = doc.child("Item");
  EXPECT_EQ(ReadXmlAttribute(item, "id", "-"), "42");
  EXPECT_EQ(ReadXmlAttribute(item, "missing", "-"), "-");
  EXPECT_EQ(ReadXmlAttribute(item.first_child(), "id", "-"), "-");  // a text node
  EXPECT_EQ(ReadXmlAttribute(pugi::xml_node(), "id", "-"), "-");
  EXPECT_EQ(ReadXmlAttributeInt(item, "Id", 0), 42);
  EXPECT_EQ(ReadXmlAttributeInt(item, "bad", -1), -1);
  EXPECT_EQ(ReadXmlAttributeInt(item, "name", -1), -1);
}

// Attribute names compare letter for letter by their Unicode case, not by ASCII alone.
TEST(XmlAttributesTest, AttributeNamesMatchIgnoringTheirUnicodeCase) {
  const struct {
    const char* Stored;
    const char* Asked;
    bool Found;
  } cases[] = {
      {"\xC3\x89l", "\xC3\xA9l", true},                            // Él, él (Latin-1)
      {"\xC3\x89L", "\xC3\xA9l", true},                            // ÉL
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x82\xC3\x93" "D\xC5\xB9", true},  // Łódź, łÓDŹ (Latin Extended-A)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},  // ΟΔΟΣ, οδος (final sigma)
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98", true},  // При, пРИ (Cyrillic)
      {"kind", "\xE2\x84\xAAIND", true},                            // the Kelvin sign is a capital k
      {"\xC3\xA9l", "el", false},                                    // an accent is no case
      {"\xC3\x89l", "\xC3\x89l2", false},
      {"Stra\xC3\x9F" "e", "STRASSE", false},                         // one letter is not two
      {"ID", "id", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Stored) + " / " + c.Asked);
    pugi::xml_document doc;
    pugi::xml_node item = doc.append_child("Item");
    item.append_attribute("other") = "0";
    item.append_attribute(c.Stored) = "1";
    EXPECT_EQ(ReadXmlAttribute(item, c.Asked, "-"), c.Found ? "1" : "-");
    EXPECT_EQ(SameUnicodeText(c.Asked, c.Stored), c.Found);
  }
  // Bytes that are no UTF-8 equal only themselves.
  EXPECT_TRUE(SameUnicodeText("a\xC3", "A\xC3"));
  EXPECT_FALSE(SameUnicodeText("a\xC3", "A\xC4"));
  EXPECT_FALSE(SameUnicodeText("\xC3", "\xC3\xA9"));
}

}  // namespace
}  // namespace korva
