/*
 * Turns the POS's hex-encoded, AES-128-ECB encrypted order text back into plain bytes.
 * DecryptHexString converts the text to the ANSI code page, trims it, and decodes it with
 * HexToAnsi. It then fits the key to 16 bytes, decrypts whole blocks through OpenSSL's EVP
 * interface with padding off, and rejects a result holding stray control characters. Bad hex
 * arrives as an exception and is turned into a false return here.
 */
#include "plugins/tillgate/EncryptionUtils.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "common/Hex.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/CodePage.h"

namespace korva {

const std::string_view kDefaultBodyKey = "K0rvaTillGate#16";

namespace {

// A negative HexDigitValue means no hex digit; the exception names the character and is caught by
// DecryptHexString.
int HexDigit(char C) {
  const int value = HexDigitValue(C);
  if (value < 0) throw Exception("'" + std::string(1, C) + "' is not a valid hexadecimal digit");
  return value;
}

// AES-128-ECB over whole blocks, no padding; false when the cipher refuses.
bool DecryptBlocks(const std::string& Cipher, const std::array<unsigned char, 16>& Key, std::string& Plain) {
  // ECB without padding takes only whole 16-byte blocks, so 0 or, say, 20 bytes is refused before
  // any context is made.
  if (Cipher.empty() || Cipher.size() % 16 != 0) return false;
  // The deleter frees the context on every return below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  // ECB uses no IV, hence nullptr; with padding off the last block is neither checked nor stripped
  // as PKCS#7 padding.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, Key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    return false;
  // One block of room beyond the input, the most EVP_DecryptUpdate may write past what it reads.
  std::string out(Cipher.size() + 16, '\0');
  int written = 0, last = 0;
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(context.get(), target, &written, reinterpret_cast<const unsigned char*>(Cipher.data()),
                        static_cast<int>(Cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), target + written, &last) != 1)
    return false;
  out.resize(static_cast<size_t>(written + last));
  Plain = std::move(out);
  return true;
}

}  // namespace

std::string HexToAnsi(std::string_view Hex) {
  std::string bytes;
  bytes.reserve(Hex.size() / 2 + 1);
  for (size_t i = 0; i < Hex.size(); i += 2) {
    int value = HexDigit(Hex[i]);
    // Two digits form one byte, a lone last digit a byte of its own: "A0F" gives 0xA0 0x0F.
    if (i + 1 < Hex.size()) value = value * 16 + HexDigit(Hex[i + 1]);
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

bool DecryptHexString(std::string_view Text, std::string& Plain, std::string_view Key) {
  Plain.clear();
  std::string cipher;
  try {
    // Any Exception from conversion or decoding counts as "not hex" and gives false with Plain
    // still empty.
    cipher = HexToAnsi(Trim(Utf8ToAnsi(Text)));
  } catch (const Exception&) {
    return false;
  }
  std::array<unsigned char, 16> key{};
  // A 10-byte key leaves bytes 10 to 15 zero; a 20-byte key uses only its first 16.
  for (size_t i = 0; i < key.size() && i < Key.size(); ++i) key[i] = static_cast<unsigned char>(Key[i]);
  std::string decrypted;
  if (!DecryptBlocks(cipher, key, decrypted)) return false;
  const std::string text = Trim(decrypted);
  // A wrong key or damaged cipher text decrypts to noise, which holds control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  Plain = text;
  return true;
}

}  // namespace korva
