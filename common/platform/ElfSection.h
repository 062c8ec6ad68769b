// Reading a named section of an executable or shared module (64-bit little-endian ELF),
// as the file version of a deliverable is read back from its file. Touches the disk;
// takes no lock; never throws.
#pragma once

#include <cstddef>
#include <string>

namespace korva {

// Copies the first Size bytes of the section SectionName (of type PROGBITS) of the file
// into Into. False when the file cannot be read, is no such ELF file, has no such
// section or the section is shorter than Size.
bool ReadElfSection(const std::string& FileName, const char* SectionName, void* Into, size_t Size);

}  // namespace korva
