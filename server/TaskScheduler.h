// TTaskScheduler: runs named tasks of the server at configured times and intervals.
//
// A task calls a published method (common/MethodRegistry.h) of the scheduler's target
// object, found by name when it runs, with arguments converted from the task's
// "name=value;..." text. The task list comes from one configuration of a settings file
// (sections "TaskList" and "TaskParams", see docs/operations.md). While active, a timer
// thread ticks about once a second and starts each due task as a job on the global thread
// pool, so a slow task never holds up the clock or the other tasks, and a task that is
// still running when it is due again skips that period (it never runs twice at once).
//
// Time: every "now" (the local wall time) and the timer's ticks come from the clock given
// at construction (common/platform/Clock.h; the system clock by default). Tests give a
// manual clock: they set its wall time and either call AdjustFirstRun and TimerTick
// themselves or activate the timer and advance the clock.
//
// Ownership: reference counted; the housekeeping controller owns the server's scheduler.
// The target object is not owned. Destruction waits for running jobs, at most
// TaskSchedulerStopWaitMs (less when the program is ending, ProgramEndMsLeft), and leaves
// behind a job still running then (logged): a target must ask its jobs to stop before the
// scheduler goes (the housekeeping controller does), and a job must touch only what it
// holds a reference to once it was asked to stop.
// Threads: construction, LoadTasks and SetActive on the main thread; ticks on the timer
// thread; task runs on pool threads (at the lowest disk priority). The tick after a job
// ended asks for the memory it freed to go back to the system (ReturnFreeMemory).
// Locks: FTaskListSync guards FTaskList (ticks and the first-run adjustment take it for
// writing, as they write entries back); FTaskRunnerSync guards FRunningTasks and is taken
// after FTaskListSync, never before. No lock is held while waiting for a job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/TimerThread.h"
#include "common/interfaces/ILogger.h"
#include "common/interfaces/ITaskScheduler.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

enum class TActionType { atUnknown = 0, atMethod = 1, atScript = 2 };

// The clock's period, ms.
constexpr uint32_t TaskSchedulerTickMs = 1000;
// The period of a task configured without one (or with one below a millisecond), ms.
constexpr int32_t DefaultRunInterval = 84400;
// How long the scheduler's end waits for its running jobs, ms.
constexpr uint32_t TaskSchedulerStopWaitMs = 3000;

// A period text: a number of digits and '.', then an optional unit ("ms"; "s", "sec";
// "m", "min"; "h", "hr", "hour"; anything else or nothing counts as minutes). Empty
// gives 0. Throws Exception for a text without a number, and for a period that does not
// fit a 32-bit signed count of milliseconds (about 24.8 days).
int32_t ParseRunInterval(const std::string& Text);

// "name=value" lines of an action's parameter text: split at ';' and line breaks, blanks
// at the start of each piece dropped, empty pieces dropped; a ';' inside single or double
// quotes stays in its piece, with the quotes.
std::vector<std::string> SplitActionParams(const std::string& Text);

class TTaskEntry : public TInterfacedObject<Answers<ITaskEntry>, ITaskEntry> {
 public:
  // LogName: the prefix of the owning scheduler ("TaskScheduler_" when empty).
  TTaskEntry(const std::string& LogName, const std::string& ATaskName, const std::string& ActionName,
             const std::string& ActionParams, IClock& Clock);

  void RunTask(std::shared_ptr<TPoolJob>& Job) override;
  bool IsRunning() override;
  bool LastRunSucceeded() override;
  TDateTime GetLastRun() override;
  std::string GetTaskName() override;

  // Runs the action once; true when it succeeded. Called on a pool thread.
  virtual bool Execute() = 0;

  uint32_t LastRunTick() const { return FLastRunTick; }

 protected:
  // The body of one job.
  void Run();

  static constexpr int tsRunning = 2;
  static constexpr int tsSucceeded = 4;

  std::string FLogName;
  std::string FTaskName;
  std::atomic<TDateTime> FLastRun{0};
  std::atomic<uint32_t> FLastRunTick{0};
  std::string FTaskActionName;
  std::vector<std::string> FActionParams;
  std::atomic<int> FTaskStatus{0};
  IClock& FClock;
  IPtr<ILogger> FLogger;
};

// A task that calls the published method FTaskActionName of the target object.
class TMethodTaskEntry final : public TTaskEntry {
 public:
  TMethodTaskEntry(const std::string& LogName, TObject* ATargetObject, const std::string& ATaskName,
                   const std::string& ActionName, const std::string& ActionParams, IClock& Clock);
  bool Execute() override;

 private:
  TObject* FTargetObject;  // not owned
};

class TTaskScheduler final : public TInterfacedObject<Answers<ITaskScheduler>, ITaskScheduler> {
 public:
  // ALogName "" means "TaskScheduler_". The timer is created disabled.
  TTaskScheduler(TObject* ATargetObject, const std::string& ALogName, IClock& Clock = SystemClock());
  ~TTaskScheduler() override;

  IPtr<ITaskEntry> GetTaskEntry(int Index) override;
  TDateTime GetFirstRun(int Index) override;
  int LoadTasks(TXmlINIFile& Config) override;
  int LoadTasksFromFile(const std::string& FileName, const std::string& ConfigName) override;
  void RunTaskEntry(const IPtr<ITaskEntry>& Task) override;
  void WaitForRunningTasks() override;
  // Waits at most Ms; false when some job is still running then.
  bool WaitForRunningTasks(uint32_t Ms);
  void CleanRunningTasks() override;
  void ClearTasks() override;
  bool GetActive() override;
  // True: moves each first run forward past now, then starts the clock. False: stops new
  // launches; running jobs go on.
  void SetActive(bool Value) override;
  int GetTaskCount() override;

  // Appends a task. FirstRun below 0.001 (no date) means now; RunInterval 0 means
  // DefaultRunInterval; a negative RunInterval is refused (throws).
  void AddTask(const IPtr<ITaskEntry>& Task, int32_t RunInterval, TDateTime FirstRun, bool RunAtFirstChance);

  // The clock's work (the timer thread calls them; tests may call them directly).
  // AdjustFirstRun moves every first run that lies in the past forward by whole periods
  // until it is not; TimerTick starts the due tasks that are not running.
  void AdjustFirstRun();
  void TimerTick();

  const std::string& LogName() const { return FLogName; }
  size_t RunningJobCount();

 private:
  struct TTaskListEntry {
    IPtr<ITaskEntry> TaskEntry;
    TDateTime FirstRun = 0;     // local time
    TDateTime NextRunTime = 0;  // local time
    int32_t RunInterval = DefaultRunInterval;  // ms, > 0
    bool RunAtFirstChance = false;
  };

  void LoadTask(const std::string& TaskName, const std::string& Group, TXmlINIFile& Config);
  TDateTime NowTime() const { return FClock.Now(); }
  // Forgets the jobs that ended; returns how many.
  size_t RemoveEndedJobs();

  std::string FLogName;
  IClock& FClock;
  IPtr<ILogger> FLogger;
  TObject* FTargetObject;  // not owned
  TSharedMutex FTaskListSync ACQUIRED_BEFORE(FTaskRunnerSync);
  std::vector<TTaskListEntry> FTaskList GUARDED_BY(FTaskListSync);
  TSharedMutex FTaskRunnerSync;
  std::vector<std::shared_ptr<TPoolJob>> FRunningTasks GUARDED_BY(FTaskRunnerSync);
  std::unique_ptr<TTimerThread> FTimerThread;  // last: its ticks use the fields above
};

}  // namespace korva
