/*
 * Reads an element's attribute by a name compared with SameUnicodeText, the whole name including
 * any prefix, either as text or as an int through TryStrToInt.
 */
#include "common/XmlAttributes.h"

#include "common/TextUtils.h"
#include "common/platform/CodePage.h"

namespace korva {

bool IsXmlElement(const pugi::xml_node& Node) { return Node.type() == pugi::node_element; }

std::string ReadXmlAttribute(const pugi::xml_node& Node, const std::string& Name, const std::string& Default) {
  if (!IsXmlElement(Node)) return Default;
  for (const pugi::xml_attribute& attribute : Node.attributes())
    if (SameUnicodeText(attribute.name(), Name)) return attribute.value();
  return Default;
}

int ReadXmlAttributeInt(const pugi::xml_node& Node, const std::string& Name, int Default) {
  int value = 0;
  // The empty default fails TryStrToInt, so a missing attribute gives Default.
  return TryStrToInt(ReadXmlAttribute(Node, Name, ""), value) ? value : Default;
}

}  // namespace korva
