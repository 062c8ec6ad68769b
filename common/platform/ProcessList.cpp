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
#include <string_view>

#include "common/platform/Paths.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

constexpr char kDeletedSuffix[] = " (deleted)";
// The most of a program file read for its "#!" line.
constexpr size_t kMaxScriptLineBytes = 256;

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

// Path taken in Folder when relative, resolved.
std::string ResolvedIn(const std::string& Folder, const std::string& Path) {
  fs::path path(Path);
  if (path.is_relative()) path = fs::path(Folder) / path;
  return Resolved(path);
}

bool IsExistingFile(const std::string& Path) {
  std::error_code ec;
  return fs::is_regular_file(Path, ec);
}

// The working folder of Pid; empty when it cannot be read.
std::string FolderOf(pid_t Pid) { return ReadLink(ProcEntry(Pid, "cwd")); }

// A file name without its version ("python3.11" is "python", "perl5.36" "perl").
std::string WithoutVersion(const std::string& Name) {
  const size_t end = Name.find_last_not_of("0123456789.");
  return end == std::string::npos ? std::string() : Name.substr(0, end + 1);
}

// The programs taken for interpreters, without their version.
constexpr std::string_view kInterpreterNames[] = {
    "sh",  "bash", "dash",   "zsh",   "ksh",  "mksh",    "fish", "python", "pypy", "perl", "ruby", "node",
    "nodejs", "php", "lua", "luajit", "tclsh", "wish", "Rscript", "java", "awk",   "gawk", "mawk"};

bool IsInterpreter(const std::string& Path) {
  const std::string name = WithoutVersion(ExtractFileName(Path));
  return std::find(std::begin(kInterpreterNames), std::end(kInterpreterNames), name) != std::end(kInterpreterNames);
}

// The base names of the words of the "#!" line of File; empty when File is no script.
std::vector<std::string> ScriptInterpreters(const std::string& File) {
  std::vector<std::string> names;
  std::ifstream in(File, std::ios::binary);
  std::string line(kMaxScriptLineBytes, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<size_t>(in.gcount()));
  if (line.rfind("#!", 0) != 0) return names;
  line = line.substr(2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - 2);
  for (size_t from = 0; from < line.size();) {
    const size_t start = line.find_first_not_of(" \t\r", from);
    if (start == std::string::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    names.push_back(ExtractFileName(line.substr(start, end - start)));
    from = end;
  }
  return names;
}

bool IsUsersProcess(pid_t Pid) {
  struct stat info {};
  return stat(ProcEntry(Pid, "").c_str(), &info) == 0 && info.st_uid == geteuid();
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

TProgramInstances::TProgramInstances(const std::string& Program, const std::vector<std::string>& Arguments,
                                     const std::string& WorkingFolder)
    : FProgram(Program.empty() ? std::string() : Resolved(ExpandFileName(Program))) {
  if (FProgram.empty()) return;
  if (!(FScriptInterpreters = ScriptInterpreters(FProgram)).empty()) return;
  if (!IsInterpreter(Program) && !IsInterpreter(FProgram)) return;
  FInterpreter = true;
  for (const std::string& argument : Arguments) {
    const std::string path = ResolvedIn(WorkingFolder, argument);
    if (IsExistingFile(path)) {
      FScript = path;
      return;
    }
  }
  FArguments = Arguments;
}

std::string TProgramInstances::Name() const { return ExtractFileName(FScript.empty() ? FProgram : FScript); }

std::vector<pid_t> TProgramInstances::Find() const {
  std::vector<pid_t> found;
  if (FProgram.empty()) return found;
  for (const pid_t pid : ProcessIds())
    if (Runs(pid)) found.push_back(pid);
  return found;
}

bool TProgramInstances::Runs(pid_t Pid) const {
  if (!IsUsersProcess(Pid)) return false;
  const std::string program = ProgramOf(Pid);
  if (program.empty()) return false;
  if (FInterpreter) return RunsInterpreterCommand(Pid, program);
  if (!FScriptInterpreters.empty()) return RunsScript(Pid, program);
  return program == FProgram;
}

bool TProgramInstances::RunsInterpreterCommand(pid_t Pid, const std::string& ProgramFile) const {
  if (ProgramFile != FProgram) return false;
  const std::vector<std::string> words = CommandLineOf(Pid);
  if (words.empty()) return false;
  if (FScript.empty()) return std::equal(words.begin() + 1, words.end(), FArguments.begin(), FArguments.end());
  const std::string folder = FolderOf(Pid);
  for (size_t i = 1; i < words.size(); ++i) {
    if (folder.empty() && fs::path(words[i]).is_relative()) continue;
    const std::string path = ResolvedIn(folder, words[i]);
    if (IsExistingFile(path)) return path == FScript;
  }
  return false;
}

// The interpreter (by the name its "#!" line gives, or env's program) runs the script,
// with at most one option before the script's path.
bool TProgramInstances::RunsScript(pid_t Pid, const std::string& ProgramFile) const {
  const std::vector<std::string> words = CommandLineOf(Pid);
  const auto named = [&](const std::string& Path) {
    return std::find(FScriptInterpreters.begin(), FScriptInterpreters.end(), ExtractFileName(Path)) !=
           FScriptInterpreters.end();
  };
  if (words.size() < 2 || !(named(ProgramFile) || named(words[0]))) return false;
  const size_t at = words[1].starts_with("-") ? 2 : 1;
  if (at >= words.size()) return false;
  if (fs::path(words[at]).is_absolute()) return Resolved(words[at]) == FProgram;
  const std::string folder = FolderOf(Pid);
  return !folder.empty() && ResolvedIn(folder, words[at]) == FProgram;
}

bool TProgramInstances::Terminate(pid_t Pid, unsigned Milliseconds) const {
  if (Pid <= 0 || Pid == getpid() || FProgram.empty()) return false;
  const int handle = OpenHandle(Pid);
  if (handle < 0) return false;
  // The handle pins the process: checked now, the signal below reaches the same one.
  bool ended = false;
  if (Runs(Pid)) {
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
