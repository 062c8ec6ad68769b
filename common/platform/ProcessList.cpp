#include "common/platform/ProcessList.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/TextUtils.h"

namespace korva {

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

// The program file name of Pid without folders; empty when it cannot be read (another
// user's process, a kernel thread, a process that is gone).
std::string ProgramNameOf(pid_t Pid) {
  const std::string link = "/proc/" + std::to_string(Pid) + "/exe";
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  std::string path(target, static_cast<size_t>(length));
  const std::string suffix = kDeletedSuffix;
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsUsersProcess(pid_t Pid) {
  struct stat info {};
  const std::string folder = "/proc/" + std::to_string(Pid);
  return stat(folder.c_str(), &info) == 0 && info.st_uid == geteuid();
}

bool IsUsersProcessNamed(pid_t Pid, const std::string& FileName) {
  return IsUsersProcess(Pid) && SameText(ProgramNameOf(Pid), FileName);
}

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<pid_t> FindUserProcessesByName(const std::string& FileName) {
  std::vector<pid_t> found;
  if (FileName.empty()) return found;
  std::unique_ptr<DIR, TDirCloser> proc(opendir("/proc"));
  if (!proc) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    if (IsUsersProcessNamed(static_cast<pid_t>(pid), FileName)) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

bool TerminateUserProcessByName(pid_t Pid, const std::string& FileName, unsigned Milliseconds) {
  if (Pid <= 0 || Pid == getpid()) return false;
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  if (handle < 0) return false;
  // The handle pins the process: checked now, the signal below reaches the same one.
  bool ended = false;
  if (IsUsersProcessNamed(Pid, FileName) &&
      syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
    pollfd entry{handle, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, static_cast<int>(Milliseconds));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  close(handle);
  return ended;
}

}  // namespace korva
