/*
 * Writes timestamped debug lines synchronously to per-prefix daily files in the Debug folder
 * beside the program.
 */
#include "common/DebugLog.h"

#include <unistd.h>

#include "common/DateTime.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"

namespace korva {

void DispatchLogLine(const std::string& Line, const std::string& FileName) { AppendLineToFile(Line, FileName); }

std::string DebugFolder() { return ProgramFolder() + "Debug/"; }

void WriteDebugLog(const std::string& Prefix, const std::string& Text) {
  // Any exception from formatting, the path or the file write is swallowed, so a debug log never
  // disturbs its caller.
  try {
    const std::string time = FormatDateTime("hhnnsszzz", Now());
    const std::string date = FormatDateTime("yymmdd", Now());
    const std::string line = time + " [" + std::to_string(::gettid()) + "] " + Text;
    DispatchLogLine(line, DebugFolder() + Prefix + date + ".log");
  } catch (...) {
  }
}

}  // namespace korva
