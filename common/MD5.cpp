/*
 * Computes MD5 digests with OpenSSL's one-shot EVP_Digest and turns them into hex text with
 * BytesToHex.
 */
#include "common/MD5.h"

#include <openssl/evp.h>

#include "common/Hex.h"
#include "common/Object.h"

namespace korva {

TMD5Digest MD5OfAnsiString(std::string_view S) {
  TMD5Digest digest{};
  unsigned int length = 0;
  // A failed call, or a length other than the 16 bytes of the array, throws, so no caller gets
  // back a digest that was not fully written.
  if (EVP_Digest(S.data(), S.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size())
    throw Exception("MD5 digest failed");
  return digest;
}

std::string MD5DigestToHex(const TMD5Digest& Digest) {
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(Digest.data()), Digest.size()));
}

}  // namespace korva
