// TOrderImporter: the frame that every order importer shares behind IImporter.
//
// The frame owns the three routes (document text, file, stream), their checks and
// error texts, the parsing of the document and the rule that nothing escapes an
// import: a format importer derives from it and implements ImportXMLOrder, the import
// of a parsed document, and the two separator setters. Importers report failures
// through a False result and GetLastError; a successful import leaves the last error
// as it was.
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

#include <pugixml.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

class TOrderImporter : public TInterfacedObject<Answers<IImporter>, IImporter> {
 public:
  static constexpr size_t kMaxDocumentSize = 16 * 1024 * 1024;
  static constexpr int kMaxDocumentDepth = 256;

  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* Value) override { FOrder = Value; }
  // ifXML: aInput is the document text; the order is not emptied first.
  // ifFile: ImportFileOrder(aInput). ifJson: ImportJsonOrder(aInput).
  bool ImportOrder(const std::string& aInput, TImportFormats aType) override;
  // Empties the order (TOrder::ClearOrder), then reads the rest of the stream as UTF-8
  // ("Stream length is zero" when nothing can be read).
  bool ImportOrder(std::istream& aStream) override;
  std::string GetLastError() override { return FError; }

  // "Import file (<name>) does not exists" when the file is missing; otherwise empties
  // the order and imports the file (UTF-16 with a byte order mark, else UTF-8).
  virtual bool ImportFileOrder(const std::string& aFile);
  // The import proper of a parsed document that has a document element. May throw:
  // the frame turns every exception into the last error and a False result.
  virtual bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) = 0;

 protected:
  TOrderImporter() = default;

  // JSON input: refused (False, last error unchanged) unless an importer reads it.
  virtual bool ImportJsonOrder(const std::string& aInput);
  // A document that cannot be imported at all (not well-formed, no document element,
  // too large, nested too deep). The frame's answer: Reason as last error, False.
  virtual bool InvalidDocument(const std::string& Reason);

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

}  // namespace korva
