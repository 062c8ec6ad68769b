/*
 * Finds a named section by reading, through one ifstream, the ELF header, the whole section header
 * table and the section name table. It then copies the start of the first section with that name.
 * A stream failure or any exception becomes false.
 */
#include "common/platform/ElfSection.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace korva {

namespace {

// Bound on the section name table read (real ones hold a few hundred bytes).
constexpr uint64_t kMaxNameTableBytes = 1u << 20;

bool ReadAt(std::ifstream& in, uint64_t offset, void* target, size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(target), static_cast<std::streamsize>(size));
  // The stream state covers both the seek and the read. A read that runs past the end of the file
  // sets failbit and gives false here.
  return static_cast<bool>(in);
}

}  // namespace

bool ReadElfSection(const std::string& FileName, const char* SectionName, void* Into, size_t Size) {
  try {
    std::ifstream in(FileName, std::ios::binary);
    Elf64_Ehdr header;
    if (!in || !ReadAt(in, 0, &header, sizeof header)) return false;
    // Requiring e_shstrndx < e_shnum also rejects e_shnum 0, so the index into sections below is
    // always in range.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shoff == 0 || header.e_shstrndx >= header.e_shnum)
      return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(in, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    // The name table's size is taken from the file. The bound keeps the string allocated below
    // small.
    if (names.sh_size > kMaxNameTableBytes) return false;
    std::string nameTable(names.sh_size, '\0');
    if (!ReadAt(in, names.sh_offset, nameTable.data(), nameTable.size())) return false;
    for (const Elf64_Shdr& section : sections) {
      // A name offset outside the table is skipped. strcmp stays inside the string because
      // std::string keeps a terminator after its last byte.
      if (section.sh_name >= nameTable.size() || std::strcmp(nameTable.c_str() + section.sh_name, SectionName) != 0)
        continue;
      // The first section with the name decides. If it has the wrong type or is shorter than Size,
      // the result is false without looking further.
      return section.sh_type == SHT_PROGBITS && section.sh_size >= Size && ReadAt(in, section.sh_offset, Into, Size);
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace korva
