/*
 * Parses order documents into pugixml trees and hands them to the importer's ImportXMLOrder
 * through one path. The string, stream and file routes each check that an order is assigned,
 * gather the bytes and bound their size. They then reach ImportDocumentText or, for UTF-16 files,
 * ImportDocument directly. ImportDocument refuses a tree with no root element or nesting past
 * kMaxDocumentDepth, and turns anything thrown into the last error. Fail is the one writer of
 * FError. Free helpers walk trees without recursion in document order and check JSON read from
 * attributes.
 */
#include "intake/OrderImporter.h"

#include <cstring>

#include "common/JsonText.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/XmlToJson.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "intake/Order.h"

namespace korva {

namespace {

// Deeper than Limit element levels below the document?
bool NestedDeeperThan(const pugi::xml_document& Document, int Limit) {
  // depth counts the levels below the first top-level node, and any child node adds one, including
  // text and comment children. So <a>x</a> has depth 1 and trips a Limit of 0. The walk is
  // iterative, so this check cannot exhaust the stack on the deep documents it refuses.
  int depth = 0;
  pugi::xml_node node = Document.first_child();
  while (node) {
    if (pugi::xml_node child = node.first_child()) {
      if (++depth > Limit) return true;
      node = child;
      continue;
    }
    // Climb until a node with a next sibling appears. Past the last top-level node this reaches
    // the document and then its null parent, which ends the outer loop.
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node) node = node.next_sibling();
  }
  return false;
}

// FF FE and FE FF are the little- and big-endian UTF-16 byte order marks; a text shorter than two
// bytes never has one.
bool HasUtf16ByteOrderMark(std::string_view Bytes) {
  return Bytes.size() >= 2 && ((Bytes[0] == '\xFF' && Bytes[1] == '\xFE') ||
                               (Bytes[0] == '\xFE' && Bytes[1] == '\xFF'));
}

std::string TooLarge(size_t Size) {
  return "Document too large: " + std::to_string(Size) + " bytes (the limit is " +
         std::to_string(TOrderImporter::kMaxDocumentSize) + ")";
}

}  // namespace

pugi::xml_node NextInDocumentOrder(pugi::xml_node Node, const pugi::xml_node& Root) {
  // Pre-order step: the first child, else the nearest following sibling of Node or of an ancestor.
  // The climb stops at Root, so Root's own siblings are never visited.
  if (pugi::xml_node child = Node.first_child()) return child;
  while (Node && Node != Root) {
    if (pugi::xml_node sibling = Node.next_sibling()) return sibling;
    Node = Node.parent();
  }
  return {};
}

pugi::xml_node FirstElementNamed(const pugi::xml_node& Root, const char* Name) {
  for (pugi::xml_node node = Root; node; node = NextInDocumentOrder(node, Root))
    if (node.type() == pugi::node_element && std::strcmp(node.name(), Name) == 0) return node;
  return {};
}

// A text or CDATA node yields its own value. For an element, all descendant text is joined first
// and trimmed only at the two ends, so spacing between the pieces stays.
std::string NodeText(const pugi::xml_node& Node) {
  if (Node.type() == pugi::node_pcdata || Node.type() == pugi::node_cdata)
    return Trim(Node.value());
  std::string text;
  for (pugi::xml_node node = Node.first_child(); node; node = NextInDocumentOrder(node, Node))
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
  return Trim(text);
}

void CheckJsonNesting(std::string_view Text) {
  if (JsonNestedTooDeep(Text))
    throw Exception("JSON value nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
}

void CheckNodeJson(const pugi::xml_node& Node) {
  // Every node below Node is visited, text and comment nodes included; their attribute lists are
  // simply empty.
  for (pugi::xml_node node = Node; node; node = NextInDocumentOrder(node, Node))
    for (const pugi::xml_attribute& attribute : node.attributes())
      CheckJsonNesting(attribute.value());
}

nlohmann::ordered_json ParseJsonOrNull(std::string_view Text) {
  // value starts as null and is returned as ParseJsonText leaves it.
  nlohmann::ordered_json value;
  ParseJsonText(Text, value);
  return value;
}

std::string DomNodeName(const pugi::xml_node& Node) {
  switch (Node.type()) {
    case pugi::node_pcdata: return "#text";
    case pugi::node_cdata: return "#cdata-section";
    case pugi::node_comment: return "#comment";
    default: return Node.name();
  }
}

void HeaderChildToJson(nlohmann::ordered_json& ExtraInfo, const pugi::xml_node& Child) {
  if (Child.type() != pugi::node_element) {
    // Non-elements are keyed by their DOM name, so a second comment or text child overwrites the
    // first under the same key.
    ExtraInfo[DomNodeName(Child)] = nlohmann::ordered_json::object();
    return;
  }
  CheckNodeJson(Child);
  XmlNodeToJson(ExtraInfo, Child);
}

bool TOrderImporter::ImportOrder(const std::string& aInput, TImportFormats aType) {
  switch (aType) {
    case TImportFormats::ifFile:
      return ImportFileOrder(aInput);
    case TImportFormats::ifXML:
      // Unlike the stream and file routes, this route does not empty the order first.
      if (!CheckOrder()) return false;
      return ImportDocumentText(aInput);
    case TImportFormats::ifJson:
      return ImportJsonOrder(aInput);
  }
  // A format outside the three cases returns false without touching the last error.
  return false;
}

bool TOrderImporter::ImportParsedOrder(const pugi::xml_document& aXMLDoc) {
  if (!CheckOrder()) return false;
  return ImportDocument(aXMLDoc);
}

bool TOrderImporter::ImportOrder(std::istream& aStream) {
  if (!CheckOrder()) return false;
  // The order is emptied before any byte is read, so a stream that turns out empty or too large
  // still leaves it cleared.
  if (ClearsOrderFirst()) FOrder->ClearOrder();
  std::string bytes;
  char buffer[64 * 1024];
  // read fails on the last partial chunk, but gcount still holds its length, so that chunk is
  // appended and the loop stops on the next read that yields nothing. The size is checked after
  // every append, so at most one 64 KiB chunk past the limit is held.
  while (aStream.read(buffer, sizeof buffer) || aStream.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(aStream.gcount()));
    if (bytes.size() > kMaxDocumentSize) return InvalidDocument(TooLarge(bytes.size()));
  }
  if (bytes.empty()) return Fail("Stream length is zero");
  return ImportDocumentText(bytes);
}

bool TOrderImporter::ImportFileOrder(const std::string& aFile) {
  if (!CheckOrder()) return false;
  TFileRead read = ReadWholeFile(aFile, kMaxDocumentSize);
  // A missing file is reported before the order is emptied, so the order survives it. The size and
  // read failures below come after the clearing.
  if (read.Status == TFileRead::TStatus::Missing) return Fail("Import file (" + aFile + ") does not exists");
  if (ClearsOrderFirst()) FOrder->ClearOrder();
  if (read.Status == TFileRead::TStatus::TooLarge) return InvalidDocument(TooLarge(read.Size));
  if (!read.Ok()) return Fail("Import file (" + aFile + ") cannot be read: " + read.Reason);
  const std::string bytes = std::move(read.Content);
  if (!HasUtf16ByteOrderMark(bytes)) {
    // With ReadsAnsiFiles, text without the UTF-8 mark EF BB BF is converted from the 8-bit code
    // page; a file carrying that mark is read as UTF-8 unchanged.
    if (ReadsAnsiFiles() && !bytes.starts_with("\xEF\xBB\xBF")) return ImportDocumentText(AnsiToUtf8(bytes));
    return ImportDocumentText(bytes);
  }
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(bytes.data(), bytes.size(), kOrderParseOptions, pugi::encoding_auto);
  if (!parsed)
    return UnreadableDocument(std::string("Invalid XML document: ") + parsed.description());
  return ImportDocument(document);
}

bool TOrderImporter::ImportJsonOrder(const std::string&) { return false; }

bool TOrderImporter::InvalidDocument(const std::string& Reason) { return Fail(Reason); }

bool TOrderImporter::UnreadableDocument(const std::string& Reason) { return InvalidDocument(Reason); }

bool TOrderImporter::ImportDocumentText(std::string_view aText) {
  if (aText.size() > kMaxDocumentSize) return InvalidDocument(TooLarge(aText.size()));
  pugi::xml_document document;
  pugi::xml_parse_result parsed;
  std::string repaired;  // parsed in place: lives as long as the document
  if (IsValidUtf8(aText)) {
    // load_buffer copies valid text, so aText need not outlive the document; only the repaired
    // copy is parsed in place.
    parsed = document.load_buffer(aText.data(), aText.size(), kOrderParseOptions,
                                  pugi::encoding_utf8);
  } else {
    repaired = ToValidUtf8(aText);
    parsed = document.load_buffer_inplace(repaired.data(), repaired.size(), kOrderParseOptions,
                                          pugi::encoding_utf8);
  }
  if (!parsed)
    return UnreadableDocument(std::string("Invalid XML document: ") + parsed.description() +
                              " at offset " + std::to_string(parsed.offset));
  return ImportDocument(document);
}

std::string DocumentLimitError(const pugi::xml_document& Document, size_t Size) {
  // Size is tested first, so an oversized document is reported as too large even when it also
  // nests too deep.
  if (Size > TOrderImporter::kMaxDocumentSize) return TooLarge(Size);
  if (NestedDeeperThan(Document, TOrderImporter::kMaxDocumentDepth))
    return "Invalid XML document: elements nested deeper than " + std::to_string(TOrderImporter::kMaxDocumentDepth) +
           " levels";
  return "";
}

bool TOrderImporter::ImportDocument(const pugi::xml_document& aXMLDoc) {
  if (!aXMLDoc.document_element())
    return UnreadableDocument("Invalid XML document: no document element");
  if (NestedDeeperThan(aXMLDoc, kMaxDocumentDepth))
    return InvalidDocument("Invalid XML document: elements nested deeper than " +
                           std::to_string(kMaxDocumentDepth) + " levels");
  // Whatever ImportXMLOrder throws, standard exception or not, becomes a false result with a last
  // error, so no exception leaves an import.
  try {
    return ImportXMLOrder(aXMLDoc);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("Unknown error while importing the order");
  }
}

// Returning false lets every refusal be written as return Fail(...).
bool TOrderImporter::Fail(std::string Text) {
  FError = std::move(Text);
  return false;
}

bool TOrderImporter::CheckOrder() {
  if (FOrder) return true;
  return Fail("Order object not assigned");
}

}  // namespace korva
