// TOrderImporter: the frame that every order importer shares behind IImporter.
//
// The frame owns the three routes (document text, file, stream), their checks and
// error texts, the parsing of the document and the rule that nothing escapes an
// import: a format importer derives from it and implements ImportXMLOrder, the import
// of a parsed document, and the two separator setters. Importers report failures
// through a False result and GetLastError; a successful import leaves the last error
// as it was (so do the Micros and generic importers for a text without document element).
//
// Every document may be malformed, huge or hostile. The frame refuses documents above
// kMaxDocumentSize bytes and documents whose elements nest deeper than
// kMaxDocumentDepth (so that recursive walks over a document stay bounded), replaces
// malformed UTF-8 by U+FFFD before parsing (so that every text reaching the order is
// valid UTF-8), and resolves no external entities.
//
// Ownership and threads: an importer never owns the order it is given (SetOrder); the
// caller keeps it alive during the import and frees it. An importer is used by one
// thread at a time, normally made for one document and dropped after it.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

// Why a document of Size bytes is refused by every importer (too large, or elements
// nested deeper than TOrderImporter::kMaxDocumentDepth); empty when it is not.
std::string DocumentLimitError(const pugi::xml_document& Document, size_t Size);

class TOrderImporter : public TInterfacedObject<Answers<IImporter>, IImporter> {
 public:
  static constexpr size_t kMaxDocumentSize = 16 * 1024 * 1024;
  static constexpr int kMaxDocumentDepth = 256;

  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* Value) override { FOrder = Value; }
  // ifXML: aInput is the document text; the order is not emptied first.
  // ifFile: ImportFileOrder(aInput). ifJson: ImportJsonOrder(aInput).
  bool ImportOrder(const std::string& aInput, TImportFormats aType) override;
  // Empties the order (TOrder::ClearOrder, unless the importer keeps orders across
  // documents), then reads the rest of the stream as UTF-8 ("Stream length is zero" when
  // nothing can be read).
  bool ImportOrder(std::istream& aStream) override;
  std::string GetLastError() override { return FError; }

  // "Import file (<name>) does not exists" when the file is missing; otherwise empties
  // the order (as the stream route) and imports the file: UTF-16 with a byte order mark,
  // else UTF-8 (or the 8-bit code page, for importers that read such files).
  virtual bool ImportFileOrder(const std::string& aFile);
  // ImportOrder(ifXML) of a document already parsed from well-formed UTF-8 text (the
  // listener's parse, handed on so the text is not parsed twice); same checks and result.
  bool ImportParsedOrder(const pugi::xml_document& aXMLDoc);
  // The import proper of a parsed document that has a document element. May throw:
  // the frame turns every exception into the last error and a False result.
  virtual bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) = 0;

 protected:
  TOrderImporter() = default;

  // JSON input: refused (False, last error unchanged) unless an importer reads it.
  virtual bool ImportJsonOrder(const std::string& aInput);
  // False for an importer that applies each document to the order it is given as it
  // stands (events of one order): the stream and file routes then do not empty it.
  virtual bool ClearsOrderFirst() const { return true; }
  // True for an importer whose files without a byte order mark are in the 8-bit code
  // page rather than UTF-8.
  virtual bool ReadsAnsiFiles() const { return false; }
  // A document refused by a bound (too large, nested too deep). The frame's answer:
  // Reason as last error, False.
  virtual bool InvalidDocument(const std::string& Reason);
  // A text that is not well-formed XML, or a document without document element. The
  // frame's answer is InvalidDocument's; an importer whose format keeps the last error
  // for such a text answers False alone.
  virtual bool UnreadableDocument(const std::string& Reason);

  // Parses UTF-8 text (malformed sequences replaced) and imports the document.
  bool ImportDocumentText(std::string_view aText);
  // Imports a parsed document, catching everything.
  bool ImportDocument(const pugi::xml_document& aXMLDoc);
  bool Fail(std::string Text);
  bool CheckOrder();

  TOrder* FOrder = nullptr;  // not owned
  std::string FError;
};

// pugixml's options for order documents: comments are nodes, whitespace-only text is
// dropped, entities are the predefined and numeric ones only.
inline constexpr unsigned kOrderParseOptions = pugi::parse_default | pugi::parse_comments;

// The node after Node in document order, staying below Root; empty after the last.
pugi::xml_node NextInDocumentOrder(pugi::xml_node Node, const pugi::xml_node& Root);
// The first element named Name (exactly) in document order at or below Root; empty
// when there is none.
pugi::xml_node FirstElementNamed(const pugi::xml_node& Root, const char* Name);
// The text of a node as the order formats read it: the text of every text and CDATA
// node below it, joined in document order, without the blanks and control characters
// at both ends.
std::string NodeText(const pugi::xml_node& Node);

// JSON taken from a document would later be copied and written recursively, level by
// level: CheckJsonNesting throws for JSON text nested deeper than MaxJsonDepth
// (JsonText.h), before a value is made from it. CheckNodeJson checks every attribute
// value at or below Node (XmlNodeToJson reads attribute values as JSON).
void CheckJsonNesting(std::string_view Text);
void CheckNodeJson(const pugi::xml_node& Node);
// JSON text as a value; null when the text is not valid JSON, nested too deep or too big.
nlohmann::ordered_json ParseJsonOrNull(std::string_view Text);

// A node's name as a DOM names it: "#text", "#cdata-section" and "#comment" for the
// nodes that have no name of their own.
std::string DomNodeName(const pugi::xml_node& Node);
// One child node of an order document's "Header" as a member of the order's extra
// information, the same in every format that keeps them: an element by XmlNodeToJson
// (its attribute values checked by CheckNodeJson first), text, CDATA and a comment as an
// empty object under their DOM name (they have neither attributes nor children). Throws
// what the check throws.
void HeaderChildToJson(nlohmann::ordered_json& ExtraInfo, const pugi::xml_node& Child);

}  // namespace korva
