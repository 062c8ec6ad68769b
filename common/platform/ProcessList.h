// The running processes of the system that run a given program with given arguments, as
// the server's "Single" handling of external processes needs them: found through /proc
// and ended through pidfds, so that a process id reused in the meantime is never
// signalled.
//
// A process runs Program with Arguments when either
//   - its program file (/proc/<pid>/exe) is Program and the words of its command line
//     after the first are Arguments; or
//   - Program is a script ("#!" on its first line) and the process is its interpreter:
//     the command line is the interpreter (with at most one option) followed by the
//     script's path and Arguments, the interpreter being one the script's "#!" line names.
// Paths are compared once resolved (links, "..", a relative path against the process's
// working folder), so the same program under another folder never matches, nor does the
// same program with other arguments, nor an editor that has the script open.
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
// working folder) with Arguments.
std::vector<pid_t> FindUserProcessesRunning(const std::string& Program, const std::vector<std::string>& Arguments);

// Ends process Pid with SIGKILL when it still runs Program with Arguments (checked after
// its handle is opened, so the signal reaches that very process), together with the
// processes of the group it leads (what it started and did not move elsewhere), and waits
// up to Milliseconds for Pid to go. True when Pid was ended.
bool TerminateUserProcessRunning(pid_t Pid, const std::string& Program, const std::vector<std::string>& Arguments,
                                 unsigned Milliseconds);

}  // namespace korva
