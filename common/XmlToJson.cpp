/*
 * Converts a pugixml element tree into nlohmann ordered_json objects, keeping members in document
 * order. XmlNodeToJson picks the element (a document's first element child), then
 * XmlAttributesToJson stores its attributes and XmlChildrenToJson recurses through the child
 * elements. Each returns how many attributes it stored, so the counts add up over the subtree.
 */
#include "common/XmlToJson.h"

#include "common/JsonText.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

int XmlChildrenToJson(json& object, const pugi::xml_node& element);

// An attribute value that reads in full as strict JSON keeps its type; anything else
// (null included) is stored as its text.
int XmlAttributesToJson(json& object, const pugi::xml_node& element) {
  int count = 0;
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    json value;
    if (!ParseJsonText(attribute.value(), value) || value.is_null()) value = attribute.value();
    object[attribute.name()] = std::move(value);
    ++count;
  }
  return count;
}

// True only for exactly one child that is text or CDATA; such an element becomes a plain string
// member, so its attributes are neither stored nor counted.
bool HasOnlyText(const pugi::xml_node& element) {
  const pugi::xml_node only = element.first_child();
  return only && !only.next_sibling() &&
         (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata);
}

// Counts the parent's children of that name, so the first of several siblings already starts an
// array.
size_t CountChildren(const pugi::xml_node& element, const char* name) {
  size_t count = 0;
  for ([[maybe_unused]] const pugi::xml_node& child : element.children(name)) ++count;
  return count;
}

int XmlChildrenToJson(json& object, const pugi::xml_node& element) {
  int count = 0;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;  // comments, stray text
    if (HasOnlyText(child)) {
      object[child.name()] = child.first_child().value();
      continue;
    }
    json member = json::object();
    count += XmlAttributesToJson(member, child);
    count += XmlChildrenToJson(member, child);
    // Three <Item> siblings: the first finds no member and a count of 3, so it becomes [m1]; the
    // next two are pushed onto it. A single <Item> stays an object. A member already there that is
    // not an array is wrapped first.
    const auto existing = object.find(child.name());
    if (existing != object.end()) {
      if (!existing->is_array()) *existing = json::array({std::move(*existing)});
      existing->push_back(std::move(member));
    } else if (CountChildren(element, child.name()) > 1) {
      json array = json::array();
      array.push_back(std::move(member));
      object[child.name()] = std::move(array);
    } else {
      object[child.name()] = std::move(member);
    }
  }
  return count;
}

}  // namespace

int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node) {
  pugi::xml_node element = Node;
  if (element.type() == pugi::node_document)
    element =
        element.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  if (element.type() != pugi::node_element) return 0;
  // A null Target is accepted because operator[] turns it into an object.
  if (!Target.is_null() && !Target.is_object()) return 0;
  json object = json::object();
  const int count = XmlAttributesToJson(object, element) + XmlChildrenToJson(object, element);
  // Replaces any member of that name already in Target.
  Target[element.name()] = std::move(object);
  return count;
}

}  // namespace korva
