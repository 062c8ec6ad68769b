/*
 * Renders a template tree into a pugixml document by recursion: each node appends its element
 * under the parent, writes its mapped attributes, then renders its children under that element.
 */
#include "plugins/screenfeed/NodeWithMappings.h"

#include "plugins/screenfeed/PluginXmlUtils.h"

namespace korva {

TNodeWithMappings& TNodeWithMappings::AddChild(std::string aNodeName) {
  ChildNodes.push_back(std::make_unique<TNodeWithMappings>(std::move(aNodeName)));
  return *ChildNodes.back();
}

pugi::xml_node TNodeWithMappings::GetXML(const TPublishedObject& aOrder,
                                         pugi::xml_node aParent) const {
  pugi::xml_node element = aParent.append_child(NodeName.c_str());
  try {
    for (const TMapAttribute& mapping : AttributesMappings)
      WriteXmlAttribute(element, mapping.ExternalName, mapping.GetValue(aOrder));
    for (const auto& child : ChildNodes) child->GetXML(aOrder, element);
  } catch (...) {
    // Leaves aParent as it was. Nested calls have already removed their own partial elements.
    aParent.remove_child(element);
    throw;
  }
  return element;
}

}  // namespace korva
