// A small file system of a test's own: a tmpfs of a given size mounted at a folder, where
// the test may mount one (as root, as CI runs the tests), unmounted when the object goes.
// A test that needs one skips itself where it cannot be had:
//
//   TSmallDisk disk(server.DataFolder() + "Data", 64 << 20);
//   if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
//   disk.FillTo(4 << 20);  // 4 MiB left free
//
// The folder is made when missing. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace korva::test {

class TSmallDisk {
 public:
  TSmallDisk(std::string Folder, uint64_t Size);
  ~TSmallDisk();
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  // Why it is not mounted.
  const std::string& Problem() const { return FProblem; }
  const std::string& Folder() const { return FFolder; }
  // The bytes an unprivileged user may still write on it.
  uint64_t Free() const;
  // Writes a filler file (growing the one written before) until at most Free bytes are
  // left free.
  void FillTo(uint64_t Free);
  // Removes the filler.
  void Unfill();

 private:
  std::string FFolder;
  std::string FFiller;
  bool FMounted = false;
  std::string FProblem;
};

}  // namespace korva::test
