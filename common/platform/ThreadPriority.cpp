#include "common/platform/ThreadPriority.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace korva {

namespace {

// <linux/ioprio.h> values, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;  // a thread id names one thread
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;

}  // namespace

void LowerCurrentThreadIoPriority() {
  const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread,
            (kIoprioClassBestEffort << kIoprioClassShift) | BackgroundIoLevel);
}

}  // namespace korva
