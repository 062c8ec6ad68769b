#include "plugins/tillgate/OrderXml.h"

#include <sstream>

#include "common/FileUtils.h"
#include "common/platform/AtomicFile.h"

namespace korva {

void WriteXmlAttribute(pugi::xml_node Node, const std::string& Name, const std::string& Value) {
  for (pugi::xml_attribute attribute : Node.attributes())
    if (SameText(attribute.name(), Name)) {
      attribute.set_value(Value.c_str());
      return;
    }
  Node.append_attribute(Name.c_str()).set_value(Value.c_str());
}

void WriteMappedAttributes(pugi::xml_node Node, const TPublishedObject& Source,
                           const TAttributeMap& Map) {
  for (const TMapAttribute& row : Map) WriteXmlAttribute(Node, row.ExternalName, row.GetValue(Source));
}

std::string NodeXmlText(const pugi::xml_node& Node) {
  std::ostringstream text;
  Node.print(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

}  // namespace korva

namespace korva {

bool SaveFormattedXmlFile(const std::string& Text, const std::string& File) {
  pugi::xml_document document;
  if (!document.load_buffer(Text.data(), Text.size(), pugi::parse_default | pugi::parse_comments))
    return false;
  std::ostringstream formatted;
  document.save(formatted, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  try {
    WriteFileAtomically(File, formatted.str());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace korva
