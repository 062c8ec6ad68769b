/*
 * Formats a GUID as braced upper-case hex fields; the 39-byte buffer holds 38 characters and the
 * terminator.
 */
#include "common/Interface.h"

#include <cstdio>

namespace korva {

std::string TGUID::ToString() const {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", D1, D2,
                D3, D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]);
  return text;
}

}  // namespace korva
