#include "common/LogBudget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korva {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBudget = 1000;

std::vector<TLogBudget::TCountLine> Admit(TLogBudget& Budget, const std::string& File, size_t Bytes, int Lines,
                                          int& Admitted, const std::string& Peer = "") {
  std::vector<TLogBudget::TCountLine> due;
  Admitted = 0;
  for (int i = 0; i < Lines; ++i) Admitted += Budget.Admit(File, Peer, Bytes, due);
  return due;
}

int Admitted(TLogBudget& Budget, const std::string& File, const std::string& Peer, int Lines, size_t Bytes = 100) {
  int admitted = 0;
  Admit(Budget, File, Bytes, Lines, admitted, Peer);
  return admitted;
}

// A file takes its budget a minute (lines of no peer: their quarter and the shared half);
// lines beyond are refused and counted, and the count comes back as one line before the
// first line let through after the minute, whichever file that line is for. Other files
// keep their own budgets throughout.
TEST(LogBudgetTest, LinesBeyondAFilesBudgetAreCountedInOneLineOnceItsMinuteIsOver) {
  TManualClock clock;
  TLogBudget budget(clock, kBudget, 100 * kBudget);
  int admitted = 0;
  EXPECT_TRUE(Admit(budget, "A", 100, 25, admitted).empty());
  EXPECT_EQ(admitted, 7);
  EXPECT_TRUE(Admit(budget, "B", 100, 7, admitted).empty());
  EXPECT_EQ(admitted, 7) << "another file's flood took this file's budget";

  clock.Advance(59999ms);
  EXPECT_TRUE(Admit(budget, "A", 100, 1, admitted).empty()) << "counted before its minute was over";
  EXPECT_EQ(admitted, 0);

  clock.Advance(1ms);
  const auto due = Admit(budget, "B", 100, 1, admitted);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].File, "A");
  EXPECT_EQ(due[0].Text.rfind("Log budget spent: 19 line(s) (1900 bytes) of this log dropped from ", 0), 0u)
      << due[0].Text;
  EXPECT_NE(due[0].Text.find("LogBudgetBytesPerMinute"), std::string::npos);
  EXPECT_TRUE(Admit(budget, "A", 100, 10, admitted).empty());
  EXPECT_EQ(admitted, 7) << "the next minute has the whole budget";
}

// The logger's end takes the counts still open, whether their minute is over or not; a
// line larger than the whole budget never goes through.
TEST(LogBudgetTest, TheEndTakesEveryOpenCountAndAnOversizedLineNeverPasses) {
  TManualClock clock;
  TLogBudget budget(clock, kBudget, 100 * kBudget);
  int admitted = 0;
  Admit(budget, "A", kBudget + 1, 2, admitted);
  EXPECT_EQ(admitted, 0);
  Admit(budget, "B", 600, 2, admitted);
  EXPECT_EQ(admitted, 1);
  const auto open = budget.TakeAll();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].File, "A");
  EXPECT_EQ(open[0].Text.rfind("Log budget spent: 2 line(s) (2002 bytes)", 0), 0u) << open[0].Text;
  EXPECT_EQ(open[1].File, "B");
  EXPECT_TRUE(budget.TakeAll().empty());
}

// A file of 25,600 bytes a minute: a quarter (64 lines of 100 bytes) for lines of no peer,
// a quarter for peers' first lines (the first 100 bytes of each), the shared half, and at
// most a quarter for one peer. One peer's flood never takes more than its quarter; beside
// the floods of three peers a newcomer's first line and the server's own quarter still
// get in. An IPv6 peer counts by its /64.
TEST(LogBudgetTest, OnePeerTakesAtMostAQuarterOfAFileAndLinesOfNoPeerKeepTheirOwn) {
  constexpr size_t kFile = 25600;
  TManualClock clock;
  TLogBudget budget(clock, kFile, 100 * kFile);
  const struct {
    std::string Peer;
    int Admitted;
  } cases[] = {
      {"10.0.0.1", 64},      // its first line, then the shared half up to its quarter
      {"10.0.0.1", 0},       // its quarter is spent
      {"10.0.0.2", 64},      // another peer has its own quarter
      {"2001:db8::1", 3},    // its first line and the last two of the shared half
      {"2001:db8::2", 0},    // the same /64
      {"2001:db8:0:1::1", 1},  // another /64: its first line from the reserve
      {"10.0.0.3", 1},       // a newcomer beside three floods: its first line
      {"", 64},              // lines of no peer: their quarter
      {"", 0},
  };
  for (const auto& test : cases) EXPECT_EQ(Admitted(budget, "F", test.Peer, 100), test.Admitted) << test.Peer;
  EXPECT_EQ(Admitted(budget, "G", "10.0.0.1", 100), 64) << "another file counts a peer on its own";

  clock.Advance(std::chrono::milliseconds(LogBudgetWindowMs));
  std::vector<TLogBudget::TCountLine> due;
  EXPECT_TRUE(budget.Admit("F", "10.0.0.1", 100, due));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].File, "F");
  const std::string& text = due[0].Text;
  EXPECT_EQ(text.rfind("Log budget spent: 703 line(s) (70300 bytes) of this log dropped from ", 0), 0u) << text;
  EXPECT_NE(text.find("lines dropped by peer: 2001:db8::/64 197, 10.0.0.1 136, 10.0.0.3 99, 2001:db8:0:1::/64 99, "
                      "10.0.0.2 36, no peer 136"),
            std::string::npos)
      << text;
}

// All the files of a logger together take at most their budget a minute: files that
// flood share three quarters of it, and each file's first 1/64 comes from the quarter
// kept for such lines, so a quiet file is still heard. The next minute has it all again.
TEST(LogBudgetTest, AllFilesTogetherTakeAtMostTheirBudgetAndAQuietFileIsStillHeard) {
  constexpr size_t kFile = 25600;
  constexpr size_t kAll = 51200;  // first lines: 800 bytes a file, 12,800 in all; shared 38,400
  TManualClock clock;
  TLogBudget budget(clock, kFile, kAll);
  const struct {
    std::string File;
    int Admitted;
  } cases[] = {
      {"A", 192},  // a file's own budget for lines of no peer: its quarter and the shared half
      {"B", 192},
      {"C", 24},   // 8 first lines, then the last 1,600 bytes shared
      {"D", 8},    // only its first lines
      {"Main", 8},
  };
  int total = 0;
  for (const auto& test : cases) {
    EXPECT_EQ(Admitted(budget, test.File, "", 300), test.Admitted) << test.File;
    total += test.Admitted;
  }
  EXPECT_LE(total * 100u, kAll);
  clock.Advance(std::chrono::milliseconds(LogBudgetWindowMs));
  EXPECT_EQ(Admitted(budget, "C", "", 300), 192) << "the next minute has the whole budget";
}

}  // namespace
}  // namespace korva
