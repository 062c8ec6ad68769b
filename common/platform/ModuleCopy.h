// The private copy of a shared module that the dynamic loader maps instead of the module's
// own file. The loader maps a module's file as it lies on disk: a file written in place
// afterwards (`cp` over an installed module) changes the code and data of the running
// process under its feet, and a file cut shorter ends it with SIGBUS. A copy in memory that
// nothing else can write (a sealed memfd) keeps the running code whatever happens to the
// file; the file is read again only when the caller loads it anew.
//
// The copy holds what the loader and the server read: the bytes up to the end of the last
// segment (the ELF and program headers, code, data), the section header table and the
// section names (the build stamp and the version are read by section). The rest (debug
// information) stays a hole of the copy's file, which takes no memory.
//
// Ownership: the object owns the copy's descriptor; its path (/proc/self/fd/N) names the
// copy while the descriptor is open. Not thread-safe; never throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/ElfModule.h"

namespace korva {

// Which file a name leads to, and which of its contents: device, inode, size and the time
// of its last write. A file written in place or replaced by another file under the same
// name has another state; a change of its owner, mode or links (its status change time)
// leaves the state as it is.
struct TFileState {
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const TFileState&) const = default;
};

// The state of the file FileName leads to (links followed); none when it cannot be
// read.
std::optional<TFileState> FileStateOf(const std::string& FileName);

// A part of a file: Size bytes from Offset.
struct TFileRange {
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// The parts of a module image of FileSize bytes, read through ReadAt, that its copy holds:
// from the start to the end of the last segment, the section header table and the section
// names. Each lies inside the image; none when the image's headers say otherwise (the
// copy is made only of what ElfModuleProblem accepts).
std::vector<TFileRange> ModuleCopyRanges(uint64_t FileSize, const TElfReadAt& ReadAt);

class TModuleCopy {
 public:
  TModuleCopy() = default;
  ~TModuleCopy() { Close(); }
  TModuleCopy(const TModuleCopy&) = delete;
  TModuleCopy& operator=(const TModuleCopy&) = delete;
  TModuleCopy(TModuleCopy&& Other) noexcept { *this = std::move(Other); }
  TModuleCopy& operator=(TModuleCopy&& Other) noexcept;

  // Copies the module FileName (what the module check of ElfModule.h accepts) into a
  // sealed memfd, dropping the copy held before. False when the file is no module the
  // loader could map safely, changed while it was copied, or the copy cannot be made;
  // Problem() then says why, in the words of ElfModule.h where it is the file's fault.
  bool Make(const std::string& FileName);
  bool Made() const { return FDescriptor >= 0; }
  // "/proc/self/fd/N": the copy, as the loader opens it.
  const std::string& Path() const { return FPath; }
  const std::string& Problem() const { return FProblem; }
  // The file copied, and its state when it was copied.
  const std::string& Source() const { return FSource; }
  const TFileState& SourceState() const { return FState; }
  // The file under Source() is no longer the one copied: written since, replaced or gone.
  bool SourceChanged() const;

  // Closes the copy (its memory goes once nothing maps it).
  void Close();
  // Lets go of the descriptor without closing it, for a copy the loader keeps mapped to
  // the process's end: its path must not name another file while the loader knows it by
  // that name.
  void KeepOpen();

 private:
  int FDescriptor = -1;
  std::string FPath;
  std::string FProblem;
  std::string FSource;
  TFileState FState;
};

}  // namespace korva
