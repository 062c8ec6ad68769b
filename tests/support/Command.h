// Running the command-line tools a test checks its results with (unzip, zip, python3,
// sqlite3, curl...): an argument vector, no shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korva::test {

struct CommandResult {
  int ExitCode = -1;   // -1 when the program could not be run or did not exit normally
  std::string Output;  // standard output and standard error, interleaved
};

// Runs Argv[0] (looked up in PATH) with the arguments (standard input empty) and waits
// for it to end.
CommandResult RunCommand(const std::vector<std::string>& Argv);

// What sqlite3 prints for Sql on Database; throws std::runtime_error with its output when
// it fails.
std::string SqliteQuery(const std::string& Database, const std::string& Sql);

// The whole numbers a query of one column prints, one a line (the raw values of stored
// readings); throws as SqliteQuery does.
std::set<uint32_t> SqliteNumbers(const std::string& Database, const std::string& Sql);

// Starts the program Argv[0] (a path) without a shell and returns at once: standard input
// from /dev/null, standard output to OutputFile and standard error to ErrorFile (one file
// when they are equal), no other descriptor of the test inherited (a socket the test holds
// does not live on in it), run in Folder when not empty, with no signal blocked or ignored
// (whatever the test's threads block), in a process group of its own with NewGroup (so the
// program and its helpers can be ended together). Throws when it cannot start.
pid_t SpawnProgram(std::vector<std::string> Argv, const std::string& OutputFile, const std::string& ErrorFile,
                   const std::string& Folder = "", bool NewGroup = false);

}  // namespace korva::test
