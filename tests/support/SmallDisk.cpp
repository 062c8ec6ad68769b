/*
 * Mounts a tmpfs of a fixed size over a folder, then shrinks its free space with one appended
 * filler file; Unfill deletes that file and the destructor unmounts. A failed mount is kept in
 * FProblem, not thrown, so the test can skip itself.
 */
#include "support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace korva::test {

namespace fs = std::filesystem;

TSmallDisk::TSmallDisk(std::string Folder, uint64_t Size)
    : FFolder(std::move(Folder)), FFiller((fs::path(FFolder) / "filler.bin").string()) {
  std::error_code error;
  fs::create_directories(FFolder, error);
  // mode=0777 lets a process without root's override write in the mount's root.
  const std::string options = "size=" + std::to_string(Size) + ",mode=0777";
  if (::mount("tmpfs", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    FProblem = "a tmpfs cannot be mounted at " + FFolder + ": " + std::strerror(errno);
    return;
  }
  FMounted = true;
}

TSmallDisk::~TSmallDisk() {
  // Detached: a program that still has files open there keeps them until it ends.
  if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
}

uint64_t TSmallDisk::Free() const {
  struct statvfs status {};
  if (::statvfs(FFolder.c_str(), &status) != 0) throw std::runtime_error("statvfs failed on " + FFolder);
  // f_bavail leaves out the blocks reserved for root, counted in fragment-size units.
  return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

void TSmallDisk::FillTo(uint64_t Free) {
  const int fd = ::open(FFiller.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + FFiller);
  const std::vector<char> block(1 << 16, 'x');
  for (uint64_t free = this->Free(); free > Free; free = this->Free()) {
    // Free is read again after each write, and the last chunk is cut to the excess: 100 KiB above
    // the target writes 65536 and then 36864 bytes.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(block.size(), free - Free));
    if (::write(fd, block.data(), size) <= 0) break;  // full
  }
  ::close(fd);
}

void TSmallDisk::Unfill() { ::unlink(FFiller.c_str()); }

}  // namespace korva::test
