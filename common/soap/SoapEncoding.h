// Reading and writing SOAP-encoded values (SOAP 1.1 section 5) as the sensor clients send
// them, guided by a TSoapType.
//
// The reader is tolerant: element and attribute names are matched by their local name
// (any prefix, any namespace), xsi:type is optional and never trusted over the expected
// type, a value may stand elsewhere in the message as a multiRef element reached through
// href="#id", and array items may have any element name. Struct members are found by
// name, exactly or ignoring case.
//
// Bounds: a reference chain longer than SoapMaxReferenceDepth, or nesting deeper than
// SoapMaxNestingDepth, fails with ESoapValueError instead of recursing further.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/soap/SoapType.h"

namespace korva {

constexpr int SoapMaxReferenceDepth = 16;
constexpr int SoapMaxNestingDepth = 32;

constexpr char SoapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char SoapEncodingNamespace[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char XmlSchemaNamespace[] = "http://www.w3.org/2001/XMLSchema";
constexpr char XmlSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

// A name without its namespace prefix.
std::string_view LocalName(const char* Name);
// The first attribute or child element with that local name; empty when there is none.
pugi::xml_attribute AttributeByLocalName(const pugi::xml_node& Node, std::string_view Name);
pugi::xml_node ChildByLocalName(const pugi::xml_node& Node, std::string_view Name);

class TSoapReader {
 public:
  // Indexes the elements below Root that carry an "id" attribute (multiRef targets).
  explicit TSoapReader(const pugi::xml_node& Root);

  TSoapValue Read(const pugi::xml_node& Node, const TSoapType& Type) const;

 private:
  TSoapValue Read(pugi::xml_node Node, const TSoapType& Type, int Depth) const;
  pugi::xml_node Resolve(pugi::xml_node Node) const;

  std::unordered_map<std::string, pugi::xml_node> FIds;
};

// Writes Value into Element (already named) as SOAP-encoded Type: xsi:type attributes,
// members as child elements, array items as "item" elements with the array's
// SOAP-ENC:arrayType. Struct and array types are written with TypesPrefix, which the
// caller has bound to the types' namespace; the prefixes "xsd", "xsi" and "SOAP-ENC" must
// be bound as well.
void WriteSoapValue(pugi::xml_node Element, const TSoapValue& Value, const TSoapType& Type,
                    const std::string& TypesPrefix);

}  // namespace korva
