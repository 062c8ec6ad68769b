// The running processes of the system, by program file name, as the server's "Single"
// handling of external processes needs them: found through /proc and ended through a
// pidfd, so that a process id reused in the meantime is never signalled.
//
// Only processes of the calling user (same effective user id) are considered; the
// calling process itself never is. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korva {

// The ids of the user's processes whose program file name (without folders) equals
// FileName, ignoring the case of ASCII letters.
std::vector<pid_t> FindUserProcessesByName(const std::string& FileName);

// Ends process Pid with SIGKILL when it is still one of the user's processes named
// FileName (checked after its handle is opened, so the signal reaches that very process)
// and waits up to Milliseconds for it to go. True when it was ended.
bool TerminateUserProcessByName(pid_t Pid, const std::string& FileName, unsigned Milliseconds);

}  // namespace korva
