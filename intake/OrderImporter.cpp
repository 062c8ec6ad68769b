#include "intake/OrderImporter.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "intake/Order.h"

namespace korva {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at Pos, or 0 when it is malformed.
size_t SequenceLength(std::string_view Text, size_t Pos) {
  const auto b0 = static_cast<uint8_t>(Text[Pos]);
  if (b0 < 0x80) return 1;
  const size_t length = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || Pos + length > Text.size()) return 0;
  char32_t cp = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(Text[Pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = cp >= kMin[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return valid ? length : 0;
}

// Deeper than Limit element levels below the document?
bool NestedDeeperThan(const pugi::xml_document& Document, int Limit) {
  int depth = 0;
  pugi::xml_node node = Document.first_child();
  while (node) {
    if (pugi::xml_node child = node.first_child()) {
      if (++depth > Limit) return true;
      node = child;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node) node = node.next_sibling();
  }
  return false;
}

bool HasUtf16ByteOrderMark(std::string_view Bytes) {
  return Bytes.size() >= 2 && ((Bytes[0] == '\xFF' && Bytes[1] == '\xFE') ||
                               (Bytes[0] == '\xFE' && Bytes[1] == '\xFF'));
}

std::string TooLarge(size_t Size) {
  return "Document too large: " + std::to_string(Size) + " bytes (the limit is " +
         std::to_string(TOrderImporter::kMaxDocumentSize) + ")";
}

// The position of the first malformed UTF-8 sequence, or npos. Runs of ASCII, the bulk
// of any order document, are skipped eight bytes at a time.
size_t FirstMalformedUtf8(std::string_view Text) {
  size_t pos = 0;
  while (pos < Text.size()) {
    uint64_t word = 0;
    while (pos + sizeof word <= Text.size()) {
      std::memcpy(&word, Text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += sizeof word;
    }
    if (pos >= Text.size()) break;
    const size_t length = SequenceLength(Text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return std::string_view::npos;
}

// Text with every malformed UTF-8 sequence from From on replaced by U+FFFD.
std::string ReplaceMalformedUtf8(std::string_view Text, size_t From) {
  std::string result(Text.substr(0, From));
  result.reserve(Text.size() + 16);
  size_t pos = From;
  while (pos < Text.size()) {
    const size_t length = SequenceLength(Text, pos);
    if (length == 0) {
      result += kReplacement;
      ++pos;
    } else {
      result.append(Text, pos, length);
      pos += length;
    }
  }
  return result;
}

}  // namespace

pugi::xml_node NextInDocumentOrder(pugi::xml_node Node, const pugi::xml_node& Root) {
  if (pugi::xml_node child = Node.first_child()) return child;
  while (Node && Node != Root) {
    if (pugi::xml_node sibling = Node.next_sibling()) return sibling;
    Node = Node.parent();
  }
  return {};
}

bool TOrderImporter::ImportOrder(const std::string& aInput, TImportFormats aType) {
  switch (aType) {
    case TImportFormats::ifFile:
      return ImportFileOrder(aInput);
    case TImportFormats::ifXML:
      if (!CheckOrder()) return false;
      return ImportDocumentText(aInput);
    case TImportFormats::ifJson:
      return ImportJsonOrder(aInput);
  }
  return false;
}

bool TOrderImporter::ImportOrder(std::istream& aStream) {
  if (!CheckOrder()) return false;
  FOrder->ClearOrder();
  std::string bytes;
  char buffer[64 * 1024];
  while (aStream.read(buffer, sizeof buffer) || aStream.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(aStream.gcount()));
    if (bytes.size() > kMaxDocumentSize) return InvalidDocument(TooLarge(bytes.size()));
  }
  if (bytes.empty()) return Fail("Stream length is zero");
  return ImportDocumentText(bytes);
}

bool TOrderImporter::ImportFileOrder(const std::string& aFile) {
  if (!CheckOrder()) return false;
  std::error_code error;
  if (!std::filesystem::exists(aFile, error))
    return Fail("Import file (" + aFile + ") does not exists");
  FOrder->ClearOrder();
  const auto size = std::filesystem::file_size(aFile, error);
  if (error) return Fail("Import file (" + aFile + ") cannot be read: " + error.message());
  if (size > kMaxDocumentSize) return InvalidDocument(TooLarge(size));
  std::ifstream file(aFile, std::ios::binary);
  std::string bytes(size, '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(size)))
    return Fail("Import file (" + aFile + ") cannot be read");
  if (!HasUtf16ByteOrderMark(bytes)) return ImportDocumentText(bytes);
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(bytes.data(), bytes.size(), kOrderParseOptions, pugi::encoding_auto);
  if (!parsed)
    return InvalidDocument(std::string("Invalid XML document: ") + parsed.description());
  return ImportDocument(document);
}

bool TOrderImporter::ImportJsonOrder(const std::string&) { return false; }

bool TOrderImporter::InvalidDocument(const std::string& Reason) { return Fail(Reason); }

bool TOrderImporter::ImportDocumentText(std::string_view aText) {
  if (aText.size() > kMaxDocumentSize) return InvalidDocument(TooLarge(aText.size()));
  pugi::xml_document document;
  pugi::xml_parse_result parsed;
  std::string repaired;  // parsed in place: lives as long as the document
  const size_t malformed = FirstMalformedUtf8(aText);
  if (malformed == std::string_view::npos) {
    parsed = document.load_buffer(aText.data(), aText.size(), kOrderParseOptions,
                                  pugi::encoding_utf8);
  } else {
    repaired = ReplaceMalformedUtf8(aText, malformed);
    parsed = document.load_buffer_inplace(repaired.data(), repaired.size(), kOrderParseOptions,
                                          pugi::encoding_utf8);
  }
  if (!parsed)
    return InvalidDocument(std::string("Invalid XML document: ") + parsed.description() +
                           " at offset " + std::to_string(parsed.offset));
  return ImportDocument(document);
}

bool TOrderImporter::ImportDocument(const pugi::xml_document& aXMLDoc) {
  if (!aXMLDoc.document_element())
    return InvalidDocument("Invalid XML document: no document element");
  if (NestedDeeperThan(aXMLDoc, kMaxDocumentDepth))
    return InvalidDocument("Invalid XML document: elements nested deeper than " +
                           std::to_string(kMaxDocumentDepth) + " levels");
  try {
    return ImportXMLOrder(aXMLDoc);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("Unknown error while importing the order");
  }
}

bool TOrderImporter::Fail(std::string Text) {
  FError = std::move(Text);
  return false;
}

bool TOrderImporter::CheckOrder() {
  if (FOrder) return true;
  return Fail("Order object not assigned");
}

}  // namespace korva
