#include "common/platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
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

}  // namespace

TFolderLock::~TFolderLock() {
  if (FDescriptor >= 0) ::close(FDescriptor);
}

bool TFolderLock::Acquire(const std::string& Folder) {
  const std::string file = Folder + FolderLockFileName;
  std::error_code ignored;
  std::filesystem::create_directories(Folder, ignored);  // a data folder not made yet
  // Never truncated at the opening: the holder's pid stays readable for a refused server.
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    FProblem = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    FHeldElsewhere = error == EWOULDBLOCK;
    FHolder = FHeldElsewhere ? ReadHolder(descriptor) : 0;
    FProblem = error == EWOULDBLOCK ? std::string("held by another process")
                                    : "cannot lock " + file + ": " + std::strerror(error);
    ::close(descriptor);
    return false;
  }
  // Should the pid not be written, the lock holds all the same: a refused server's line
  // then lacks the pid.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(descriptor, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, pid.data(), pid.size(), 0);
  }
  FDescriptor = descriptor;
  return true;
}

}  // namespace korva
