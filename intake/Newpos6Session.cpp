#include "intake/Newpos6Session.h"

#include "common/platform/CodePage.h"
#include "common/platform/TcpServer.h"

namespace korva {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes from the network, made safe for a log line.
std::string Printable(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return text;
}

// The length of the valid UTF-8 sequence starting at text[i], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

uint32_t ParseNp6Length(std::string_view Field) {
  const auto invalid = [&] {
    return Exception("'" + Printable(Field) + "' is not a valid integer value");
  };
  if (Field.size() != 8) throw invalid();
  uint32_t value = 0;
  for (const char c : Field) {
    const int digit = HexValue(c);
    if (digit < 0) throw invalid();
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

std::string ToValidUtf8(std::string_view Bytes) {
  std::string result;
  result.reserve(Bytes.size());
  size_t i = 0;
  while (i < Bytes.size()) {
    const size_t length = Utf8SequenceLength(Bytes, i);
    if (length == 0) {
      result += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    result.append(Bytes.substr(i, length));
    i += length;
  }
  return result;
}

void TNewpos6Session::ProcessData() {
  TCoreClientSession::ProcessData();
  TTcpConnection& connection = *IdContext();
  const std::string header = connection.ReadBytes(Np6HeaderLength);
  if (std::string_view(header).substr(0, Np6Signature.size()) != Np6Signature)
    throw Exception("Invalid header.");
  if (static_cast<uint8_t>(header[8]) != Np6Version) throw Exception("Invalid header version");
  const uint32_t length = ParseNp6Length(std::string_view(header).substr(10, 8));
  if (length == 0) return;
  if (length > MaxDocumentLength)
    throw Exception("Payload length " + std::to_string(length) + " exceeds the maximum of " +
                    std::to_string(MaxDocumentLength) + " bytes");

  const std::string payload = connection.ReadBytes(length);
  uint8_t checksum = 0;
  for (const char c : payload) checksum ^= static_cast<uint8_t>(c);
  const uint8_t expected = static_cast<uint8_t>(header[9]);
  if (checksum != expected)
    throw Exception("Invalid checksum for received data. Expected=" + std::to_string(expected) +
                    ", Actual=" + std::to_string(checksum));

  connection.Write(std::string_view(&Np6Ack, 1));
  HandOverDocument(AnsiToUtf8(payload), THandOver::Synchronized);
}

void TNewpos6ExtSession::ProcessData() {
  TCoreClientSession::ProcessData();
  const std::string bytes = IdContext()->ReadToClose(MaxDocumentLength, [this] { Touch(); });
  if (bytes.empty()) return;
  HandOverDocument(ToValidUtf8(bytes), THandOver::Synchronized);
}

}  // namespace korva
