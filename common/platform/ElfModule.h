// Checking a shared module before the dynamic loader maps it. The loader trusts the
// module's headers: a file cut short (a copy interrupted by a full disk or a power cut)
// still declares its segments, the loader maps them past the end of the file, and the
// first touch of such a page ends the process with SIGBUS. These checks read the headers
// with every offset bounded by the file's size and say what is wrong, so the caller can
// refuse the file instead.
//
// What a module must be: an ELF file of this machine's class, byte order and
// architecture, of type shared object, whose program header table, section header table
// and every segment's bytes in the file lie inside the file.
//
// No state, no lock, never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korva {

// The most program headers a module may declare (real ones have about a dozen); more are
// refused without being read.
constexpr uint16_t ElfMaxProgramHeaders = 1024;

// Reads exactly Size bytes at Offset into Into; false when they cannot all be read.
using TElfReadAt = std::function<bool(uint64_t Offset, void* Into, size_t Size)>;

// Why the image of FileSize bytes that ReadAt reads is not a module the loader can map
// safely, as a short text ("the file is cut short: ..."); empty when it is one.
std::string ElfModuleProblem(uint64_t FileSize, const TElfReadAt& ReadAt);

// ElfModuleProblem for the open file Descriptor of FileSize bytes, read with ReadFileAt.
std::string ElfModuleProblem(int Descriptor, uint64_t FileSize);

// ElfModuleProblem for a file; also says when the file cannot be opened or read, or is
// not a regular file.
std::string ElfModuleFileProblem(const std::string& FileName);

}  // namespace korva
