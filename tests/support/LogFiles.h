// Reading what a component logged: the daily files "<Prefix>yymmdd.log" in the Logs folder
// of a logger root. All days are read, so a test that runs across midnight still sees
// every line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

// The content of every daily log file of Prefix below Root (error files excluded), in
// date order; empty when there is none.
std::string ReadLogFiles(const std::string& Root, const std::string& Prefix);

// Waits until the logs of Prefix contain Text (the logger writes on its own thread).
bool WaitForLogText(const std::string& Root, const std::string& Prefix, const std::string& Text,
                    std::chrono::milliseconds Timeout = kExpectedWithin);

// The file names of the order controller's "Start backing up file <name>" lines in Log, in
// order.
std::vector<std::string> CopiesBegun(const std::string& Log);

}  // namespace korva::test
