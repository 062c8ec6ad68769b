// The setting-value cipher and Base64. Both are built into every deliverable with the same
// key, so a value encrypted by one deliverable decrypts in the others.
#pragma once

#include <string>

namespace korva {

// AES-256-CBC with the fixed key and IV, text in the 8-bit code page, zero fill, Base64
// with CRLF after every 76 characters. DecryptString throws
// korva::Exception("Invalid buffer size for decryption") for a cipher text whose length
// is not a multiple of 16.
std::string EncryptString(const std::string& Text);
std::string DecryptString(const std::string& Text);
// True when Text can be a text EncryptString made: Base64 of whole cipher blocks, with
// "=" padding only at its end and blanks or line breaks anywhere. A value written in
// clear is almost never one.
bool IsCipherText(const std::string& Text);

// Base64 with the standard alphabet and "=" padding; with LineBreaks a CR LF follows
// every 76 characters. Decoding skips line breaks and any other character outside the
// alphabet and stops at the first "=".
std::string EncodeBase64(const std::string& Bytes, bool LineBreaks);
std::string DecodeBase64(const std::string& Text);

}  // namespace korva
