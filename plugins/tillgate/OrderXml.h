// What the order writers of this module share: setting a mapped attribute and printing
// a document the way the peers expect it.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "intake/MapAttribute.h"

namespace korva {

// Sets the attribute Name of Node to Value; an attribute whose name matches Name but for
// the case of its letters is replaced in place (its first spelling and position kept).
void WriteXmlAttribute(pugi::xml_node Node, const std::string& Name, const std::string& Value);
// Writes every row of Map from Source as an attribute of Node. Throws what a row throws.
void WriteMappedAttributes(pugi::xml_node Node, const TPublishedObject& Source,
                           const TAttributeMap& Map);
// The XML text of Node: no declaration, no indentation, no line breaks added.
std::string NodeXmlText(const pugi::xml_node& Node);
// Text parsed and written indented as UTF-8 without declaration, through a temporary
// file renamed over File; false when the text does not parse or the file cannot be
// written.
bool SaveFormattedXmlFile(const std::string& Text, const std::string& File);

}  // namespace korva
