/*
 * Runs the sqlite3 command-line tool as a child whose standard input is a pipe this object keeps
 * open and whose output goes to a file beside the database, then feeds it Begin and a marker print
 * and polls that file until the marker shows. Release closes the pipe so the tool meets the end of
 * its input and exits, then reaps it. Afterwards FInput is -1 and FPid is 0, so the destructor's
 * call after an explicit Release does nothing.
 */
#include "support/SqliteLock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support/TempFolder.h"

extern char** environ;

namespace korva::test {

namespace {

// Printed only once the tool has got past the Begin statement, which under the .timeout may block
// for up to 10 s.
constexpr const char* kTaken = "LOCK TAKEN";

// Reaps the child without blocking; true only when waitpid reports that this child has ended.
bool Exited(pid_t Pid) {
  int status = 0;
  return ::waitpid(Pid, &status, WNOHANG) == Pid;
}

}  // namespace

TSqliteLock::TSqliteLock(const std::string& Database, const std::string& Begin)
    : FOutputFile(Database + ".lock-holder.txt") {
  int input[2];
  // O_CLOEXEC keeps both ends out of the child except the read end duplicated onto fd 0, so when
  // FInput closes the tool sees end of input.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for sqlite3");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, FOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is duplicated from the output file, so error text from the tool ends up in the
  // exception message.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The .timeout makes the tool retry a busy database for up to 10000 ms, and the 15000 ms wait
  // below leaves room beyond that.
  std::vector<std::string> args{"sqlite3", "-batch", "-cmd", ".timeout 10000", Database};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn call.
  for (std::string& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (spawned != 0) {
    ::close(input[1]);
    throw std::runtime_error("sqlite3 cannot be started");
  }
  FInput = input[1];
  // With the default Begin this is "BEGIN IMMEDIATE;\n.print LOCK TAKEN\n".
  const std::string script = Begin + ";\n.print " + kTaken + "\n";
  if (::write(FInput, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
      !WaitFor([&] { return ReadFile(FOutputFile).find(kTaken) != std::string::npos; },
               std::chrono::milliseconds(15000))) {
    const std::string output = ReadFile(FOutputFile);
    Release();
    throw std::runtime_error("sqlite3 did not take the lock: " + output);
  }
}

TSqliteLock::~TSqliteLock() { Release(); }

void TSqliteLock::Release() {
  if (FInput >= 0) ::close(FInput);  // the tool reads the end of its input and ends
  FInput = -1;
  if (FPid <= 0) return;
  if (!WaitFor([&] { return Exited(FPid); }, kExpectedWithin)) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    // Repeats the blocking wait after EINTR, so the killed child is always reaped.
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  FPid = 0;
}

}  // namespace korva::test
