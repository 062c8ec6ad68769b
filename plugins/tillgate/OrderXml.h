// What the order writers of this module share besides the plug-in XML helpers
// (plugins/screenfeed/PluginXmlUtils.h).
#pragma once

#include <string>

#include <pugixml.hpp>

#include "intake/MapAttribute.h"

namespace korva {

// Writes every row of Map from Source as an attribute of Node (WriteXmlAttribute).
// Throws what a row throws.
void WriteMappedAttributes(pugi::xml_node Node, const TPublishedObject& Source,
                           const TAttributeMap& Map);
// The XML text of Node: no declaration, no indentation, no line breaks added.
std::string NodeXmlText(const pugi::xml_node& Node);
// Text pretty-printed and written as UTF-8 to File (SaveFormattedXml); false when the
// text does not parse or the file cannot be written.
bool SaveFormattedXmlFile(const std::string& Text, const std::string& File);

}  // namespace korva
