// Hexadecimal digits, read and written in one place: GUIDs, the NP6 frame's length field,
// integers with a "$" or "0x" prefix, percent-encoding, MD5 digests, binary fields of
// data packets and TillGate's encrypted bodies.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes as hexadecimal text, two digits per byte, most significant first; upper-case
// digits unless LowerCase.
std::string BytesToHex(std::string_view Bytes, bool LowerCase = false);

}  // namespace korva
