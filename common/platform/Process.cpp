#include "common/platform/Process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/platform/Paths.h"
#include "common/platform/ThreadName.h"

extern char** environ;

namespace korva {

namespace {

// How long Terminate waits for a killed process to go.
constexpr uint32_t kTerminateWaitMs = 5000;

// Signals whose "ignored" disposition would otherwise survive into the child.
constexpr int kResetSignals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                 SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM};

// Through syscall(): the C library's own wrappers are not declared for C++ in every
// version we build with.
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int SendSignal(int handle, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}

// Collects the status of the process behind Handle; false when it cannot (then the
// process is gone or was never ours).
bool WaitForExit(int Handle, siginfo_t& info) {
  for (;;) {
    info = {};
    if (waitid(P_PIDFD, static_cast<id_t>(Handle), &info, WEXITED) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

TProcess::~TProcess() {
  if (FHandle < 0) return;
  if (FEnded) {
    close(FHandle);
    return;
  }
  // Still running, or ended and not yet collected: collect it in the background.
  const int handle = FHandle;
  std::thread([handle] {
    SetCurrentThreadName("proc-reap");
    siginfo_t info;
    WaitForExit(handle, info);
    close(handle);
  }).detach();
}

bool TProcess::Start(const std::string& Program, const std::vector<std::string>& Arguments,
                     const std::string& WorkingFolder) {
  if (Started()) {
    FLastError = "The process was already started";
    return false;
  }
  std::vector<std::string> args;
  args.reserve(Arguments.size() + 1);
  args.push_back(Program);
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!WorkingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, WorkingFolder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : kResetSignals) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, Program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    FLastError = strerror(result);
    return false;
  }

  // The child is not collected yet, so its id cannot have been reused.
  const int handle = OpenPidfd(pid);
  if (handle < 0) {
    FLastError = strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  FPid = pid;
  FHandle = handle;
  return true;
}

bool TProcess::Collect(uint32_t& ExitCode) {
  siginfo_t info;
  if (!WaitForExit(FHandle, info)) {
    // Collected elsewhere (SIGCHLD ignored): gone, status unknown.
    FEnded = true;
    FExitCode = 0;
  } else {
    FEnded = true;
    FExitCode = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                           : 128u + static_cast<uint32_t>(info.si_status);
  }
  ExitCode = FExitCode;
  return true;
}

bool TProcess::Wait(uint32_t Milliseconds, uint32_t& ExitCode) {
  if (!Started()) return false;
  if (FEnded) {
    ExitCode = FExitCode;
    return true;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(Milliseconds);
  for (;;) {
    // Rounded up: the wait never ends before its time.
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    pollfd entry{FHandle, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready > 0) return Collect(ExitCode);
    if (ready == 0 && steady_clock::now() >= deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool TProcess::Terminate() {
  if (!Started()) return false;
  if (FEnded) return true;
  SendSignal(FHandle, SIGKILL);
  uint32_t code = 0;
  return Wait(kTerminateWaitMs, code);
}

bool TProcess::TerminateGroup() {
  if (!Started() || FEnded) return false;
  // Whether it still runs, without collecting it: a collected process frees its id.
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(FHandle), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    FEnded = true;  // collected elsewhere (SIGCHLD ignored): its group's id is nobody's to use
    return false;
  }
  const bool running = info.si_pid == 0;
  ::kill(-FPid, SIGKILL);
  uint32_t code = 0;
  if (!running) {
    Collect(code);
    return false;
  }
  SendSignal(FHandle, SIGKILL);
  return Wait(kTerminateWaitMs, code);
}

std::vector<std::string> SplitCommandLine(const std::string& CommandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool inQuotes = false;
  for (size_t i = 0; i < CommandLine.size(); ++i) {
    const char c = CommandLine[i];
    const char next = i + 1 < CommandLine.size() ? CommandLine[i + 1] : '\0';
    if (c == '\\' && next == '"') {
      current += '"';
      ++i;
      inArgument = true;
    } else if (c == '"') {
      if (inQuotes && next == '"') {
        current += '"';
        ++i;
      } else {
        inQuotes = !inQuotes;
      }
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

bool StartProcess(const std::string& FileName, const std::string& Arguments, bool /*Visible*/,
                  uint32_t WaitMilliseconds, uint32_t& ProcessId, uint32_t& ExitCode) {
  ProcessId = 0;
  try {
    if (FileName.empty()) return false;
    const std::string program = ExpandFileName(FileName);
    TProcess process;
    if (!process.Start(program, SplitCommandLine(Arguments), ExtractFilePath(program)))
      return false;
    ProcessId = static_cast<uint32_t>(process.Id());
    if (WaitMilliseconds == 0) return true;
    uint32_t code = 0;
    if (!process.Wait(WaitMilliseconds, code)) {
      process.Terminate();
      ProcessId = 0;
      return false;
    }
    ExitCode = code;
    return true;
  } catch (...) {
    ProcessId = 0;
    return false;
  }
}

}  // namespace korva
