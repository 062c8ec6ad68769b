#include "common/Utilities.h"

#include <elf.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/PexalSDK.h"
#include "common/platform/Clock.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

// Guards FLastTick and FLastStamp: the tick and the whole milliseconds (local time since
// 1899-12-30) of the last stamp handed out.
std::mutex FStampLock;
uint32_t FLastTick = 0;
int64_t FLastStamp = 0;

int64_t NowInMilliseconds() { return std::llround(Now() * MSecsPerDay); }

}  // namespace

TDateTime UniqueTimeStamp() {
  std::lock_guard lock(FStampLock);
  // Wait for the tick to move on, and for the clock to leave the last stamp's millisecond
  // (the two clocks need not turn over together); both waits last at most a millisecond.
  // The stamp is the clock itself, never a value ahead of it.
  uint32_t tick = GetTickCount();
  int64_t now = NowInMilliseconds();
  while (tick == FLastTick || now == FLastStamp) {
    std::this_thread::yield();
    tick = GetTickCount();
    now = NowInMilliseconds();
  }
  FLastTick = tick;
  FLastStamp = now;
  return static_cast<double>(now) / MSecsPerDay;
}

namespace {

// The name of the section that KORVA_FILE_VERSION fills.
constexpr char kVersionSection[] = ".korva_version";

template <class T>
bool ReadAt(std::ifstream& in, uint64_t offset, T* target, size_t count = 1) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<bool>(in);
}

// The four parts stored in the version section of a 64-bit little-endian ELF file.
bool ReadVersionSection(const std::string& fileName, uint16_t (&parts)[4]) {
  std::ifstream in(fileName, std::ios::binary);
  Elf64_Ehdr header;
  if (!in || !ReadAt(in, 0, &header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff == 0 || header.e_shstrndx >= header.e_shnum)
    return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sections.size())) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > (1u << 20)) return false;
  std::string nameTable(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, nameTable.data(), nameTable.size())) return false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= nameTable.size() ||
        std::strcmp(nameTable.c_str() + section.sh_name, kVersionSection) != 0)
      continue;
    return section.sh_type == SHT_PROGBITS && section.sh_size >= sizeof parts &&
           ReadAt(in, section.sh_offset, parts, 4);
  }
  return false;
}

}  // namespace

std::string GetFileVersionString(const std::string& FileName) {
  try {
    if (FileName.find_first_not_of(" \t") == std::string::npos || !FileExists(FileName)) return {};
    uint16_t parts[4];
    if (!ReadVersionSection(FileName, parts)) return {};
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  } catch (...) {
    return {};
  }
}

std::string NewGUIDString() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("Cannot create a GUID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID guid;
  guid.D1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.D4, bytes + 8, 8);
  return guid.ToString();
}

std::string GetSharedFolder() {
  const std::string programFolder = ProgramFolder();
  if (!IsSDKAvailable()) return programFolder;
  std::string folder = ExcludeTrailingPathDelimiter(programFolder);
  for (int level = 0; level < 2; ++level) {
    const std::string parent = ExcludeTrailingPathDelimiter(ExtractFilePath(folder));
    if (parent.empty()) break;
    folder = parent;
  }
  return IncludeTrailingPathDelimiter(CombinePath(folder, "Shared"));
}

}  // namespace korva
