// MD5 digests (RFC 1321) of byte strings, and their hex form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

using TMD5Digest = std::array<uint8_t, 16>;

// The digest of exactly the bytes of S. Callers holding UTF-8 text that must be hashed in
// the 8-bit code page convert it first (Utf8ToAnsi).
TMD5Digest MD5OfAnsiString(std::string_view S);
// 32 upper-case hexadecimal digits.
std::string MD5DigestToHex(const TMD5Digest& Digest);

}  // namespace korva
