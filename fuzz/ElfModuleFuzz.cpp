// The module check on hostile files: it never reads outside the image it was given, and
// an image it accepts has every segment's bytes inside the image, so the loader would
// never map a page past the end of the file.
#include <elf.h>

#include <cstdint>
#include <cstring>

#include "common/platform/ElfModule.h"
#include "fuzz/FuzzImage.h"

using korva::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const auto readAt = korva::fuzz::ImageReader(Data, Size);  // the check bounds every read itself
  if (!korva::ElfModuleProblem(Size, readAt).empty()) return 0;

  Elf64_Ehdr header;
  Require(Size >= sizeof header);
  std::memcpy(&header, Data, sizeof header);
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, Data + header.e_phoff + i * sizeof segment, sizeof segment);
    // A segment without bytes in the file (the stack's) maps nothing from it.
    Require(segment.p_filesz == 0 || (segment.p_filesz <= Size && segment.p_offset <= Size - segment.p_filesz));
  }
  return 0;
}
