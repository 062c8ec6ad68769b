// The NP6 frame reader on a byte stream as a POS sends it: headers, payload lengths,
// checksums, the 8-bit decoding, the removal of the declared encoding and the XML parse
// of each payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/platform/CodePage.h"
#include "intake/Newpos6Session.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view stream(reinterpret_cast<const char*>(Data), Size);
  while (stream.size() >= Np6HeaderLength) {
    TNp6Header header;
    try {
      header = ParseNp6Header(stream.substr(0, Np6HeaderLength));
    } catch (const Exception&) {
      return 0;
    }
    stream.remove_prefix(Np6HeaderLength);
    if (header.Length > stream.size()) return 0;
    const std::string_view payload = stream.substr(0, header.Length);
    stream.remove_prefix(header.Length);
    try {
      CheckNp6Checksum(header, payload);
    } catch (const Exception&) {
      // The server closes here; the payload is still parsed so that mutations which miss
      // the checksum keep exercising the document parse.
    }
    pugi::xml_document document;
    std::string error;
    std::string text = AnsiToUtf8(payload);
    RemoveDeclaredEncoding(text);
    ParseXMLDocument(text, document, error);
  }
  return 0;
}
