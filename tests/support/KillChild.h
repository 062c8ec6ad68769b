// Crash tests: a child process does work and is killed with SIGKILL at a chosen moment.
#pragma once

#include <chrono>
#include <functional>

#include "support/TempFolder.h"

namespace korva::test {

struct KilledChild {
  int Units = 0;           // units the child reported done, those in flight at the kill included
  bool Signalled = false;  // false: the child ended on its own (ExitCode tells why)
  int ExitCode = 0;
};

// Forks a child that runs Body(ProgressFd) and never returns from it; the child writes one
// byte to ProgressFd per completed unit of work. The parent waits until Units units are
// reported (each within Timeout), waits Delay more, kills the child with SIGKILL and reaps
// it. The child must not use what other threads of the test process may hold locked (the
// logger, singletons made before the fork).
KilledChild RunAndKill(const std::function<void(int ProgressFd)>& Body, int Units,
                       std::chrono::microseconds Delay,
                       std::chrono::milliseconds Timeout = kExpectedWithin);

}  // namespace korva::test
