#include "common/platform/ElfModule.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "common/platform/Library.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// A built plug-in module, as the file of a real delivery.
const std::string& Module() {
  static const std::string bytes = ReadFile(test::TestModuleFile(test::TestModule::Plain));
  return bytes;
}

template <class T>
std::string WithField(std::string Bytes, size_t Offset, T Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
  return Bytes;
}

// Where the module's last loadable segment ends in the file, and where its section
// headers begin (after every segment, as the linker lays them out).
struct TLayout {
  uint64_t SegmentsEnd = 0;
  uint64_t SectionHeaders = 0;
};
TLayout LayoutOf(const std::string& Module) {
  Elf64_Ehdr header;
  std::memcpy(&header, Module.data(), sizeof header);
  TLayout layout{0, header.e_shoff};
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, Module.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD) layout.SegmentsEnd = std::max(layout.SegmentsEnd, segment.p_offset + segment.p_filesz);
  }
  return layout;
}

// A module and the ways its file is found damaged or of the wrong kind: the check names
// each, and a library refused by it is never handed to the loader (a file cut short
// would end this test program with SIGBUS there).
TEST(ElfModuleTest, RefusesWhatTheLoaderCouldNotMapSafelyAndSaysWhy) {
  const std::string& module = Module();
  const TLayout layout = LayoutOf(module);
  ASSERT_LT(layout.SegmentsEnd, layout.SectionHeaders);
  const struct {
    std::string Name;
    std::string Bytes;
    std::string Problem;  // empty: accepted; else the start of the text
  } cases[] = {
      {"the module", module, ""},
      {"empty", "", "the file is empty"},
      {"text", "garbage that is no module\n", "not an ELF file"},
      {"three bytes of the magic", module.substr(0, 3), "not an ELF file"},
      {"cut inside the header", module.substr(0, 40), "the file is cut short: 40 bytes, less than an ELF header"},
      {"cut inside the last segment", module.substr(0, layout.SegmentsEnd - 4096),
       "the file is cut short: the bytes of segment "},
      {"cut after the segments", module.substr(0, layout.SectionHeaders),
       "the file is cut short: its section headers (bytes " + std::to_string(layout.SectionHeaders) + " to "},
      {"cut one byte short", module.substr(0, module.size() - 1), "the file is cut short: its section headers"},
      {"32-bit", WithField<uint8_t>(module, EI_CLASS, ELFCLASS32), "a 32-bit ELF file"},
      {"big-endian", WithField<uint8_t>(module, EI_DATA, ELFDATA2MSB), "an ELF file of the other byte order"},
      {"an executable", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_type), ET_EXEC),
       "not a shared module but an executable"},
      {"another machine", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_machine), EM_ARM),
       "built for another machine (ELF machine 40"},
      {"odd program header size", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_phentsize), 32),
       "program headers of 32 bytes each, expected 56"},
      {"program headers far away", WithField<uint64_t>(module, offsetof(Elf64_Ehdr, e_phoff), UINT64_MAX - 8),
       "the file is cut short: its program headers (bytes 18446744073709551607 to beyond 2^64)"},
      {"too many program headers", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_phnum), 4000),
       "too many program headers: 4000 (at most 1024)"},
      {"no program headers", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_phnum), 0), "no program headers"},
      {"odd section header size", WithField<uint16_t>(module, offsetof(Elf64_Ehdr, e_shentsize), 40),
       "section headers of 40 bytes each, expected 64"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = folder / "module.so";
    WriteFile(file, c.Bytes);
    const std::string problem = ElfModuleFileProblem(file);
    if (c.Problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.substr(0, c.Problem.size()), c.Problem) << problem;
    }
    TLibrary library;
    EXPECT_EQ(library.Load(file), c.Problem.empty()) << library.LastError();
    if (!c.Problem.empty()) {
      EXPECT_EQ(library.LastError(), problem);
    }
  }
}

TEST(ElfModuleTest, FilesThatAreNoFilesAreNamedSo) {
  TempFolder folder;
  EXPECT_EQ(ElfModuleFileProblem(folder / "missing.so"), "the file cannot be opened: No such file or directory");
  EXPECT_EQ(ElfModuleFileProblem(folder.Path()), "not a regular file");
}

}  // namespace
}  // namespace korva
