/*
 * Helpers on pugixml for writing one attribute ignoring case, checking and pretty-printing XML
 * text, writing files with retries, turning JSON into XML, and reading an integer within a range.
 * SaveFormattedXml parses the text, passes the document to FormatXmlText and, when asked, hands
 * the result to WriteTextFileRetry, which replaces the file in one step. Failures end up as lines
 * in the debug logs. No state is kept between calls.
 */
#include "plugins/screenfeed/PluginXmlUtils.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "common/DebugLog.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/XmlAttributes.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/FileSystem.h"

namespace korva {

void WriteXmlAttribute(pugi::xml_node Node, const std::string& Name, const std::string& Value) {
  if (!IsXmlElement(Node)) return;
  pugi::xml_attribute found;
  for (pugi::xml_attribute attribute = Node.first_attribute(); attribute;) {
    // The successor is taken before the current attribute may be removed, since a removed
    // attribute cannot lead on to the next one.
    pugi::xml_attribute next = attribute.next_attribute();
    if (SameText(attribute.name(), Name)) {
      // Example: on <x a="1" A="2"/> with Name "A" and Value "3", the result is <x a="3"/>.
      if (!found) {
        found = attribute;
        found.set_value(Value.c_str());
      } else {
        Node.remove_attribute(attribute);
      }
    }
    attribute = next;
  }
  if (!found) Node.append_attribute(Name.c_str()).set_value(Value.c_str());
}

bool FormatXmlText(const pugi::xml_document& Document, bool OmitDeclaration, std::string& Formatted, std::string& Error) {
  try {
    std::ostringstream out;
    // pugixml's own declaration is always suppressed, so at most the fixed line written here heads
    // the text.
    unsigned flags = pugi::format_indent;
    if (OmitDeclaration) flags |= pugi::format_no_declaration;
    else {
      out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
      flags |= pugi::format_no_declaration;
    }
    Document.save(out, "\t", flags, pugi::encoding_utf8);
    Formatted = out.str();
    return true;
  } catch (const std::exception& e) {
    Error = std::string("[XML formatting error: ") + e.what() + "]";
    return false;
  }
}

bool SaveFormattedXml(const std::string& XmlText, bool WriteFile, const std::string& FileName, std::string& Formatted,
                      std::string& Error) {
  // Both are cleared so that text from an earlier call never survives a parse failure.
  Formatted.clear();
  Error.clear();
  pugi::xml_document document;
  // parse_comments keeps the comments in the formatted output.
  const pugi::xml_parse_result parsed = document.load_string(XmlText.c_str(), pugi::parse_default | pugi::parse_comments);
  bool ok = false;
  if (!parsed) {
    // Line and position of the failing offset, and the source text of that line.
    const size_t offset = std::min(static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)), XmlText.size());
    // The search starts at offset-1, so a newline at the offset itself ends the failing line.
    // Example: "<a>\n<b" with offset 5 gives begin 4, Line:2, Pos 2.
    const size_t lineStart = XmlText.rfind('\n', offset == 0 ? 0 : offset - 1);
    const size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
    const size_t line = 1 + std::count(XmlText.begin(), XmlText.begin() + static_cast<ptrdiff_t>(begin), '\n');
    const size_t end = XmlText.find('\n', begin);
    Error = std::string(parsed.description()) + " At Line:" + std::to_string(line) + ", Pos " +
            std::to_string(offset - begin + 1) + ": \n\r" + XmlText.substr(begin, end == std::string::npos ? end : end - begin);
  } else if (!document.document_element()) {
    Error = "Document Element is not assigned.";
  } else if (FormatXmlText(document, true, Formatted, Error)) {
    // Without WriteFile, formatting alone counts as success.
    ok = !WriteFile || WriteTextFileRetry(Formatted, FileName, 1000);
    if (!ok)
      Error = "Cannot write xml to file: " + FileName + "\r\nPlease check the reason in AccessFile*.log in Debug Folder.";
  }
  // Only failures that carry a message are logged.
  if (!ok && !Error.empty()) WriteDebugLog("XmlPP_", Error);
  return ok;
}

bool WriteTextFileRetry(const std::string& Text, const std::string& FileName, int TimeoutMs) {
  const uint32_t start = GetTickCount();
  bool logged = false;
  do {
    try {
      if (!PrepareFilePath(FileName)) throw Exception("cannot prepare the file's folder");
      WriteFileAtomically(FileName, Text + '\n');
      return true;
    } catch (const std::exception& e) {
      // Only the first failure of a call is logged, not every retry.
      if (!std::exchange(logged, true))
        WriteDebugLog("AccessFile_", "File not available: " + FileName + ". Error message: " + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } while (TicksSince(start) <= static_cast<uint32_t>(std::max(TimeoutMs, 0)));
  return false;
}

void CreateChildElement(pugi::xml_node Parent, const std::string& Name, pugi::xml_node& Element) {
  if (!Parent) return;
  Element = Parent.append_child(Name.c_str());
}

void JsonToXmlNodes(const nlohmann::ordered_json& Value, pugi::xml_node Node) {
  // An empty node, for example a child that CreateChildElement could not create, ends the
  // recursion.
  if (!Node) return;
  if (Value.is_object()) {
    for (const auto& [name, member] : Value.items()) {
      if (member.is_object() || member.is_array()) {
        pugi::xml_node child;
        CreateChildElement(Node, name, child);
        JsonToXmlNodes(member, child);
      } else {
        // Strings are written without quotes, and other scalars as JSON text, so null becomes
        // "null" and true becomes "true". Example: {"A":{"B":1}} gives <A B="1"/> under Node.
        Node.append_attribute(name.c_str()).set_value(
            (member.is_string() ? member.get<std::string>() : member.dump()).c_str());
      }
    }
  } else if (Value.is_array()) {
    for (const auto& element : Value) {
      pugi::xml_node child;
      CreateChildElement(Node, "Element", child);
      JsonToXmlNodes(element, child);
    }
  } else if (!Node.text().set((Value.is_string() ? Value.get<std::string>() : Value.dump()).c_str())) {
    WriteDebugLog("Errors", std::string("Error json value ") + Node.name());
  }
}

// Example: ("70000", 1, 65535, 0) gives 0; ("80", 1, 65535, 0) gives 80.
int StrToIntInRange(const std::string& Text, int Min, int Max, int Default) {
  int value = 0;
  if (!TryStrToInt(Text, value)) return Default;
  return value >= Min && value <= Max ? value : Default;
}

}  // namespace korva
