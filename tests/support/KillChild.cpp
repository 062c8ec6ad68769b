/*
 * Forks a child that reports each unit of work as one byte on a pipe, counts those bytes in the
 * parent, then kills the child with SIGKILL and reaps it. On a pipe or fork failure the result
 * keeps its defaults.
 */
#include "support/KillChild.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace korva::test {

KilledChild RunAndKill(const std::function<void(int ProgressFd)>& Body, int Units, std::chrono::microseconds Delay,
                       std::chrono::milliseconds Timeout) {
  KilledChild result;
  int progress[2];
  if (pipe(progress) != 0) return result;
  const pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    close(progress[0]);
    Body(progress[1]);
    _exit(100);
  }
  // With the parent's write end closed, the drain after the kill ends at end-of-file once the dead
  // child's end is closed.
  close(progress[1]);
  char byte = 0;
  for (; result.Units < Units; ++result.Units) {
    pollfd wait{progress[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(Timeout.count())) != 1 || read(progress[0], &byte, 1) != 1) break;
  }
  std::this_thread::sleep_for(Delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(progress[0], &byte, 1) == 1) ++result.Units;
  close(progress[0]);
  result.Signalled = WIFSIGNALED(status);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace korva::test
