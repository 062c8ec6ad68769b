/*
 * Exercises the task scheduler: parsing run intervals and action parameter lists, loading tasks
 * from an XML configuration, adjusting first runs, running due tasks against a target object's
 * published methods, and stopping. The fixture writes the configuration into a temporary folder
 * and builds a scheduler on a manual clock. Most tests drive it by hand with TimerTick followed by
 * WaitForRunningTasks, so a tick's jobs have finished before any assertion; the last test
 * activates it so its own timer waits on the clock. Results are read from the scheduler's
 * accessors, from the target's recorded calls and from the log files under the scheduler's prefix.
 */
#include "server/TaskScheduler.h"


#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "common/LoggerManager.h"
#include "common/MethodRegistry.h"
#include "common/ThreadPool.h"
#include "common/XMLINIGroup.h"
#include "common/platform/Paths.h"
#include "server/ArchiveLog.h"
#include "support/LogFiles.h"
#include "support/MallocTrims.h"
#include "support/ManualClock.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;
using test::WriteFile;

// The target object of the tests' tasks.
class TTestTarget : public TObject {
 public:
  // Records each HistoryLength it receives under the lock, because jobs run on pool threads while
  // the test reads Calls.
  void Count(int HistoryLength) {
    std::lock_guard lock(Lock);
    Calls.push_back(HistoryLength);
  }
  void Block(int) {
    // Counted before the wait, so a test can see that the job has entered Block while it is still
    // held.
    ++Started;
    std::unique_lock lock(Lock);
    // The predicate returns at once if Release came first and guards against spurious wake-ups.
    Released.wait(lock, [this] { return Open; });
  }
  void Run(int) {
    // Does nothing while Work is empty; a test sets Work to run its own code inside a scheduled
    // job.
    if (Work) Work();
  }
  void Mixed(bool Flag, char Letter, std::string Text, int64_t Big) {
    std::lock_guard lock(Lock);
    // Joins all four converted arguments into one string, so a single check shows how each
    // parameter type was read, e.g. "Letter=xyz" arrives as 'x'.
    Seen = std::string(Flag ? "true" : "false") + "|" + Letter + "|" + Text + "|" + std::to_string(Big);
  }
  void Release() {
    {
      std::lock_guard lock(Lock);
      // Open is set under the lock before the notify, so a waiter between its check and its wait
      // cannot miss the release.
      Open = true;
    }
    Released.notify_all();
  }

  std::mutex Lock;
  std::condition_variable Released;
  bool Open = false;
  std::vector<int> Calls;  // guarded by Lock
  // Locked for the active-scheduler test, where a job may append while the test counts.
  size_t CallCount() {
    std::lock_guard lock(Lock);
    return Calls.size();
  }
  std::string Seen;
  std::atomic<int> Started{0};
  std::function<void()> Work;  // what Run does
};

// Runs during static initialization, so the methods are registered before any test loads tasks;
// the name lists give the ActionParams keys matched to each argument in order.
const bool kPublished = [] {
  TMethodRegistry::Default().Register(typeid(TTestTarget),
                                      {Publish("Count", {"HistoryLength"}, &TTestTarget::Count),
                                       Publish("Block", {"Seconds"}, &TTestTarget::Block),
                                       Publish("Run", {"HistoryLength"}, &TTestTarget::Run),
                                       Publish("Mixed", {"Flag", "Letter", "Text", "Big"}, &TTestTarget::Mixed)});
  return true;
}();

TEST(ParseRunIntervalTest, Table) {
  const struct {
    const char* Text;
    int32_t Milliseconds;
  } cases[] = {
      {"", 0},          {"90", 5400000},      {"500ms", 500},        {"2 sec", 2000},      {"2s", 2000},
      {"1.5 h", 5400000}, {"1.5 hour", 5400000}, {"3 HR", 10800000}, {"5 MIN", 300000}, {"5m", 300000},
      {"10 days", 600000}, {"0", 0},           {"0.5 ms", 0},         {"596 h", 2145600000}, {"2147483647ms", 2147483647},
  };
  // "90" has no unit and is read as minutes (5,400,000 ms); "10 days" also falls back to minutes
  // (600,000 ms); "0.5 ms" truncates to 0; "596 h" is 2,145,600,000 ms, which still fits in 32
  // bits.
  for (const auto& c : cases) EXPECT_EQ(ParseRunInterval(c.Text), c.Milliseconds) << c.Text;
  // No number, or more milliseconds than a 32-bit period holds.
  EXPECT_EQ(ParseRunInterval("1e400"), 60000);  // "e400" is an unknown unit: minutes
  // Four hundred nines overflow any number type, so parsing throws rather than falling back.
  EXPECT_THROW(ParseRunInterval(std::string(400, '9')), Exception);
  // A leading space, a unit without a number, extra dots and negatives throw; "597 h" is
  // 2,149,200,000 ms, past 2,147,483,647.
  for (const char* text : {" 5", "m", "ms", "1.2.3", ".", "-5", "597 h", "2147483648ms", "99999999999"})
    EXPECT_THROW(ParseRunInterval(text), Exception) << text;
}

TEST(SplitActionParamsTest, SplitsAtSemicolonsOutsideQuotes) {
  EXPECT_EQ(SplitActionParams("HistoryLength=7"), (std::vector<std::string>{"HistoryLength=7"}));
  // Leading whitespace, the CR LF and the empty piece between ";;" are dropped, while the trailing
  // space of "b=2 " stays; semicolons inside single or double quotes do not split, and the quotes
  // are kept.
  EXPECT_EQ(SplitActionParams("  a=1;; b=2 ;\r\nc='x;y';d=\"p;q\""),
            (std::vector<std::string>{"a=1", "b=2 ", "c='x;y'", "d=\"p;q\""}));
  // A string of only separators and spaces yields no parameters at all.
  EXPECT_TRUE(SplitActionParams(" ; ").empty());
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  // Points logging at the temporary folder, where Logged later looks for the scheduler's lines.
  void SetUp() override { CurrentLoggerManager()->SetRootPath(Root.Path()); }
  // Ends the scheduler, and with it any job, while the target and clock its jobs use still exist.
  void TearDown() override { Scheduler.reset(); }

  // A scheduler on the test clock, its tasks loaded from the "ScheduledTasks" text.
  int Load(const std::string& TaskList, const std::string& TaskParams) {
    WriteFile(Root / "Config/tasks.xml",
              "<Configurations><Configuration Type=\"ScheduledTasks\">"
              "<Section Name=\"TaskList\">" + TaskList + "</Section>"
              "<Section Name=\"TaskParams\">" + TaskParams + "</Section>"
              "</Configuration></Configurations>");
    // The target receives the calls, the prefix names the log files Logged reads, and the manual
    // clock supplies every time the scheduler sees.
    Scheduler = IPtr<TTaskScheduler>(new TTaskScheduler(&Target, "Korva.TaskScheduler_", Clock));
    // Returns how many tasks were added; skipped ones are only logged.
    return Scheduler->LoadTasksFromFile(Root / "Config/tasks.xml", "ScheduledTasks");
  }
  static std::string Task(const std::string& Name, const std::string& Group) {
    return "<Parameter Name=\"" + Name + "\" Value=\"" + Group + "\"/>";
  }
  static std::string Group(const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Params) {
    std::string text = "<ParamGroup Name=\"" + Name + "\">";
    for (const auto& [key, value] : Params) text += "<Parameter Name=\"" + key + "\" Value=\"" + value + "\"/>";
    return text + "</ParamGroup>";
  }
  bool Logged(const std::string& Text) { return test::WaitForLogText(Root.Path(), "Korva.TaskScheduler_", Text); }
  std::string FirstRun(int Index) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", Scheduler->GetFirstRun(Index)); }
  void Tick() {
    // TimerTick alone starts due jobs without waiting; WaitForRunningTasks makes their effects
    // visible to the next assertion.
    Scheduler->TimerTick();
    Scheduler->WaitForRunningTasks();
  }

  const TDateTime Day = EncodeDate(2026, 12, 12);
  TManualClock Clock{1000, Day + EncodeTime(10, 0, 0, 0)};
  TempFolder Root;
  TTestTarget Target;
  IPtr<TTaskScheduler> Scheduler;
};

TEST_F(TaskSchedulerTest, LoadsGoodTasksAndSkipsBadOnesWithTheirReason) {
  const auto method = [](std::vector<std::pair<std::string, std::string>> extra) {
    // Puts the common Count action first, so each group below differs only in its extras.
    extra.insert(extra.begin(), {{"ActionType", "atMethod"}, {"ActionName", "Count"}, {"ActionParams", "HistoryLength=7"}});
    return extra;
  };
  // Eleven task lines: Twice appears twice, Orphan names a missing group, and Blank, Huge, Script,
  // NoType and Odd carry faulty settings.
  const int added = Load(Task("Daily", "daily") + Task("Hourly", "hourly") + Task("Script", "script") +
                             Task("NoType", "notype") + Task("Orphan", "missing") + Task("Blank", "blank") +
                             Task("Huge", "huge") + Task("Odd", "odd") + Task("Twice", "hourly") +
                             Task("Twice", "daily") + Task("Plain", "plain"),
                         Group("daily", method({{"RunInterval", "24 h"}, {"FirstRun", "02:00:00"}})) +
                             Group("hourly", method({{"RunInterval", "1 h"}, {"FirstRun", "02:00"}})) +
                             Group("script", {{"ActionType", "atScript"}}) + Group("notype", {{"ActionName", "Count"}}) +
                             Group("blank", method({{"RunInterval", " 5"}})) + Group("huge", method({{"RunInterval", "600 h"}})) +
                             Group("odd", {{"ActionType", "atFoo"}}) + Group("plain", method({})));
  EXPECT_EQ(added, 5);  // Daily, Hourly, Twice (twice) and Plain
  EXPECT_EQ(Scheduler->GetTaskCount(), 5);
  // Index 3 is the second Twice line, even though that line points at the daily group.
  EXPECT_EQ(Scheduler->GetTaskEntry(3)->GetTaskName(), "Twice");
  EXPECT_EQ(FirstRun(3), "2026-12-12 02:00:00");  // the group of its first line, both times
  EXPECT_EQ(FirstRun(2), FirstRun(3));
  // Out-of-range indexes give a null entry and a zero first run rather than throwing.
  EXPECT_FALSE(Scheduler->GetTaskEntry(-1));
  EXPECT_FALSE(Scheduler->GetTaskEntry(5));
  EXPECT_EQ(Scheduler->GetFirstRun(5), 0);

  EXPECT_TRUE(Logged("Initializing the task scheduler."));
  EXPECT_TRUE(Logged("Task scheduler created.."));
  EXPECT_TRUE(Logged("TaskList section loaded. Found 11 tasks"));
  const std::string tail = ". Will skip adding the task to the task list";
  EXPECT_TRUE(Logged("Error adding task named  Script. Reasoon : Not Implemented yet..." + tail));
  EXPECT_TRUE(Logged("Error adding task named  NoType. Reasoon : Unknown action type." + tail));
  EXPECT_TRUE(Logged("Error adding task named  Orphan. Reasoon : Task configuration not found for task Orphan. "
                     "Will skip adding the task" + tail));
  // Blank's " 5" and Huge's "600 h" (past the 596 h bound) fail in interval parsing; only the
  // start of their reason is checked.
  EXPECT_TRUE(Logged("Error adding task named  Blank. Reasoon : "));
  EXPECT_TRUE(Logged("Error adding task named  Huge. Reasoon : "));
  EXPECT_TRUE(Logged("Error adding task named  Odd. Reasoon : Unknown action type : atFoo." + tail))
      << test::ReadLogFiles(Root.Path(), "Korva.TaskScheduler_");

  // Activation at 10:00:05: a past first run moves forward by whole periods; a task
  // without one (loaded at 10:00) runs one period after loading.
  Clock.SetNow(Day + EncodeTime(10, 0, 5, 0));
  // Activation is what adjusts first runs; deactivating right away keeps the timer from ticking
  // during the checks.
  Scheduler->SetActive(true);
  EXPECT_TRUE(Scheduler->GetActive());
  Scheduler->SetActive(false);
  // Daily's 02:00 today is already past at 10:00:05, so one 24 h period moves it to 02:00
  // tomorrow.
  EXPECT_EQ(FirstRun(0), "2026-12-13 02:00:00");
  // Hourly's 02:00 moves forward hour by hour to the first time after 10:00:05, which is 11:00.
  EXPECT_EQ(FirstRun(1), "2026-12-12 11:00:00");
  EXPECT_EQ(FirstRun(3), "2026-12-12 11:00:00");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Scheduler->GetFirstRun(4)), "2026-12-12 10:01:24.400");
  EXPECT_TRUE(Logged("  * First run time adjusted  at 2026-12-13 02:00:00 for task Daily"));
  EXPECT_TRUE(Logged("Finished adjusting first run for loaded tasks..."));
}

TEST_F(TaskSchedulerTest, DueTasksRunWithTheirArguments) {
  Load(Task("Backup", "g") + Task("Soon", "soon"),
       Group("g", {{"ActionType", "atMethod"}, {"ActionName", "count"}, {"ActionParams", "historylength=7"},
                   {"RunInterval", "1 h"}, {"FirstRun", "09:00:00"}}) +
           Group("soon", {{"ActionType", "atMethod"}, {"ActionName", "Count"}, {"ActionParams", "x=1; HistoryLength=3"},
                          {"RunInterval", "1 h"}, {"FirstRun", "09:30:00"}, {"RunAtFirstChance", "TRUE"}}));
  // Backup moves from 09:00 to 10:00 and Soon from 09:30 to 10:30, one hour each.
  Scheduler->AdjustFirstRun();  // 10:00 and 10:30
  // At exactly 10:00:00 Backup is not yet run; Soon runs only because RunAtFirstChance is set. Its
  // "x=1" matches no parameter and is ignored.
  Tick();
  EXPECT_EQ(Target.Calls, std::vector<int>{3});  // only the one that runs at the first chance
  // A first-chance run leaves the scheduled first run where it was.
  EXPECT_EQ(FirstRun(1), "2026-12-12 10:30:00");

  Clock.SetNow(Day + EncodeTime(10, 0, 1, 0));
  Tick();
  // The lowercase "count" and "historylength" still reached Count with 7, so names match
  // regardless of case.
  EXPECT_EQ(Target.Calls, (std::vector<int>{3, 7}));
  Tick();  // its next run is at 11:00 now
  EXPECT_EQ(Target.Calls.size(), 2u);
  const IPtr<ITaskEntry> entry = Scheduler->GetTaskEntry(0);
  EXPECT_TRUE(entry->LastRunSucceeded());
  EXPECT_FALSE(entry->IsRunning());
  // The last run time is taken from the scheduler's clock.
  EXPECT_EQ(entry->GetLastRun(), Clock.Now());
  EXPECT_TRUE(Logged("Running task Backup"));
  EXPECT_TRUE(Logged("Execution of task Backup has finished. "));

  // Three hours later the task catches up one period per tick.
  Clock.SetNow(Day + EncodeTime(13, 0, 2, 0));
  Tick();
  Tick();
  Tick();
  Tick();
  // Each of the next three ticks runs once for one missed period (11:00, 12:00, 13:00); the fourth
  // finds the next run at 14:00, leaving four runs of 7 in all.
  EXPECT_EQ(std::count(Target.Calls.begin(), Target.Calls.end(), 7), 4);
  // Drops finished jobs from the running list.
  Scheduler->CleanRunningTasks();
  EXPECT_EQ(Scheduler->RunningJobCount(), 0u);
}

TEST_F(TaskSchedulerTest, FailingRunsAreLoggedAndStayScheduled) {
  Load(Task("NoMethod", "nomethod") + Task("NoHistory", "nohistory") + Task("Kinds", "kinds"),
       Group("nomethod", {{"ActionType", "atMethod"}, {"ActionName", "Vanish"}, {"RunAtFirstChance", "1"}}) +
           Group("nohistory", {{"ActionType", "atMethod"}, {"ActionName", "Count"}, {"RunAtFirstChance", "1"}}) +
           Group("kinds", {{"ActionType", "atMethod"}, {"ActionName", "Mixed"}, {"RunAtFirstChance", "1"},
                           {"ActionParams", "Flag=true;Letter=xyz;Text='a;b';Big=42"}}));
  Tick();
  EXPECT_FALSE(Scheduler->GetTaskEntry(0)->LastRunSucceeded());
  EXPECT_FALSE(Scheduler->GetTaskEntry(1)->LastRunSucceeded());
  EXPECT_TRUE(Scheduler->GetTaskEntry(2)->LastRunSucceeded());
  // The letter keeps only its first character, the quoted text keeps its quotes, and "true"
  // becomes the boolean.
  EXPECT_EQ(Target.Seen, "true|x|'a;b'|42");
  EXPECT_TRUE(Logged("Error running task NoMethod. Reason : The target object (TTestTargetdoes not have a method named Vanish"));
  // Without ActionParams, HistoryLength gets an empty string, which does not convert to an
  // integer.
  EXPECT_TRUE(Logged("Error running task NoHistory. Reason : '' is not a valid integer value"));
  const std::string log = test::ReadLogFiles(Root.Path(), "Korva.TaskScheduler_");
  // The finished line comes before the error line for the same run.
  EXPECT_LT(log.find("Execution of task NoMethod has finished. "), log.find("Error running task NoMethod"));
  // Failed runs leave their tasks in the list.
  EXPECT_EQ(Scheduler->GetTaskCount(), 3);
}

TEST_F(TaskSchedulerTest, LongTaskNeverRunsTwiceAtOnce) {
  Load(Task("Slow", "slow"), Group("slow", {{"ActionType", "atMethod"}, {"ActionName", "Block"}, {"ActionParams", "Seconds=1"},
                                            {"RunInterval", "1 s"}, {"RunAtFirstChance", "1"}}));
  // Only TimerTick here: waiting would block, since Block does not return until released.
  Scheduler->TimerTick();
  ASSERT_TRUE(test::WaitFor([&] { return Target.Started == 1; }));
  const IPtr<ITaskEntry> entry = Scheduler->GetTaskEntry(0);
  // Each 1.5 s step passes the 1 s interval, yet the task is not started again while its first job
  // is still running.
  for (int second = 1; second <= 5; ++second) {
    Clock.Advance(1500ms);
    Scheduler->TimerTick();
  }
  // RunTask itself refuses a second run while the first goes on.
  std::shared_ptr<TPoolJob> job;
  entry->RunTask(job);
  // RunTask hands back no job while the entry is already running.
  EXPECT_FALSE(job);
  EXPECT_TRUE(entry->IsRunning());
  EXPECT_EQ(Target.Started, 1);
  EXPECT_EQ(Scheduler->RunningJobCount(), 1u);

  Target.Release();
  Scheduler->WaitForRunningTasks();
  Clock.Advance(1500ms);
  // Once the first job has ended, the next due tick starts the task again.
  Tick();
  EXPECT_EQ(Target.Started, 2);
}

// The memory a backup freed goes back to the system after the tick that finds it ended,
// never at a lowered priority: there, losing the processor while it holds one of the C
// library's arenas would keep the order road's allocations waiting.
TEST_F(TaskSchedulerTest, TheMemoryABackupFreedGoesBackAfterTheTickNotAtALoweredPriority) {
  // Clock.Now() - 1 is one day earlier in TDateTime units, so the log carries yesterday's date and
  // is due for backup.
  const std::string log = Root / ("Logs/OrdersAdapter_" + FormatDateTime("yymmdd", Clock.Now() - 1) + ".log");
  WriteFile(log, std::string(1 << 20, 'x'));
  const IPtr<TArchiveLog> archiver(new TArchiveLog(Root / "Logs", Clock));
  Target.Work = [&] { archiver->BackupLogFiles(1); };
  Load(Task("LogBackup", "g"), Group("g", {{"ActionType", "atMethod"}, {"ActionName", "Run"},
                                           {"ActionParams", "HistoryLength=1"}, {"RunAtFirstChance", "1"}}));
  // Both trim counters are sampled before the run, so only the trims this test causes are
  // compared.
  const int lowered = test::MallocTrimsAtLoweredPriority(), all = test::MallocTrims();
  Tick();
  ASSERT_FALSE(FileExists(log));  // archived
  Scheduler->TimerTick();         // the tick that finds the job ended
  EXPECT_TRUE(test::WaitFor([&] { return test::MallocTrims() - all > 0; })) << "the memory goes back";
  EXPECT_EQ(test::MallocTrimsAtLoweredPriority() - lowered, 0);
}

// The scheduler's end waits for a running job no longer than its bound; a job that does
// not give up is left to end on its own.
TEST_F(TaskSchedulerTest, TheEndWaitsForARunningJobOnlyUpToItsBound) {
  // No RunInterval, so the task runs only at the first chance.
  Load(Task("Stuck", "s"), Group("s", {{"ActionType", "atMethod"}, {"ActionName", "Block"}, {"ActionParams", "Seconds=1"},
                                       {"RunAtFirstChance", "1"}}));
  Scheduler->TimerTick();
  ASSERT_TRUE(test::WaitFor([&] { return Target.Started == 1; }));
  const IPtr<ITaskEntry> entry = Scheduler->GetTaskEntry(0);
  // Destroying the scheduler waits at most TaskSchedulerStopWaitMs for the blocked job, then
  // returns with it still running.
  Scheduler.reset();
  EXPECT_TRUE(Logged("Scheduled tasks still running after " + std::to_string(TaskSchedulerStopWaitMs) +
                     " ms are left to end on their own"));
  // The entry is kept alive by this reference after the scheduler has gone.
  EXPECT_TRUE(entry->IsRunning());
  Target.Release();
  EXPECT_TRUE(test::WaitFor([&] { return !entry->IsRunning(); }));
}

// Active, the scheduler's timer ticks on its clock: each move of a second and more is a
// tick, which starts the tasks due by the clock's wall time.
TEST_F(TaskSchedulerTest, AnActiveSchedulerTicksAsItsClockMoves) {
  Load(Task("Hourly", "h"), Group("h", {{"ActionType", "atMethod"}, {"ActionName", "Count"}, {"ActionParams", "HistoryLength=5"},
                                        {"RunInterval", "1 h"}, {"RunAtFirstChance", "1"}}));
  const auto tick = [&] {  // one move that makes a tick due; returns once the tick is done
    // A single move of one millisecond more than the tick period makes exactly one tick due; the
    // assertion fails if the move is not taken up.
    ASSERT_TRUE(test::AdvanceOnePass(Clock, std::chrono::milliseconds(TaskSchedulerTickMs + 1)));
    Scheduler->WaitForRunningTasks();
  };
  Scheduler->SetActive(true);
  // One waiter on the clock means the timer thread is asleep until its first tick.
  ASSERT_TRUE(test::WaitFor([&] { return Clock.Waiters() == 1; }));  // asleep until its first tick
  EXPECT_EQ(Target.CallCount(), 0u);
  tick();
  EXPECT_EQ(Target.CallCount(), 1u);  // at the first chance
  tick();
  EXPECT_EQ(Target.CallCount(), 1u);  // due again in an hour
  // 1.0 / 24 of a day is one hour, the task's interval, so the next tick finds it due.
  Clock.SetNow(Clock.Now() + 1.0 / 24);
  tick();
  EXPECT_EQ(Target.CallCount(), 2u);
  Scheduler->SetActive(false);
}

}  // namespace
}  // namespace korva
