/*
 * Checks a shared module's headers before it is mapped. ElfModuleFileProblem opens and stats the
 * file, and the descriptor overload wraps ReadFileAt as the reader. The core overload then checks,
 * in order, the magic, the header length, the identity, the program headers and the section
 * headers, and returns the first problem text it finds, or empty. Every read of an offset or size
 * taken from the file is first bounded against FileSize. The machine constant and the
 * static_asserts tie the check to the 64-bit little-endian architecture the server is built for.
 */
#include "common/platform/ElfModule.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/platform/FileSystem.h"

namespace korva {

namespace {

#if defined(__x86_64__)
// The module must name the architecture this binary is compiled for. Other machines stop the build
// instead of running without a check.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "the module check needs this machine's ELF architecture"
#endif
static_assert(sizeof(void*) == 8, "the module check reads 64-bit ELF files");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the module check reads little-endian ELF files");

// True when the Size bytes at Offset lie inside a file of FileSize bytes (no overflow).
bool Inside(uint64_t Offset, uint64_t Size, uint64_t FileSize) {
  // Size <= FileSize is tested first, so FileSize - Size cannot wrap. Example: Offset 2^64-8, Size
  // 16, FileSize 100 fails on the Offset test. Offset + Size would instead have wrapped to 8 and
  // looked inside.
  return Size <= FileSize && Offset <= FileSize - Size;
}

std::string CutShort(const std::string& What, uint64_t Offset, uint64_t Size, uint64_t FileSize) {
  // The end may not fit in 64 bits: say so rather than wrap.
  const std::string end = Size > UINT64_MAX - Offset ? "beyond 2^64" : std::to_string(Offset + Size);
  return "the file is cut short: " + What + " (bytes " + std::to_string(Offset) + " to " + end +
         ") reach past its end (" + std::to_string(FileSize) + " bytes)";
}

std::string TypeText(uint16_t Type) {
  switch (Type) {
    case ET_REL: return "a relocatable object";
    case ET_EXEC: return "an executable";
    case ET_CORE: return "a core dump";
    default: return "ELF type " + std::to_string(Type);
  }
}

std::string IdentityProblem(const Elf64_Ehdr& Header) {
  const unsigned char* ident = Header.e_ident;
  // The class is checked before the byte order and version, so a 32-bit module gets its own
  // message.
  if (ident[EI_CLASS] == ELFCLASS32) return "a 32-bit ELF file; the server loads 64-bit modules";
  if (ident[EI_CLASS] != ELFCLASS64) return "an ELF file of unknown class " + std::to_string(ident[EI_CLASS]);
  if (ident[EI_DATA] != ELFDATA2LSB) return "an ELF file of the other byte order";
  if (ident[EI_VERSION] != EV_CURRENT || Header.e_version != EV_CURRENT)
    return "an ELF file of unknown version " + std::to_string(Header.e_version);
  if (Header.e_type != ET_DYN) return "not a shared module but " + TypeText(Header.e_type);
  if (Header.e_machine != kMachine)
    return "built for another machine (ELF machine " + std::to_string(Header.e_machine) + ", this one is " +
           std::to_string(kMachine) + ")";
  return {};
}

std::string SegmentsProblem(const Elf64_Ehdr& Header, uint64_t FileSize, const TElfReadAt& ReadAt) {
  // Any other entry size would misparse every Elf64_Phdr read into the vector below, so the file
  // is refused before the table is read.
  if (Header.e_phentsize != sizeof(Elf64_Phdr))
    return "program headers of " + std::to_string(Header.e_phentsize) + " bytes each, expected " +
           std::to_string(sizeof(Elf64_Phdr));
  if (Header.e_phnum == 0) return "no program headers";
  // This caps the vector allocated below. e_phnum is 16 bits, so without the cap a file could ask
  // for up to 65535 entries.
  if (Header.e_phnum > ElfMaxProgramHeaders)
    return "too many program headers: " + std::to_string(Header.e_phnum) + " (at most " +
           std::to_string(ElfMaxProgramHeaders) + ")";
  // In 64 bits this is at most 1024 entries times sizeof(Elf64_Phdr), so it cannot overflow.
  const uint64_t tableSize = uint64_t{Header.e_phnum} * sizeof(Elf64_Phdr);
  if (!Inside(Header.e_phoff, tableSize, FileSize))
    return CutShort("its program headers", Header.e_phoff, tableSize, FileSize);
  std::vector<Elf64_Phdr> segments(Header.e_phnum);
  if (!ReadAt(Header.e_phoff, segments.data(), tableSize)) return "its program headers cannot be read";
  bool loadable = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    // A loadable segment may appear anywhere in the table. The loop checks every segment's bounds
    // first, so a cut-short segment is reported ahead of a missing PT_LOAD.
    loadable = loadable || segment.p_type == PT_LOAD;
    // A segment with p_filesz 0 has no bytes in the file to bound. Every other segment must lie
    // wholly inside the file.
    if (segment.p_filesz == 0 || Inside(segment.p_offset, segment.p_filesz, FileSize)) continue;
    return CutShort("the bytes of segment " + std::to_string(i), segment.p_offset, segment.p_filesz, FileSize);
  }
  if (!loadable) return "no loadable segment";
  return {};
}

std::string SectionsProblem(const Elf64_Ehdr& Header, uint64_t FileSize, const TElfReadAt& ReadAt) {
  if (Header.e_shoff == 0) return {};  // no section header table: the loader needs none
  if (Header.e_shentsize != sizeof(Elf64_Shdr))
    return "section headers of " + std::to_string(Header.e_shentsize) + " bytes each, expected " +
           std::to_string(sizeof(Elf64_Shdr));
  uint64_t count = Header.e_shnum;
  if (count == 0) {
    // Many sections: the count is in the first header's size field.
    Elf64_Shdr first;
    if (!Inside(Header.e_shoff, sizeof first, FileSize))
      return CutShort("its section headers", Header.e_shoff, sizeof first, FileSize);
    if (!ReadAt(Header.e_shoff, &first, sizeof first)) return "its section headers cannot be read";
    count = first.sh_size;
  }
  // The count may come from sh_size, a full 64-bit value. This guard keeps the multiplication
  // below from wrapping.
  if (count > UINT64_MAX / sizeof(Elf64_Shdr)) return "an impossible number of sections";
  const uint64_t tableSize = count * sizeof(Elf64_Shdr);
  if (!Inside(Header.e_shoff, tableSize, FileSize))
    return CutShort("its section headers", Header.e_shoff, tableSize, FileSize);
  return {};
}

}  // namespace

std::string ElfModuleProblem(uint64_t FileSize, const TElfReadAt& ReadAt) {
  if (FileSize == 0) return "the file is empty";
  Elf64_Ehdr header{};
  // A file shorter than a header is read only up to its length. The magic test can then still
  // answer first: a 3-byte file is "not an ELF file", while a 10-byte file with the magic is "cut
  // short".
  const size_t headerBytes = FileSize < sizeof header ? static_cast<size_t>(FileSize) : sizeof header;
  if (!ReadAt(0, &header, headerBytes)) return "the file cannot be read";
  if (headerBytes < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (headerBytes < sizeof header)
    return "the file is cut short: " + std::to_string(FileSize) + " bytes, less than an ELF header";
  if (std::string problem = IdentityProblem(header); !problem.empty()) return problem;
  if (std::string problem = SegmentsProblem(header, FileSize, ReadAt); !problem.empty()) return problem;
  return SectionsProblem(header, FileSize, ReadAt);
}

std::string ElfModuleProblem(int Descriptor, uint64_t FileSize) {
  // The lambda captures the descriptor by value. The whole check runs inside this call, so the
  // descriptor only has to stay open until it returns.
  return ElfModuleProblem(FileSize, [Descriptor](uint64_t Offset, void* Into, size_t Size) {
    return ReadFileAt(Descriptor, Offset, Into, Size);
  });
}

std::string ElfModuleFileProblem(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "the file cannot be opened: " + std::string(std::strerror(errno));
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = "the file cannot be read: " + std::string(std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = ElfModuleProblem(fd, static_cast<uint64_t>(info.st_size));
  }
  ::close(fd);
  return problem;
}

}  // namespace korva
