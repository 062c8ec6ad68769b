/*
 * Writes each byte as two hex digits, high nibble first, from the table LowerCase picks, so 0xAB
 * gives "AB" or "ab".
 */
#include "common/Hex.h"

namespace korva {

std::string BytesToHex(std::string_view Bytes, bool LowerCase) {
  const char* digits = LowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  text.reserve(Bytes.size() * 2);
  for (const char c : Bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace korva
