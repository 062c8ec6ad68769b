/*
 * Reads a deliverable's build stamp from its ".korva_stamp" section, without loading the file.
 */
#include "common/BuildStamp.h"

#include <cstring>

#include "common/platform/ElfSection.h"

namespace korva {

std::string ReadBuildStamp(const std::string& FileName) {
  // Zero-filled, so a short or missing text still ends in zeros; strnlen below stops at the
  // buffer's end when the stamp fills all 64 bytes without a terminator.
  char stamp[BuildStampSize] = {};
  if (!ReadElfSection(FileName, ".korva_stamp", stamp, sizeof stamp)) return {};
  return std::string(stamp, strnlen(stamp, sizeof stamp));
}

}  // namespace korva
