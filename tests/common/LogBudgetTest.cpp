#include "common/LogBudget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korva {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBudget = 1000;

std::vector<TLogBudget::TCountLine> Admit(TLogBudget& Budget, const std::string& File, size_t Bytes, int Lines,
                                          int& Admitted) {
  std::vector<TLogBudget::TCountLine> due;
  Admitted = 0;
  for (int i = 0; i < Lines; ++i) Admitted += Budget.Admit(File, Bytes, due);
  return due;
}

// A file takes its budget a minute; lines beyond are refused and counted, and the count
// comes back as one line before the first line let through after the minute, whichever
// file that line is for. Other files keep their own budgets throughout.
TEST(LogBudgetTest, LinesBeyondAFilesBudgetAreCountedInOneLineOnceItsMinuteIsOver) {
  TManualClock clock;
  TLogBudget budget(clock, kBudget);
  int admitted = 0;
  EXPECT_TRUE(Admit(budget, "A", 100, 25, admitted).empty());
  EXPECT_EQ(admitted, 10);
  EXPECT_TRUE(Admit(budget, "B", 100, 10, admitted).empty());
  EXPECT_EQ(admitted, 10) << "another file's flood took this file's budget";

  clock.Advance(59999ms);
  EXPECT_TRUE(Admit(budget, "A", 100, 1, admitted).empty()) << "counted before its minute was over";
  EXPECT_EQ(admitted, 0);

  clock.Advance(1ms);
  const auto due = Admit(budget, "B", 100, 1, admitted);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].File, "A");
  EXPECT_EQ(due[0].Text.rfind("Log budget spent: 16 line(s) (1600 bytes) of this log dropped from ", 0), 0u)
      << due[0].Text;
  EXPECT_NE(due[0].Text.find("LogBudgetBytesPerMinute"), std::string::npos);
  EXPECT_TRUE(Admit(budget, "A", 100, 10, admitted).empty());
  EXPECT_EQ(admitted, 10) << "the next minute has the whole budget";
}

// The logger's end takes the counts still open, whether their minute is over or not; a
// line larger than the whole budget never goes through.
TEST(LogBudgetTest, TheEndTakesEveryOpenCountAndAnOversizedLineNeverPasses) {
  TManualClock clock;
  TLogBudget budget(clock, kBudget);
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

}  // namespace
}  // namespace korva
