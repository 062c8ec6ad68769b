#include "common/platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace korva {

namespace {

// The pid the holder wrote (a short decimal text); 0 when there is none yet.
pid_t ReadHolder(int Descriptor) {
  char text[32] = {};
  const ssize_t read = ::pread(Descriptor, text, sizeof text - 1, 0);
  if (read <= 0) return 0;
  long value = 0;
  const auto [end, error] = std::from_chars(text, text + read, value);
  return error == std::errc() && value > 0 ? static_cast<pid_t>(value) : 0;
}

// The pid of the process holding a flock on the file open at Descriptor, from the
// system's table of locks (/proc/locks); 0 when none is listed.
pid_t LockTableHolder(int Descriptor) {
  struct stat info {};
  if (::fstat(Descriptor, &info) != 0) return 0;
  // As the table writes a file: major:minor (hexadecimal, two digits at least):inode.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream table("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10957019 0 EOF"; a waiter's line has "->"
  // after the number.
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" || where != file) continue;
    long value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (error == std::errc() && value > 0) return static_cast<pid_t>(value);
  }
  return 0;
}

}  // namespace

TFolderLock::~TFolderLock() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

bool TFolderLock::Acquire(const std::string& Folder) {
  const std::string file = Folder + FolderLockFileName;
  std::error_code ignored;
  std::filesystem::create_directories(Folder, ignored);  // a data folder not made yet
  // Never truncated at the opening: the holder's pid stays readable for a refused server.
  int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    // flock needs no write access: a file this user may not write, or a folder at its
    // place, is locked through a read-only descriptor.
    const int writeError = errno;
    descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      FProblem = "cannot open " + file + ": " + std::strerror(writeError);
      return false;
    }
    FWriteProblem = std::strerror(writeError);
  }
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    FHeldElsewhere = error == EWOULDBLOCK;
    if (FHeldElsewhere) {
      // The table first: a holder that could not write its pid leaves an older one there.
      FHolder = LockTableHolder(descriptor);
      if (FHolder == 0) FHolder = ReadHolder(descriptor);
    }
    FProblem = error == EWOULDBLOCK ? std::string("held by another process")
                                    : "cannot lock " + file + ": " + std::strerror(error);
    ::close(descriptor);
    return false;
  }
  // Should the pid not be written, the lock holds all the same: a refused server's line
  // then names the pid from the table of locks, or none.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (!ReadOnly() && ::ftruncate(descriptor, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, pid.data(), pid.size(), 0);
  }
  FDescriptor = descriptor;
  return true;
}

}  // namespace korva
