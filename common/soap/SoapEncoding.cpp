/*
 * Reads SOAP-encoded values out of a pugixml tree and writes them back. TSoapReader first indexes
 * every element that carries an id attribute, in one walk of the document. Read then resolves href
 * references through that index before each value, checks nil, and descends by the expected type's
 * kind. Each struct member or array item adds one to the depth. WriteSoapValue goes the other way,
 * recursing over the type and the value together and naming types through QualifiedType.
 */
#include "common/soap/SoapEncoding.h"

#include <cstring>

#include "common/TextUtils.h"

namespace korva {

// Takes the part after the last colon, so "a:b:c" gives "c", and a name without a colon comes back
// whole. The view points into Name, which must outlive it.
std::string_view LocalName(const char* Name) {
  const char* colon = std::strrchr(Name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(Name);
}

// A linear scan in document order, so a later attribute with the same local name is never
// returned.
pugi::xml_attribute AttributeByLocalName(const pugi::xml_node& Node, std::string_view Name) {
  for (pugi::xml_attribute attribute : Node.attributes())
    if (LocalName(attribute.name()) == Name) return attribute;
  return {};
}

// Only element nodes count; text, comments and processing instructions between children are
// skipped.
pugi::xml_node ChildByLocalName(const pugi::xml_node& Node, std::string_view Name) {
  for (pugi::xml_node child : Node.children())
    if (child.type() == pugi::node_element && LocalName(child.name()) == Name) return child;
  return {};
}

TSoapReader::TSoapReader(const pugi::xml_node& Root) {
  // pugixml walks the tree without recursion, so hostile depth costs no stack.
  struct TWalker : pugi::xml_tree_walker {
    std::unordered_map<std::string, pugi::xml_node>* Ids;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      // Only an attribute named exactly "id" is indexed, unlike the local-name matching elsewhere.
      // emplace keeps the first element for a repeated id and ignores later ones.
      if (pugi::xml_attribute id = node.attribute("id")) Ids->emplace(id.value(), node);
      return true;
    }
  } walker;
  // The walker fills FIds directly, so the index is complete before any Read runs.
  walker.Ids = &FIds;
  pugi::xml_node root = Root;
  root.traverse(walker);
}

TSoapValue TSoapReader::Read(const pugi::xml_node& Node, const TSoapType& Type) const {
  return Read(Node, Type, 0);
}

pugi::xml_node TSoapReader::Resolve(pugi::xml_node Node) const {
  // hops counts followed references. With SoapMaxReferenceDepth 16, sixteen jumps are followed and
  // a 17th href throws, which also ends a cycle such as an element whose href points to its own
  // id.
  for (int hops = 0;; ++hops) {
    pugi::xml_attribute href = AttributeByLocalName(Node, "href");
    if (!href) return Node;
    if (hops == SoapMaxReferenceDepth) throw ESoapValueError("Too many references for " + std::string(Node.name()));
    std::string_view target = href.value();
    // A leading '#' is dropped, so "#r1" and "r1" both find id r1.
    if (!target.empty() && target.front() == '#') target.remove_prefix(1);
    const auto found = FIds.find(std::string(target));
    if (found == FIds.end()) throw ESoapValueError("Unknown reference " + std::string(href.value()));
    Node = found->second;
  }
}

TSoapValue TSoapReader::Read(pugi::xml_node Node, const TSoapType& Type, int Depth) const {
  // The top value is depth 0, so a value 32 levels down is still read and one 33 levels down
  // throws.
  if (Depth > SoapMaxNestingDepth) throw ESoapValueError("Nesting too deep");
  // Nil and content are taken from the referenced element, not from the element that carries the
  // href.
  Node = Resolve(Node);
  TSoapValue value;
  // as_bool is true for text starting with 1, t, T, y or Y, so nil="false" or no nil attribute
  // reads the value normally.
  if (pugi::xml_attribute nil = AttributeByLocalName(Node, "nil"); nil && nil.as_bool()) {
    value.Nil = true;
    return value;
  }
  switch (Type.Kind()) {
    case TSoapType::TKind::skScalar:
      // Only direct text and CDATA children are joined; text inside nested elements is ignored,
      // and an element without text gives an empty string, not nil.
      for (pugi::xml_node child : Node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) value.Text += child.value();
      break;
    case TSoapType::TKind::skStruct:
      for (const TSoapType::TMember& member : Type.Members()) {
        // Exact local name first, then the first element whose local name matches ignoring case. A
        // member without an element is left out of Members rather than set nil, so readers of the
        // value must allow Find to return null.
        pugi::xml_node child = ChildByLocalName(Node, member.Name);
        if (!child)
          for (pugi::xml_node candidate : Node.children())
            if (candidate.type() == pugi::node_element && SameText(LocalName(candidate.name()), member.Name)) {
              child = candidate;
              break;
            }
        if (child) value.Members.emplace_back(member.Name, Read(child, *member.Type, Depth + 1));
      }
      break;
    case TSoapType::TKind::skArray:
      // Every child element becomes an item in document order, whatever its name.
      for (pugi::xml_node child : Node.children())
        if (child.type() == pugi::node_element) value.Items.push_back(Read(child, *Type.Item(), Depth + 1));
      break;
  }
  return value;
}

namespace {

// Scalars are always named in the xsd namespace: Int gives "xsd:int", while a struct named X with
// prefix "NS2" gives "NS2:X".
std::string QualifiedType(const TSoapType& Type, const std::string& TypesPrefix) {
  return (Type.IsScalar() ? std::string("xsd") : TypesPrefix) + ":" + Type.Name();
}

}  // namespace

void WriteSoapValue(pugi::xml_node Element, const TSoapValue& Value, const TSoapType& Type,
                    const std::string& TypesPrefix) {
  // A nil value gets only xsi:nil, with no xsi:type and no content.
  if (Value.Nil) {
    Element.append_attribute("xsi:nil") = "true";
    return;
  }
  switch (Type.Kind()) {
    case TSoapType::TKind::skScalar:
      Element.append_attribute("xsi:type") = QualifiedType(Type, TypesPrefix).c_str();
      Element.text().set(Value.Text.c_str());
      break;
    case TSoapType::TKind::skStruct:
      Element.append_attribute("xsi:type") = QualifiedType(Type, TypesPrefix).c_str();
      // Members are written in the type's order, not the value's. Members the value lacks are
      // omitted rather than written as nil.
      for (const TSoapType::TMember& member : Type.Members())
        if (const TSoapValue* field = Value.Find(member.Name))
          WriteSoapValue(Element.append_child(member.Name.c_str()), *field, *member.Type, TypesPrefix);
      break;
    case TSoapType::TKind::skArray: {
      Element.append_attribute("xsi:type") = "SOAP-ENC:Array";
      const std::string arrayType =
          QualifiedType(*Type.Item(), TypesPrefix) + "[" + std::to_string(Value.Items.size()) + "]";
      Element.append_attribute("SOAP-ENC:arrayType") = arrayType.c_str();
      for (const TSoapValue& item : Value.Items)
        WriteSoapValue(Element.append_child("item"), item, *Type.Item(), TypesPrefix);
      break;
    }
  }
}

}  // namespace korva
