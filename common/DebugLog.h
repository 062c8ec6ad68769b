// Debug logs: lines written at once, on the calling thread, to the Debug folder beside
// the program, one file per prefix and day, outside the logger. Failures are silent.
#pragma once

#include <string>

namespace korva {

// Appends "hhnnsszzz [<thread id>] Text" to Debug/<Prefix>yymmdd.log beside the program.
void WriteDebugLog(const std::string& Prefix, const std::string& Text);
// Appends Line and CRLF to FileName, creating its folder (the debug log's writer).
void DispatchLogLine(const std::string& Line, const std::string& FileName);
// The folder of the debug logs, with a trailing delimiter.
std::string DebugFolder();

}  // namespace korva
