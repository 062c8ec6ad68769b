/*
 * Helpers shared by both order writers: mapped attribute writing, compact node text, and file
 * saving that discards the formatted text and error message.
 */
#include "plugins/tillgate/OrderXml.h"

#include <sstream>

#include "plugins/screenfeed/PluginXmlUtils.h"

namespace korva {

void WriteMappedAttributes(pugi::xml_node Node, const TPublishedObject& Source,
                           const TAttributeMap& Map) {
  for (const TMapAttribute& row : Map) WriteXmlAttribute(Node, row.ExternalName, row.GetValue(Source));
}

std::string NodeXmlText(const pugi::xml_node& Node) {
  std::ostringstream text;
  // An empty indent and format_raw add no whitespace, so the text is exactly the node's content.
  Node.print(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

bool SaveFormattedXmlFile(const std::string& Text, const std::string& File) {
  std::string formatted, error;
  return SaveFormattedXml(Text, true, File, formatted, error);
}

}  // namespace korva
