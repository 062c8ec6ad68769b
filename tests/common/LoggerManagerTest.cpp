#include "common/LoggerManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "common/DateTime.h"
#include "common/LogBudget.h"
#include "common/platform/Clock.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WaitFor;
using test::WriteFile;
using namespace std::chrono_literals;

class TBar : public TObject {};
class Plain : public TObject {};

class LoggerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLoggerManagerModule();
    Logger = CurrentLoggerManager();
    Logger->SetRootPath(Root.Path());
  }
  void TearDown() override {
    Logger.reset();
    ResetLoggerManagerModule();
  }

  std::string LogFile(const std::string& prefix) {
    return CombinePath(Root.Path(), "Logs/" + prefix + FormatDateTime("yymmdd", Now()) + ".log");
  }
  // Waits until the file holds `lines` CRLF-ended lines and returns its content.
  std::string WaitForLines(const std::string& file, size_t lines) {
    WaitFor([&] {
      const std::string text = ReadFile(file);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return ReadFile(file);
  }

  TempFolder Root;
  IPtr<ILogger> Logger;
};

// Strips the leading hhnnsszzz time after checking its form.
std::string WithoutTime(const std::string& line) {
  EXPECT_GE(line.size(), 10u);
  for (size_t i = 0; i < 9 && i < line.size(); ++i) EXPECT_TRUE(std::isdigit(line[i])) << line;
  return line.substr(9);
}

TEST_F(LoggerManagerTest, WritesTaggedLinesToDailyFilesOfThePrefix) {
  Logger->LogInfo("Foo_", "x");
  Logger->LogDebug("Foo_", "y");
  const std::string text = WaitForLines(LogFile("Foo_"), 2);
  const size_t split = text.find("\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(WithoutTime(text.substr(0, split + 2)), " [INFO]  : x\r\n");
  EXPECT_EQ(WithoutTime(text.substr(split + 2)), " [DEBUG] : y\r\n");
}

// Lines are written in batches with the file kept open in between; a file removed once
// its batch was written (housekeeping, an operator) is made again by the next line.
TEST_F(LoggerManagerTest, FileRemovedBetweenBatchesIsMadeAgainAndLinesOfSeveralFilesInterleave) {
  for (int i = 0; i < 3; ++i) {
    Logger->LogInfo("A_", "a" + std::to_string(i));
    Logger->LogInfo("B_", "b" + std::to_string(i));
  }
  ASSERT_TRUE(FlushCurrentLogger(5000));
  for (const std::string prefix : {"A_", "B_"}) {
    std::istringstream lines(ReadFile(LogFile(prefix)));
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) texts.push_back(WithoutTime(line));
    const std::string letter(1, static_cast<char>(std::tolower(prefix[0])));
    EXPECT_EQ(texts, (std::vector<std::string>{" [INFO]  : " + letter + "0\r", " [INFO]  : " + letter + "1\r",
                                               " [INFO]  : " + letter + "2\r"}));
  }
  std::filesystem::remove(LogFile("A_"));
  Logger->LogInfo("A_", "again");
  ASSERT_TRUE(FlushCurrentLogger(5000));
  EXPECT_EQ(WithoutTime(ReadFile(LogFile("A_"))), " [INFO]  : again\r\n");
}

TEST_F(LoggerManagerTest, ErrorsOfASenderGoToItsFileAndItsErrorsFile) {
  TBar bar;
  Logger->LogError(&bar, "x");
  EXPECT_EQ(WithoutTime(WaitForLines(LogFile("Bar_"), 1)), " [ERROR] : x\r\n");
  EXPECT_EQ(WithoutTime(WaitForLines(LogFile("Bar_Errors_"), 1)), " [ERROR] : x\r\n");
}

TEST_F(LoggerManagerTest, SenderPrefixDropsOnlyALeadingCapitalT) {
  TBar bar;
  Plain plain;
  TLoggerManager::TLoggerThread* nested = nullptr;
  EXPECT_EQ(SenderPrefix(&bar), "Bar_");
  EXPECT_EQ(SenderPrefix(&plain), "Plain_");
  EXPECT_EQ(ClassNameOf(typeid(nested)), "TLoggerManager.TLoggerThread*");
}

TEST_F(LoggerManagerTest, LogExceptionWritesTheMessageThenTheTrace) {
  TBar bar;
  Logger->LogException(&bar, Exception("broken"));
  const std::string text = WaitForLines(LogFile("Bar_Errors_"), 2);
  const size_t message = text.find(" [ERROR] : broken\r\n");
  const size_t trace = text.find(" [ERROR] : Stack trace :\r\n");
  ASSERT_NE(message, std::string::npos) << text;
  ASSERT_NE(trace, std::string::npos) << text;
  EXPECT_LT(message, trace);
  EXPECT_NE(text.find(" 0# ", trace), std::string::npos) << "the frames follow";
}

TEST_F(LoggerManagerTest, LevelFilteredCallsFollowTheVerbosityLevel) {
  Logger->LogInfo("Lvl_", "hidden", TVerbosityLevel::vlInformational);
  Logger->LogDebug("Lvl_", "hidden", TVerbosityLevel::vlDebug);
  Logger->SetVerbosityLevel(TVerbosityLevel::vlDebug);
  Logger->LogInfo("Lvl_", "shown", TVerbosityLevel::vlInformational);
  Logger->LogInfo("Lvl_", "last");
  const std::string text = WaitForLines(LogFile("Lvl_"), 2);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[INFO]  : shown\r\n"), std::string::npos);
}

TEST_F(LoggerManagerTest, LinesStillQueuedAtShutdownAreWritten) {
  for (int i = 0; i < 2000; ++i) Logger->LogInfo("Burst_", std::to_string(i));
  const std::string file = LogFile("Burst_");
  Logger.reset();
  ResetLoggerManagerModule();  // destroys the logger at once
  const std::string text = ReadFile(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  EXPECT_NE(text.find(" [INFO]  : 1999\r\n"), std::string::npos);
}

TEST_F(LoggerManagerTest, AfterReleaseNewLoggersStartNoThreadAndWriteNothing) {
  Logger.reset();
  ReleaseCurrentLoggerManager();
  IPtr<ILogger> later = CurrentLoggerManager();
  EXPECT_FALSE(static_cast<TLoggerManager*>(later.get())->HasWriterThread());
  later->SetRootPath(Root.Path());
  later->LogError("Gone_", "x");
  EXPECT_FALSE(std::filesystem::exists(LogFile("Gone_")));
}

TEST_F(LoggerManagerTest, RootPathRules) {
  const std::string sub = "korva-logger-test-" + std::to_string(::getpid());
  struct Case {
    std::string path, root;
  } cases[] = {
      {"", ProgramFolder()},
      {sub, CombinePath(ProgramFolder(), sub)},
      {Root.Path(), Root.Path()},
  };
  for (const Case& c : cases) {
    Logger->SetRootPath(c.path);
    EXPECT_EQ(ExcludeTrailingPathDelimiter(Logger->GetRootPath()), ExcludeTrailingPathDelimiter(c.root));
    EXPECT_EQ(Logger->GetLogPath(), CombinePath(Logger->GetRootPath(), "Logs"));
    EXPECT_TRUE(DirectoryExists(Logger->GetLogPath())) << c.path;
  }
  std::filesystem::remove_all(CombinePath(ProgramFolder(), sub));
}

TEST_F(LoggerManagerTest, PrefixWithAPathDelimiterIsRejected) {
  EXPECT_THROW(Logger->LogInfo("a/b_", "x"), Exception);
}

// A logger on a clock the test moves.
class LoggerOnAClockTest : public LoggerManagerTest {
 protected:
  void SetUp() override {
    LoggerManagerTest::SetUp();
    Own = new TLoggerManager(Clock);
    OwnRef = Own;
    Own->SetRootPath(Root.Path());
  }
  void TearDown() override {
    OwnRef.reset();
    LoggerManagerTest::TearDown();
  }

  TManualClock Clock;
  TLoggerManager* Own = nullptr;
  IPtr<ILogger> OwnRef;
};

// A flood under one prefix writes at most the prefix's budget a minute; its other lines
// are dropped and counted in one line of its file once the minute is over, before the
// next line of any prefix. A calm prefix keeps every line meanwhile.
TEST_F(LoggerOnAClockTest, AFloodOfOnePrefixStaysWithinItsBudgetAndIsCountedOnceTheMinuteIsOver) {
  const std::string text(100, 'x');
  const size_t lineBytes = 9 + 1 + std::string("[INFO]  : ").size() + text.size() + 2;  // time, tag, CR LF
  // Lines of no peer: their quarter of the budget and the shared half.
  const size_t fits = (LogBudgetBytesPerMinute - LogBudgetBytesPerMinute / 4) / lineBytes;
  constexpr size_t kBeyond = 1000;
  for (size_t i = 0; i < fits + kBeyond; ++i) Own->LogInfo("Flood_", text);
  Own->LogInfo("Calm_", "still here");
  ASSERT_TRUE(Own->Flush(10000));
  EXPECT_EQ(std::filesystem::file_size(LogFile("Flood_")), fits * lineBytes);
  EXPECT_NE(ReadFile(LogFile("Calm_")).find("still here"), std::string::npos);

  Clock.Advance(std::chrono::milliseconds(LogBudgetWindowMs));
  Own->LogInfo("Calm_", "a minute later");
  ASSERT_TRUE(Own->Flush(10000));
  const std::string flood = ReadFile(LogFile("Flood_"));
  const std::string count = "[ERROR] : Log budget spent: " + std::to_string(kBeyond) + " line(s) (" +
                            std::to_string(kBeyond * lineBytes) + " bytes) of this log dropped from ";
  EXPECT_NE(flood.find(count, fits * lineBytes), std::string::npos) << flood.substr(fits * lineBytes);
}

// Lines that cannot be written (here the Logs folder has become a file) are told on
// standard error with the file and the reason, then at most once a minute while the
// failures go on, and once more when a line is written again.
TEST_F(LoggerOnAClockTest, LinesThatCannotBeWrittenAreToldOnStandardErrorAndSoIsTheirRecovery) {
  const std::string logs = Own->GetLogPath();
  std::filesystem::remove_all(logs);
  WriteFile(logs, "not a folder");
  const auto told = [&](const std::function<void()>& Log) {
    ::testing::internal::CaptureStderr();
    Log();
    EXPECT_TRUE(Own->Flush(10000));
    return ::testing::internal::GetCapturedStderr();
  };

  std::string err = told([&] { for (int i = 0; i < 3; ++i) Own->LogInfo("Lost_", "x"); });
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot write the log file " + LogFile("Lost_") + ": Not a directory"), std::string::npos) << err;
  Clock.Advance(std::chrono::milliseconds(LogFailureReportMs - 1));
  EXPECT_EQ(told([&] { Own->LogInfo("Lost_", "x"); }), "");
  Clock.Advance(1ms);
  err = told([&] { Own->LogInfo("Lost_", "x"); });
  EXPECT_NE(err.find("4 more log line(s) lost: cannot write the log file"), std::string::npos) << err;

  // Written again: told once lines have been written for LogRecoveryMs, and a minute
  // after the last word at the soonest.
  std::filesystem::remove(logs);
  std::filesystem::create_directory(logs);
  EXPECT_EQ(told([&] { Own->LogInfo("Back_", "y"); }), "");
  EXPECT_NE(ReadFile(LogFile("Back_")).find("y"), std::string::npos);
  Clock.Advance(std::chrono::milliseconds(LogRecoveryMs));
  EXPECT_EQ(told([&] { Own->LogInfo("Back_", "y"); }), "");
  Clock.Advance(std::chrono::milliseconds(LogFailureReportMs - LogRecoveryMs));
  err = told([&] { Own->LogInfo("Back_", "y"); });
  EXPECT_NE(err.find("log files are written again; 5 log line(s) were lost since "), std::string::npos) << err;
}

// A nearly full disk takes a short line now and then: lines that fail and lines that are
// written in turn for a minute are told in one line, and their end once lines have been
// written without a failure for LogRecoveryMs. (A log file that is a folder fails here.)
TEST_F(LoggerOnAClockTest, FailuresBetweenWrittenLinesAreToldOnceAMinuteNotAtEachTurn) {
  std::filesystem::create_directories(LogFile("Flap_"));
  ::testing::internal::CaptureStderr();
  constexpr int kTurns = 120;  // a minute, a turn each half second
  for (int i = 0; i < kTurns; ++i) {
    Own->LogInfo("Flap_", "x");
    Own->LogInfo("Fine_", "y");
    ASSERT_TRUE(Own->Flush(10000));
    Clock.Advance(500ms);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot write the log file " + LogFile("Flap_") + ": Is a directory"), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  for (uint32_t ms = 0; ms <= LogRecoveryMs; ms += 500) {
    Own->LogInfo("Fine_", "y");
    ASSERT_TRUE(Own->Flush(10000));
    Clock.Advance(500ms);
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("log files are written again; " + std::to_string(kTurns) + " log line(s) were lost since "),
            std::string::npos)
      << err;
}

// The Logs folder removed while the program runs, with a file of it open or not: the next
// line makes it again, and standard error says so.
TEST(LoggerThreadTest, ALogsFolderRemovedIsMadeAgainByTheNextLine) {
  TempFolder root;
  const std::string logs = CombinePath(root.Path(), "Logs");
  const std::string file = CombinePath(logs, "A_.log");
  std::filesystem::create_directories(logs);
  TManualClock clock;
  TLoggerManager::TLoggerThread writer(clock);
  const auto write = [&](const std::string& Text) {
    auto line = std::make_unique<TLoggerManager::TLogLine>(file, Text, 1);
    writer.ProcessElement(line);
  };
  ::testing::internal::CaptureStderr();
  write("before");
  std::filesystem::remove_all(logs);  // the file stays open in the writer
  write("open");
  EXPECT_EQ(ReadFile(file), "open\r\n");
  writer.QueueEmptied();
  std::filesystem::remove_all(logs);
  write("closed");
  EXPECT_EQ(ReadFile(file), "closed\r\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("the log folder " + logs + " was missing and has been made again"), std::string::npos) << err;
}

}  // namespace
}  // namespace korva
