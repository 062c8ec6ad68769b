// Fields of /proc/<pid>/status, for tests and benchmarks that watch a process (its
// parent, its state, its resident memory).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace korva::test {

// The text of field Name ("PPid", "State", "VmRSS") of process Pid, without the name and
// the tab after it; empty when the process or the field is gone.
std::string ProcStatusField(pid_t Pid, const std::string& Name);
// Resident memory (VmRSS) of Pid in KiB; 0 when unknown.
size_t ResidentKiB(pid_t Pid);

}  // namespace korva::test
