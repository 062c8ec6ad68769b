#include "common/MessageThread.h"

#include "common/DateTime.h"
#include "common/LoggerManager.h"
#include "common/platform/Paths.h"

namespace korva {

void WriteQueueThreadError(const std::string& className, const std::string& message) {
  try {
    const TDateTime now = Now();
    const std::string file = CombinePath(CombinePath(ProgramFolder(), "Logs"),
                                         className + "_" + FormatDateTime("yymmdd", now) + ".log");
    // The Logs folder is not created here: without it the line is lost.
    AppendToFile(file, FormatDateTime("hhnnsszzz", now) + " [ ERR ] : " + message + "\r\n");
  } catch (...) {
  }
}

void LogQueueThreadDrops(const std::string& className, const std::string& text) {
  std::string prefix = className;
  if (!prefix.empty() && prefix.front() == 'T') prefix.erase(0, 1);
  CurrentLoggerManager()->LogError(prefix + "_", text);
}

std::string QueueFullText(uint64_t Dropped, size_t MaxElements, size_t MaxBytes) {
  return "Queue full : " + std::to_string(Dropped) + " oldest element(s) dropped (bound " +
         std::to_string(MaxElements) + " elements, " + std::to_string(MaxBytes) + " bytes)";
}

std::string QueueStoppedText(uint64_t Dropped) {
  return "Stopped : " + std::to_string(Dropped) + " queued element(s) dropped unhandled";
}

}  // namespace korva
