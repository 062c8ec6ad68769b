// The running processes of the system that run a given program, as the server's "Single"
// handling of external processes needs them: found through /proc and ended through
// pidfds, so that a process id reused in the meantime is never signalled.
//
// A process runs Program, whatever its arguments, when either
//   - its program file (/proc/<pid>/exe) is Program; or
//   - Program is a script ("#!" on its first line) and the process is its interpreter
//     running it: the interpreter being one the script's "#!" line names, the first word
//     of its command line after the interpreter is the script's path, or the second one
//     when the first is an option ("-..."), as a "#!" line with an option runs it.
// Paths are compared once resolved (links, "..", a relative path against the process's
// working folder), so the same program under another folder never matches, nor does an
// editor or a viewer that has the script open, nor an interpreter that runs another
// script with the script's path among its arguments.
//
// Only processes of the calling user (same effective user id) are considered; the
// calling process itself never is. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korva {

// The longest command line (/proc/<pid>/cmdline) read; a process with a longer one is
// never taken to run the program.
constexpr size_t MaxCommandLineBytes = 64 * 1024;

// The ids of the user's processes that run Program (a path, made absolute against the
// working folder).
std::vector<pid_t> FindUserProcessesRunning(const std::string& Program);

// Ends process Pid with SIGKILL when it still runs Program (checked after
// its handle is opened, so the signal reaches that very process), together with the
// processes of the group it leads (what it started and did not move elsewhere), and waits
// up to Milliseconds for Pid to go. True when Pid was ended.
bool TerminateUserProcessRunning(pid_t Pid, const std::string& Program, unsigned Milliseconds);

}  // namespace korva
