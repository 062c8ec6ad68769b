#include "common/platform/ProcessList.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/platform/Paths.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

constexpr char kDeletedSuffix[] = " (deleted)";
// The most of a program file read for its "#!" line.
constexpr size_t kMaxScriptLineBytes = 256;

// What a process must run to match.
struct TWanted {
  std::string Program;  // resolved
  // The base names of the words of the program's "#!" line (the interpreter, its option,
  // or the program env looks up); empty when the program is no script.
  std::vector<std::string> Interpreters;
};

std::string ProcEntry(pid_t Pid, const char* Entry) { return "/proc/" + std::to_string(Pid) + "/" + Entry; }

std::string ReadLink(const std::string& Link) {
  char target[PATH_MAX];
  const ssize_t length = readlink(Link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) == sizeof target) return {};
  return std::string(target, static_cast<size_t>(length));
}

// Resolved as far as it exists (links, "..").
std::string Resolved(const fs::path& Path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(Path, ec);
  return ec ? Path.lexically_normal().string() : resolved.string();
}

// The program file of Pid (a program replaced while it runs keeps its path); empty when
// it cannot be read (another user's process, a kernel thread, a process that is gone).
std::string ProgramOf(pid_t Pid) {
  std::string path = ReadLink(ProcEntry(Pid, "exe"));
  const std::string suffix = kDeletedSuffix;
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  return path;
}

// The words of Pid's command line; empty when it cannot be read or is longer than
// MaxCommandLineBytes.
std::vector<std::string> CommandLineOf(pid_t Pid) {
  std::ifstream in(ProcEntry(Pid, "cmdline"), std::ios::binary);
  std::string text(MaxCommandLineBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::vector<std::string> words;
  if (text.empty() || text.size() > MaxCommandLineBytes) return words;
  if (text.back() == '\0') text.pop_back();
  for (size_t from = 0;;) {
    const size_t end = text.find('\0', from);
    words.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return words;
}

TWanted Describe(const std::string& Program) {
  TWanted wanted{Resolved(ExpandFileName(Program)), {}};
  std::ifstream in(wanted.Program, std::ios::binary);
  std::string line(kMaxScriptLineBytes, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<size_t>(in.gcount()));
  if (line.rfind("#!", 0) != 0) return wanted;
  line = line.substr(2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - 2);
  for (size_t from = 0; from < line.size();) {
    const size_t start = line.find_first_not_of(" \t\r", from);
    if (start == std::string::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    wanted.Interpreters.push_back(ExtractFileName(line.substr(start, end - start)));
    from = end;
  }
  return wanted;
}

bool IsUsersProcess(pid_t Pid) {
  struct stat info {};
  return stat(ProcEntry(Pid, "").c_str(), &info) == 0 && info.st_uid == geteuid();
}

bool Runs(pid_t Pid, const TWanted& Wanted) {
  if (!IsUsersProcess(Pid)) return false;
  const std::string program = ProgramOf(Pid);
  if (program.empty()) return false;
  if (program == Wanted.Program) return true;
  // A script: its interpreter (by the name its "#!" line gives, or env's program) runs it,
  // with at most one option before the script's path.
  if (Wanted.Interpreters.empty()) return false;
  const std::vector<std::string> words = CommandLineOf(Pid);
  const auto named = [&](const std::string& Path) {
    return std::find(Wanted.Interpreters.begin(), Wanted.Interpreters.end(), ExtractFileName(Path)) !=
           Wanted.Interpreters.end();
  };
  if (words.size() < 2 || !(named(program) || named(words[0]))) return false;
  const size_t at = words[1].starts_with("-") ? 2 : 1;
  if (at >= words.size()) return false;
  fs::path script(words[at]);
  if (script.is_relative()) {
    const std::string folder = ReadLink(ProcEntry(Pid, "cwd"));
    if (folder.empty()) return false;
    script = fs::path(folder) / script;
  }
  return Resolved(script) == Wanted.Program;
}

// The process group of Pid (field 5 of /proc/<pid>/stat); -1 when it cannot be read.
pid_t GroupOf(pid_t Pid) {
  std::ifstream in(ProcEntry(Pid, "stat"));
  std::string text;
  std::getline(in, text);
  const size_t name = text.rfind(')');  // the program name may hold blanks and parentheses
  if (name == std::string::npos) return -1;
  char state = 0;
  long parent = 0, group = -1;
  if (std::sscanf(text.c_str() + name + 1, " %c %ld %ld", &state, &parent, &group) != 3) return -1;
  return static_cast<pid_t>(group);
}

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The ids of the processes of /proc other than this one.
std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  std::unique_ptr<DIR, TDirCloser> proc(opendir("/proc"));
  if (!proc) return ids;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && pid != self) ids.push_back(static_cast<pid_t>(pid));
  }
  return ids;
}

int OpenHandle(pid_t Pid) { return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0)); }

int SendSignal(int Handle, int Signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, Handle, Signal, nullptr, 0));
}

// Handles of the user's processes in the group that Leader leads, Leader excluded; each
// checked after its handle was opened. Valid as long as Leader has not been collected:
// then the group's id is still its own.
std::vector<int> OpenGroupMembers(pid_t Leader) {
  std::vector<int> handles;
  for (const pid_t pid : ProcessIds()) {
    if (pid == Leader || GroupOf(pid) != Leader) continue;
    const int handle = OpenHandle(pid);
    if (handle < 0) continue;
    if (GroupOf(pid) == Leader && IsUsersProcess(pid))
      handles.push_back(handle);
    else
      close(handle);
  }
  return handles;
}

}  // namespace

std::vector<pid_t> FindUserProcessesRunning(const std::string& Program) {
  std::vector<pid_t> found;
  if (Program.empty()) return found;
  const TWanted wanted = Describe(Program);
  for (const pid_t pid : ProcessIds())
    if (Runs(pid, wanted)) found.push_back(pid);
  return found;
}

bool TerminateUserProcessRunning(pid_t Pid, const std::string& Program, unsigned Milliseconds) {
  if (Pid <= 0 || Pid == getpid() || Program.empty()) return false;
  const int handle = OpenHandle(Pid);
  if (handle < 0) return false;
  // The handle pins the process: checked now, the signal below reaches the same one.
  bool ended = false;
  if (Runs(Pid, Describe(Program))) {
    const std::vector<int> members = OpenGroupMembers(Pid);
    // Pid not collected yet (the signal reached it): the members found are its group's.
    if (SendSignal(handle, SIGKILL) == 0) {
      for (const int member : members) SendSignal(member, SIGKILL);
      pollfd entry{handle, POLLIN, 0};
      int ready;
      do {
        ready = poll(&entry, 1, static_cast<int>(Milliseconds));
      } while (ready < 0 && errno == EINTR);
      ended = ready > 0;
    }
    for (const int member : members) close(member);
  }
  close(handle);
  return ended;
}

}  // namespace korva
