#include "common/platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korva {

namespace {

// <linux/ioprio.h> values, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;  // a thread id names one thread
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;

}  // namespace

void LowerCurrentThreadPriority() {
  const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  // On Linux a nice value belongs to the thread the id names.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), BackgroundNice);
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread,
            (kIoprioClassBestEffort << kIoprioClassShift) | BackgroundIoLevel);
}

}  // namespace korva
