// XML elements as JSON objects, for plug-in messages built from POS documents.
#pragma once

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace korva {

// Puts the element as a JSON object member of Target under its name (replacing one of
// that name); returns the number of attributes stored in the whole subtree. Attribute
// values that read as JSON (numbers, true, false, quoted strings, objects, arrays) keep
// their type, others are strings. A child element whose only child is text or CDATA
// becomes a string member; other children become objects, and children of one name that
// occur more than once (or meet a member of that name) become an array. Comments, and
// text beside child elements, are left out. 0 when Node is no element or Target holds a
// value that is not an object.
int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node);

}  // namespace korva
