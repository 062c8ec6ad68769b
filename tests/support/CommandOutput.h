// Running a command-line tool (sqlite3, unzip, curl...) from a test and reading what it
// printed.
#pragma once

#include <string>
#include <vector>

namespace korva::test {

struct CommandResult {
  int ExitCode = -1;   // -1 when the program could not run or did not exit normally
  std::string Output;  // standard output and standard error, interleaved
};

// Runs Arguments[0] (looked up in PATH) with the arguments, without a shell, and waits
// for it to end.
CommandResult RunCommand(const std::vector<std::string>& Arguments);

}  // namespace korva::test
