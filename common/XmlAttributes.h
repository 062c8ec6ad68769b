// Readers of XML attributes by name, ignoring case, as the order importers and maps use
// them. Names compare letter for letter by their Unicode case (SameUnicodeText,
// common/platform/CodePage.h): "\xC3\x89l" and "\xC3\xA9l" are one name.
#pragma once

#include <string>

#include <pugixml.hpp>

namespace korva {

bool IsXmlElement(const pugi::xml_node& Node);
// The value of the first attribute named Name (ignoring case), or Default; Default too
// when the node is no element.
std::string ReadXmlAttribute(const pugi::xml_node& Node, const std::string& Name,
                             const std::string& Default);
// ReadXmlAttribute read by TryStrToInt; Default when missing or not a number.
int ReadXmlAttributeInt(const pugi::xml_node& Node, const std::string& Name, int Default);

}  // namespace korva
