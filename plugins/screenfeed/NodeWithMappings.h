// TNodeWithMappings: one XML element of an order document as a template: the element's
// name, its attributes (each an attribute mapping that reads a published property of the
// order or is a constant) and the templates of its child elements. A tree is built once
// and then rendered for any number of orders.
//
// Ownership: a template owns its mappings and its child templates, so a tree is owned by
// its root. Threads: after it is built a tree is only read; any number of threads may
// render from one tree at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "intake/MapAttribute.h"

namespace korva {

class TNodeWithMappings {
 public:
  explicit TNodeWithMappings(std::string aNodeName) : NodeName(std::move(aNodeName)) {}

  // Adds a child template and returns it, for building trees.
  TNodeWithMappings& AddChild(std::string aNodeName);

  // Appends the element rendered for aOrder as the last child of aParent and returns it:
  // the attributes in mapping order (a name that repeats one in another case keeps the
  // first position and spelling and takes the later value), then the children's
  // elements in template order. A failure to read or convert a property propagates; the
  // partly built element is removed from aParent first.
  pugi::xml_node GetXML(const TPublishedObject& aOrder, pugi::xml_node aParent) const;

  std::string NodeName;
  TAttributeMap AttributesMappings;
  std::vector<std::unique_ptr<TNodeWithMappings>> ChildNodes;
};

}  // namespace korva
