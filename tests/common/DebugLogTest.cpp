/*
 * Checks that WriteDebugLog appends a line with the time, thread id and text to that day's file
 * for the prefix in the debug folder.
 */
#include "common/DebugLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/DateTime.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

TEST(DebugLogTest, WriteDebugLogWritesTimeThreadIdAndTextToTheDebugFolder) {
  // The process id keeps concurrent runs out of each other's file.
  const std::string prefix = "DebugLogTest" + std::to_string(::getpid()) + "_";
  const std::string file = DebugFolder() + prefix + FormatDateTime("yymmdd", Now()) + ".log";
  WriteDebugLog(prefix, "hello");
  const std::string text = test::ReadFile(file);
  std::filesystem::remove(file);
  ASSERT_GE(text.size(), 9u);
  // The first nine characters are a time stamp the test cannot predict.
  EXPECT_EQ(text.substr(9), " [" + std::to_string(::gettid()) + "] hello\r\n");
}

}  // namespace
}  // namespace korva
