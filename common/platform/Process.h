// Child processes, started without a shell (posix_spawn with an argument vector) and
// held through a pidfd, so that waiting for and ending a process always reach the process
// we started, never a later one that reuses its id.
//
// A TProcess is used from one thread at a time. Destroying it does not end the process:
// a child still running (or not yet waited for) is handed to a background reaper that
// collects its exit status, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korva {

class TProcess {
 public:
  TProcess() = default;
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Starts Program (a path; no search of PATH) with Program as argv[0] followed by
  // Arguments. The child runs in a session of its own, inherits no descriptors besides
  // standard input, output and error, starts with default signal handling and, when
  // WorkingFolder is not empty, in that folder. False (LastError set) when it cannot be
  // started; a TProcess starts at most one process.
  bool Start(const std::string& Program, const std::vector<std::string>& Arguments,
             const std::string& WorkingFolder);

  pid_t Id() const { return FPid; }
  bool Started() const { return FPid > 0; }
  // True once the process has ended and its status was collected.
  bool Ended() const { return FEnded; }
  const std::string& LastError() const { return FLastError; }

  // Waits at most Milliseconds for the process to end. True when it has ended; ExitCode
  // is then its exit status, or 128 + the signal number when a signal ended it.
  bool Wait(uint32_t Milliseconds, uint32_t& ExitCode);
  // Ends the process with SIGKILL and collects it. True when it has ended.
  bool Terminate();
  // Ends the process and every process of its group with SIGKILL, then collects the
  // process. It leads a group of its own (it runs in a session of its own), so the group
  // holds what it started and did not move elsewhere (a child that starts a session of
  // its own escapes). The group is signalled only while the process is not collected, so
  // its id cannot belong to another group; once collected, nothing is signalled. True
  // when the process was still running; false when it had ended (its group is still
  // ended then) or was never started.
  bool TerminateGroup();

 private:
  bool Collect(uint32_t& ExitCode);

  pid_t FPid = 0;
  int FHandle = -1;  // pidfd of FPid
  bool FEnded = false;
  uint32_t FExitCode = 0;
  std::string FLastError;
};

// Splits a command line into arguments, never through a shell: blanks and tabs separate
// arguments; double quotes group (and are removed); inside quotes "" stands for one
// double quote; \" stands for a double quote anywhere; other backslashes are kept.
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);

// Starts FileName with Arguments (split by SplitCommandLine; never through a shell) in
// FileName's own folder. Visible has no meaning on this platform. False with ProcessId 0
// when it cannot start. Otherwise ProcessId is set; with WaitMilliseconds 0 returns true
// at once; else waits that long: when the process ended, ExitCode is its exit code and the
// result true; when not, it is killed and the result is false with ProcessId 0. Never
// throws.
bool StartProcess(const std::string& FileName, const std::string& Arguments, bool Visible,
                  uint32_t WaitMilliseconds, uint32_t& ProcessId, uint32_t& ExitCode);

}  // namespace korva
