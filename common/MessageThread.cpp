#include "common/MessageThread.h"

#include "common/DateTime.h"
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

}  // namespace korva
