/*
 * Encrypts and decrypts setting values with AES-256-CBC under one fixed key and IV, carried as
 * Base64 text. EncryptString converts the UTF-8 text to the 8-bit code page, zero-fills it to
 * whole 16-byte blocks, encrypts it and encodes it with line breaks. DecryptString decodes,
 * decrypts and trims the result before converting it back to UTF-8. IsCipherText only checks a
 * text's shape and never decrypts. AesCbc runs with OpenSSL padding turned off, so its callers
 * alone must keep input lengths at whole blocks.
 */
#include "common/Cipher.h"

#include <openssl/evp.h>

#include <memory>
#include <new>

#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/CodePage.h"

namespace korva {

namespace {

// The setting-value cipher's key and initialisation vector. Every deliverable compiles
// these same bytes, so a value encrypted by one decrypts in the others; changing them
// makes every stored encrypted setting unreadable.
constexpr unsigned char kCipherKey[32] = {
    0xEA, 0xD0, 0xBA, 0x70, 0x67, 0x21, 0x52, 0xD9, 0x55, 0x32, 0x1E, 0xE8, 0xB8, 0xB6, 0x71, 0xD0,
    0x67, 0x99, 0xEB, 0x06, 0x40, 0x47, 0x9C, 0x40, 0xE4, 0x73, 0x90, 0x04, 0xB6, 0xF6, 0x10, 0x50};
constexpr unsigned char kCipherIV[16] = {0x2B, 0x79, 0x9A, 0x68, 0xCE, 0x53, 0x58, 0x73,
                                         0x65, 0x81, 0xFE, 0x7C, 0xDE, 0xAB, 0x18, 0x8F};
constexpr size_t kAesBlock = 16;

// One AES-256-CBC pass without padding over whole blocks.
std::string AesCbc(const std::string& input, bool encrypt) {
  // The context is freed by the unique_ptr on every path, including the throws below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kCipherKey, kCipherIV,
                        encrypt ? 1 : 0) != 1)
    throw Exception("AES initialisation failed");
  // Without padding the output is exactly as long as the input, and an input that is not whole
  // blocks makes the final step fail and throw "AES failed".
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Sized to the input, which is enough because no padding block is added.
  std::string output(input.size(), '\0');
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    throw Exception("AES failed");
  int final = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                         &final) != 1)
    throw Exception("AES failed");
  output.resize(static_cast<size_t>(written + final));
  return output;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet; DecodeBase64 skips such characters and
// IsCipherText rejects them.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(const std::string& Bytes, bool LineBreaks) {
  std::string out;
  // Four characters per started group of three bytes, plus one CR LF for every full line of 57
  // bytes (76 characters).
  out.reserve((Bytes.size() + 2) / 3 * 4 + Bytes.size() / 57 * 2);
  size_t lineLength = 0;
  auto put = [&](char c) {
    // The break is put before the 77th character, so a text ending exactly at a line's end gets no
    // trailing CR LF.
    if (LineBreaks && lineLength == 76) {
      out += "\r\n";
      lineLength = 0;
    }
    out += c;
    ++lineLength;
  };
  const auto* data = reinterpret_cast<const unsigned char*>(Bytes.data());
  size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    // Three bytes packed into 24 bits, read out as four 6-bit alphabet indexes.
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    put(kBase64Alphabet[(n >> 18) & 63]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(kBase64Alphabet[(n >> 6) & 63]);
    put(kBase64Alphabet[n & 63]);
  }
  const size_t rest = Bytes.size() - i;
  if (rest > 0) {
    // Example: "Ma" gives n = 77<<16 | 97<<8 = 5071104, whose indexes 19, 22 and 4 give "TWE" and
    // then "=".
    const uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    put(kBase64Alphabet[(n >> 18) & 63]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::string DecodeBase64(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : Text) {
    if (c == '=') break;
    const int value = Base64Value(static_cast<unsigned char>(c));
    if (value < 0) continue;  // line breaks and other characters outside the alphabet
    // Bits build up six at a time and a byte is taken once eight are there; fewer than eight left
    // at the end are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string EncryptString(const std::string& Text) {
  std::string bytes = Utf8ToAnsi(Text);
  // An empty text, or one that converts to nothing, yields an empty result rather than a cipher
  // block.
  if (bytes.empty()) return {};
  // Zero fill up to the next block: 20 bytes become 32.
  bytes.resize((bytes.size() + kAesBlock - 1) / kAesBlock * kAesBlock, '\0');
  return EncodeBase64(AesCbc(bytes, true), true);
}

bool IsCipherText(const std::string& Text) {
  size_t symbols = 0, padding = 0;
  for (const char c : Text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || Base64Value(static_cast<unsigned char>(c)) < 0) {
      return false;
    }
    ++symbols;
  }
  if (symbols == 0 || symbols % 4 != 0 || padding > 2) return false;
  // The "=" count among the symbols: 24 symbols with 2 "=" give 18 - 2 = 16 bytes, one whole
  // block.
  const size_t bytes = symbols / 4 * 3 - padding;
  return bytes % kAesBlock == 0;
}

std::string DecryptString(const std::string& Text) {
  if (Text.empty()) return {};
  const std::string cipher = DecodeBase64(Text);
  if (cipher.size() % kAesBlock != 0) throw Exception("Invalid buffer size for decryption");
  // The zero fill that EncryptString added is left to Trim.
  return AnsiToUtf8(Trim(AesCbc(cipher, false)));
}

}  // namespace korva
