/*
 * Runs external tools through posix_spawn without a shell. RunCommand collects a child's combined
 * output through a pipe and waits for it to exit; the sqlite helpers build on it and throw on
 * failure. SpawnProgram starts a long-running program with redirected descriptors and returns its
 * pid without waiting.
 */
#include "support/Command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

// The children get the test's own environment, including PATH for posix_spawnp.
extern char** environ;

namespace korva::test {

CommandResult RunCommand(const std::vector<std::string>& Argv) {
  CommandResult result;
  // An empty argument vector returns ExitCode -1 with no output.
  if (Argv.empty()) return result;
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies on 1 and 2 do not carry the
  // flag, so only those survive the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);  // never the test's input
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  // The pointers point into Argv, which outlives the spawn call.
  for (const std::string& argument : Argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[4096];
  // Reads until end of file, retrying on EINTR and keeping what was read if any other error stops
  // it.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.Output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves ExitCode at -1.
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

// -batch keeps sqlite3 from interacting with the terminal.
std::string SqliteQuery(const std::string& Database, const std::string& Sql) {
  const CommandResult result = RunCommand({"sqlite3", "-batch", Database, Sql});
  if (result.ExitCode != 0) throw std::runtime_error("sqlite3: " + result.Output);
  return result.Output;
}

std::set<uint32_t> SqliteNumbers(const std::string& Database, const std::string& Sql) {
  std::set<uint32_t> numbers;
  std::istringstream lines(SqliteQuery(Database, Sql));
  // Blank lines are skipped, a line that is not a number makes stoul throw, and the set sorts the
  // values and drops duplicates.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) numbers.insert(static_cast<uint32_t>(std::stoul(line)));
  return numbers;
}

pid_t SpawnProgram(std::vector<std::string> Argv, const std::string& OutputFile, const std::string& ErrorFile,
                   const std::string& Folder, bool NewGroup) {
  if (Argv.empty()) throw std::runtime_error("no program to start");
  std::vector<char*> argv;
  // Argv is taken by value so that data() gives the writable char pointers that posix_spawn
  // expects.
  for (std::string& argument : Argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // When both streams name the same file, a dup2 shares one open file and one offset, so the two
  // streams do not overwrite each other.
  if (ErrorFile == OutputFile)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!Folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, Folder.c_str());
  // A socket the test holds (a port kept busy) must not live on in the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask;
  // An empty mask unblocks every signal in the child, and the full default set resets every
  // handler to its default.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (NewGroup) {
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: Argv[0] is used as a path, not looked up in PATH.
  const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("cannot start " + Argv[0]);
  return pid;
}

}  // namespace korva::test
