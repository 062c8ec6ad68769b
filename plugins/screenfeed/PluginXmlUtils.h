// XML and file helpers of the plug-ins (on pugixml): one attribute of an element written
// case-insensitively, XML text pretty-printed and saved with retries, a text file written
// with retries, a JSON value turned into XML elements and attributes, and two small number
// helpers. Debug lines go to the Debug folder beside the server program (WriteDebugLog).
//
// Threads: stateless; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace korva {

// Gives Node the attribute Name=Value: the first attribute of that name (ignoring case)
// keeps its spelling and place and gets Value, later ones of that name are removed; a new
// attribute comes last. Nothing happens when Node is no element. Never throws.
void WriteXmlAttribute(pugi::xml_node Node, const std::string& Name, const std::string& Value);
// Parses XmlText and pretty-prints it without declaration into Formatted; with WriteFile
// also writes it to FileName (WriteTextFileRetry, 1000 ms). False with Error (also
// written to the "XmlPP_" debug log) for bad XML, a missing root or an unwritable file.
bool SaveFormattedXml(const std::string& XmlText, bool WriteFile, const std::string& FileName, std::string& Formatted,
                      std::string& Error);
// The document indented; with OmitDeclaration without an XML declaration, else with
// <?xml version="1.0" encoding="utf-8"?>.
bool FormatXmlText(const pugi::xml_document& Document, bool OmitDeclaration, std::string& Formatted, std::string& Error);
// Writes Text and a line break to FileName whole, replacing it in one step (its folder
// created), retrying every 2 ms for up to TimeoutMs; the first failure goes to the
// "AccessFile_" debug log. At least one try.
bool WriteTextFileRetry(const std::string& Text, const std::string& FileName, int TimeoutMs);
// Object members that are neither objects nor arrays become attributes, the others child
// elements of their name; array elements become child elements "Element"; a plain value
// becomes the text of Node.
void JsonToXmlNodes(const nlohmann::ordered_json& Value, pugi::xml_node Node);
// Appends an element Name to Parent; Element is left as it was when Parent is empty.
void CreateChildElement(pugi::xml_node Parent, const std::string& Name, pugi::xml_node& Element);
// The integer Text spells (TryStrToInt) when it lies in [Min, Max]; else Default.
int StrToIntInRange(const std::string& Text, int Min, int Max, int Default);

}  // namespace korva
