/*
 * Copies a shared module into a sealed in-memory file that the loader can map in place of the
 * module's own file. ModuleCopyRanges reads the ELF headers and picks the byte ranges the copy
 * needs. Make opens and checks the source, sizes a memfd to the whole file, and copies only those
 * ranges, so every other byte reads as zero. It then compares the source's state with the state
 * before copying, checks the copy itself, and seals it. SourceChanged later compares the file
 * under the same name with that saved state.
 */
#include "common/platform/ModuleCopy.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/platform/ElfModule.h"
#include "common/platform/FileSystem.h"

namespace korva {

namespace {

std::string ErrorText() { return std::strerror(errno); }

TFileState StateOf(const struct stat& Info) {
  TFileState identity;
  identity.Device = Info.st_dev;
  identity.Inode = Info.st_ino;
  identity.Size = Info.st_size;
  // One number in nanoseconds, for example 2 s and 5 ns give 2000000005.
  identity.ModifiedNs = int64_t{Info.st_mtim.tv_sec} * 1000000000 + Info.st_mtim.tv_nsec;
  return identity;
}

bool Inside(const TFileRange& Range, uint64_t FileSize) {
  // Compares without adding, so Offset + Size cannot wrap. For FileSize 100, Offset 90 and Size
  // 20: 20 <= 100 holds, but 90 <= 80 fails.
  return Range.Size <= FileSize && Range.Offset <= FileSize - Range.Size;
}

bool CopyRange(int From, int To, const TFileRange& Range) {
  // Copies at most 1 MiB at a time; an empty range leaves the buffer empty and the loop never
  // runs.
  std::vector<char> buffer(std::min<uint64_t>(Range.Size, 1u << 20));
  for (uint64_t done = 0; done < Range.Size;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(buffer.size(), Range.Size - done));
    if (!ReadFileAt(From, Range.Offset + done, buffer.data(), step) ||
        !WriteFileAt(To, Range.Offset + done, buffer.data(), step))
      return false;
    done += step;
  }
  return true;
}

// An executable memory file: asked for as such where the kernel knows the flag (a
// kernel set to make memory files not executable by default would refuse the loader's
// mapping), plainly where it does not.
int MakeMemoryFile(const std::string& Name) {
  constexpr unsigned kExecutable = 0x0010U;  // MFD_EXEC, Linux 6.3
  const int file = ::memfd_create(Name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kExecutable);
  // Only EINVAL, which an unknown flag gives, leads to the retry without the flag; any other
  // failure returns -1 with errno kept.
  if (file >= 0 || errno != EINVAL) return file;
  return ::memfd_create(Name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

}  // namespace

std::vector<TFileRange> ModuleCopyRanges(uint64_t FileSize, const TElfReadAt& ReadAt) {
  Elf64_Ehdr header{};
  if (FileSize < sizeof header || !ReadAt(0, &header, sizeof header)) return {};
  const TFileRange table{header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)};
  if (header.e_phnum > ElfMaxProgramHeaders || !Inside(table, FileSize)) return {};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!segments.empty() && !ReadAt(table.Offset, segments.data(), table.Size)) return {};
  // Starts past the ELF header and the program header table, so both are copied even when every
  // segment ends before them.
  uint64_t end = std::max<uint64_t>(sizeof header, table.Offset + table.Size);
  for (const Elf64_Phdr& segment : segments) {
    // Segments with no file bytes (zero-filled memory) add nothing to the copy.
    if (segment.p_filesz == 0) continue;
    if (!Inside({segment.p_offset, segment.p_filesz}, FileSize)) return {};
    end = std::max(end, segment.p_offset + segment.p_filesz);
  }
  std::vector<TFileRange> ranges{{0, end}};
  if (header.e_shoff == 0) return ranges;
  Elf64_Shdr first{};
  if (!Inside({header.e_shoff, sizeof first}, FileSize) || !ReadAt(header.e_shoff, &first, sizeof first)) return {};
  // A table whose e_shnum is 0 keeps its real count in the first section header's sh_size.
  const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  // Bounds the count before multiplying, so count * sizeof(Elf64_Shdr) cannot overflow.
  if (count > FileSize / sizeof(Elf64_Shdr)) return {};
  const TFileRange sections{header.e_shoff, count * sizeof(Elf64_Shdr)};
  if (!Inside(sections, FileSize)) return {};
  ranges.push_back(sections);
  // SHN_XINDEX means the names section's index is held in the first header's sh_link.
  const uint64_t names = header.e_shstrndx == SHN_XINDEX ? first.sh_link : header.e_shstrndx;
  Elf64_Shdr section{};
  // Failing to read the names section drops only that range; the ranges found so far are still
  // returned.
  if (names != SHN_UNDEF && names < count &&
      ReadAt(header.e_shoff + names * sizeof(Elf64_Shdr), &section, sizeof section) &&
      section.sh_type != SHT_NOBITS && Inside({section.sh_offset, section.sh_size}, FileSize))
    ranges.push_back({section.sh_offset, section.sh_size});
  return ranges;
}

std::optional<TFileState> FileStateOf(const std::string& FileName) {
  struct stat info {};
  if (::stat(FileName.c_str(), &info) != 0) return std::nullopt;
  return StateOf(info);
}

bool TModuleCopy::Make(const std::string& FileName) {
  // The old copy goes first, so a failed Make leaves no copy and Made() is false.
  Close();
  FProblem.clear();
  const int source = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    FProblem = "the file cannot be opened: " + ErrorText();
    return false;
  }
  struct stat before {};
  int copy = -1;
  // Closes the copy too once it exists, because copy is still -1 before MemoryFile creation.
  const auto fail = [&](std::string Problem) {
    FProblem = std::move(Problem);
    if (copy >= 0) ::close(copy);
    ::close(source);
    return false;
  };
  if (::fstat(source, &before) != 0) return fail("the file cannot be read: " + ErrorText());
  if (!S_ISREG(before.st_mode)) return fail("not a regular file");
  const auto size = static_cast<uint64_t>(before.st_size);
  if (std::string problem = ElfModuleProblem(source, size); !problem.empty()) return fail(problem);

  const std::vector<TFileRange> ranges =
      ModuleCopyRanges(size, [source](uint64_t Offset, void* Into, size_t Bytes) {
        return ReadFileAt(source, Offset, Into, Bytes);
      });
  if (ranges.empty()) return fail("the file cannot be read");
  // Named after the file (the name shows in /proc/<pid>/maps), within the system's bound.
  const std::string name = FileName.substr(FileName.find_last_of('/') + 1).substr(0, 240);
  copy = MakeMemoryFile(name);
  if (copy < 0) return fail("no private copy can be made: " + ErrorText());
  if (::ftruncate(copy, before.st_size) != 0) return fail("no private copy can be made: " + ErrorText());
  for (const TFileRange& range : ranges)
    if (!CopyRange(source, copy, range)) return fail("the file cannot be read, or its copy written: " + ErrorText());

  // A file written while it was copied may leave a copy of two versions: refused, read
  // again at the next load.
  struct stat after {};
  // Compares device, inode, size and write time, so an in-place write or a rename over the file
  // refuses the copy.
  if (::fstat(source, &after) != 0 || !(StateOf(after) == StateOf(before)))
    return fail("the file changed while it was copied");
  // The check runs again on the copy, because the copied bytes, not the source's, are what the
  // loader maps.
  if (std::string problem = ElfModuleProblem(copy, size); !problem.empty()) return fail(problem);
  // F_SEAL_SEAL fixes these seals for good; F_SEAL_WRITE fails while any writable mapping of the
  // copy exists.
  if (::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("the private copy cannot be sealed: " + ErrorText());
  ::close(source);
  FDescriptor = copy;
  FPath = "/proc/self/fd/" + std::to_string(copy);
  FSource = FileName;
  FState = StateOf(before);
  return true;
}

bool TModuleCopy::SourceChanged() const {
  const std::optional<TFileState> now = FileStateOf(FSource);
  // A file that can no longer be read counts as changed.
  return !now || !(*now == FState);
}

TModuleCopy& TModuleCopy::operator=(TModuleCopy&& Other) noexcept {
  if (this == &Other) return *this;
  Close();
  // Other loses its descriptor, so its destructor cannot close the copy now owned here.
  FDescriptor = std::exchange(Other.FDescriptor, -1);
  FPath = std::move(Other.FPath);
  FProblem = std::move(Other.FProblem);
  FSource = std::move(Other.FSource);
  FState = Other.FState;
  Other.FPath.clear();
  return *this;
}

void TModuleCopy::Close() {
  if (FDescriptor >= 0) ::close(FDescriptor);
  FDescriptor = -1;
  FPath.clear();
}

// The descriptor stays open and is forgotten, so neither Close nor the destructor closes it;
// Source() and SourceState() keep their values.
void TModuleCopy::KeepOpen() {
  FDescriptor = -1;
  FPath.clear();
}

}  // namespace korva
