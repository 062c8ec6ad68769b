#include "common/XmlAttributes.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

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

}  // namespace
}  // namespace korva
