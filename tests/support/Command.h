// Running the command-line tools a test checks its results with (unzip, zip, python3,
// sqlite3, curl...): an argument vector, no shell.
#pragma once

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

}  // namespace korva::test
