// The parts a module's private copy holds, on hostile files: every read stays inside the
// image, and every part it names lies inside the image; for an image the module check
// accepts, the first part reaches every segment's bytes.
#include <elf.h>

#include <cstdint>
#include <cstring>

#include "common/platform/ElfModule.h"
#include "common/platform/ModuleCopy.h"
#include "fuzz/FuzzImage.h"

using korva::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const auto readAt = korva::fuzz::ImageReader(Data, Size);
  const auto ranges = korva::ModuleCopyRanges(Size, readAt);
  for (const korva::TFileRange& range : ranges) Require(range.Size <= Size && range.Offset <= Size - range.Size);
  if (!korva::ElfModuleProblem(Size, readAt).empty()) return 0;

  Require(!ranges.empty() && ranges.front().Offset == 0);
  Elf64_Ehdr header;
  std::memcpy(&header, Data, sizeof header);
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, Data + header.e_phoff + i * sizeof segment, sizeof segment);
    Require(segment.p_filesz == 0 || segment.p_offset + segment.p_filesz <= ranges.front().Size);
  }
  return 0;
}
