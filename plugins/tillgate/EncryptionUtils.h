// Encrypted order bodies: the POS sends the order text AES-128-ECB encrypted (no padding
// beyond zero bytes at the end) and hex-encoded, marked by the request header
// "encrypted: GDPR". The key is shared with the POS side (RestPOSPlugin.h says where it
// is configured). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// The built-in body key, used when the plug-in's settings hold none (never when they hold
// one that cannot be decrypted).
extern const std::string_view kDefaultBodyKey;

// Hex text to bytes, two digits a byte; an odd last digit is a byte of its own ("414"
// gives 0x41 0x04). Throws korva::Exception on a character that is no hex digit.
std::string HexToAnsi(std::string_view Hex);

// Decodes and decrypts Text with Key (zero-padded or cut to 16 bytes); Plain is the
// decrypted bytes trimmed of blanks and control characters at both ends, in whatever
// encoding the POS wrote its text (TRestPOSServer::UnlabelledText reads them).
// False, Plain empty, when the text is not hex, decodes to no bytes or to a length that
// is not a multiple of 16, the cipher fails, or the result holds control characters
// other than tab and line breaks (a wrong key or damaged text: noise, not an order).
bool DecryptHexString(std::string_view Text, std::string& Plain, std::string_view Key);

}  // namespace korva
