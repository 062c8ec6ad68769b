/*
 * Loads scheduled tasks from a configuration and runs them on a timer. Each TaskList line names a
 * group in TaskParams, which gives the task's run interval, first run time, action type, action
 * name and action parameters. A timer thread calls TimerTick, which, under the task list lock,
 * starts each due task on the global thread pool and moves its next run time forward by one
 * interval. Each task entry keeps an atomic running bit so that its runs never overlap, and the
 * jobs started are kept until they end so that ClearTasks and the destructor can wait for them.
 * SetActive(true) moves past first runs forward before it enables the timer.
 */
#include "server/TaskScheduler.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/LoggerManager.h"
#include "common/MessageThread.h"
#include "common/MethodRegistry.h"
#include "common/TextUtils.h"
#include "common/ThreadPool.h"
#include "common/XMLINIGroup.h"
#include "common/XmlINIFile.h"
#include "common/platform/Memory.h"

namespace korva {

namespace {

constexpr char kDefaultLogName[] = "TaskScheduler_";
constexpr char kDateTimeFormat[] = "yyyy-mm-dd hh:nn:ss";
constexpr auto vlDetail = TVerbosityLevel::vlInformational;

// An empty log name falls back to kDefaultLogName, for both the scheduler and its task entries.
std::string LogNameOr(const std::string& Name) { return Name.empty() ? kDefaultLogName : Name; }

std::string Lower(std::string Text) {
  // std::tolower gets the char as unsigned char, because a negative char value would be undefined
  // behaviour.
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// "hh:nn", "hh:nn:ss" or "hh:nn:ss.zzz" as a fraction of a day.
TDateTime ParseTimeOfDay(const std::string& Text) {
  // Hours, minutes, seconds and milliseconds, in that order; the parts not given stay 0, so
  // "07:30" gives {7, 30, 0, 0}.
  int parts[4] = {0, 0, 0, 0};
  size_t count = 0;
  const char* p = Text.data();
  const char* end = p + Text.size();
  while (p < end && count < 4) {
    const char* start = p;
    auto [next, error] = std::from_chars(p, end, parts[count]);
    if (error != std::errc() || next == start) break;
    ++count;
    p = next;
    if (p == end) break;
    // A '.' is accepted only after the seconds, so "07:30.5" stops here with text left over and is
    // rejected below.
    if (!(*p == ':' || (*p == '.' && count == 3))) break;
    ++p;
  }
  TDateTime time = 0;
  // Text left over, fewer than two numbers, or values TryEncodeTime refuses all throw.
  if (p != end || count < 2 || !TryEncodeTime(parts[0], parts[1], parts[2], parts[3], time))
    throw Exception("'" + Text + "' is not a valid time");
  return time;
}

TActionType ParseActionType(const std::string& Text) {
  // An empty type gives atUnknown, which LoadTask then refuses. A name that matches none of the
  // three (compared with SameText) throws.
  if (Text.empty()) return TActionType::atUnknown;
  static const std::pair<const char*, TActionType> kTypes[] = {
      {"atUnknown", TActionType::atUnknown}, {"atMethod", TActionType::atMethod}, {"atScript", TActionType::atScript}};
  for (const auto& [name, type] : kTypes)
    if (SameText(name, Text)) return type;
  throw Exception("Unknown action type : " + Text + ".");
}

const char* ActionTypeName(TActionType Type) {
  switch (Type) {
    case TActionType::atMethod:
      return "atMethod";
    case TActionType::atScript:
      return "atScript";
    case TActionType::atUnknown:
      break;
  }
  return "atUnknown";
}

}  // namespace

// The leading run of digits and dots is the number and the rest, trimmed and lowercased, is the
// unit. No unit, or a unit not listed, means minutes: "1.5s" gives 1500, "10" gives 600000 and "2
// days" gives 120000. Empty text gives 0, which AddTask turns into DefaultRunInterval. A leading
// space leaves the number empty, so it throws.
int32_t ParseRunInterval(const std::string& Text) {
  if (Text.empty()) return 0;
  size_t length = 0;
  while (length < Text.size() && (std::isdigit(static_cast<unsigned char>(Text[length])) || Text[length] == '.'))
    ++length;
  const std::string number = Text.substr(0, length);
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A second dot, as in "1.2.3", stops from_chars early and so throws.
  if (number.empty() || error != std::errc() || end != number.data() + number.size())
    throw Exception("'" + number + "' is not a valid floating point value");
  double factor = 60000;
  if (length < Text.size()) {
    const std::string unit = Trim(Lower(Text.substr(length)));
    if (unit == "ms") factor = 1;
    else if (unit == "s" || unit == "sec") factor = 1000;
    else if (unit == "h" || unit == "hr" || unit == "hour") factor = 3600000;
  }
  const double milliseconds = std::trunc(value * factor);
  // The negated comparison refuses anything above INT32_MAX: "600h" is 2,160,000,000 ms and
  // throws, while "596h" is 2,145,600,000 ms and passes.
  if (!(milliseconds <= std::numeric_limits<int32_t>::max()))
    throw Exception("Run interval " + Text + " is out of range");
  return static_cast<int32_t>(milliseconds);
}

// Splits on ';', CR and LF outside single or double quotes, keeps the quote characters, strips
// leading spaces and tabs, and drops blank pieces. For example "a=1; b='x;y'" gives "a=1" and
// "b='x;y'". An unclosed quote takes in the rest of the text.
std::vector<std::string> SplitActionParams(const std::string& Text) {
  std::vector<std::string> lines;
  std::string piece;
  char quote = 0;
  auto flush = [&] {
    const size_t start = piece.find_first_not_of(" \t");
    if (start != std::string::npos) lines.push_back(piece.substr(start));
    piece.clear();
  };
  for (char c : Text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '\r' || c == '\n') {
      flush();
      continue;
    }
    piece += c;
  }
  flush();
  return lines;
}

// ---- TTaskEntry

TTaskEntry::TTaskEntry(const std::string& LogName, const std::string& ATaskName, const std::string& ActionName,
                       const std::string& ActionParams, IClock& Clock)
    : FLogName(LogNameOr(LogName)),
      FTaskName(ATaskName),
      FTaskActionName(ActionName),
      FActionParams(SplitActionParams(ActionParams)),
      FClock(Clock),
      FLogger(CurrentLoggerManager()) {}

// fetch_or returns the bits as they were before, so a second call while a run is pending or active
// returns with Job still null, and the caller records nothing.
void TTaskEntry::RunTask(std::shared_ptr<TPoolJob>& Job) {
  Job = nullptr;
  // Marked running before the job exists, so the next tick never starts a second run
  // while this one waits for its thread.
  if (FTaskStatus.fetch_or(tsRunning) & tsRunning) return;
  // Cleared at the start, so LastRunSucceeded reads false until this run ends well.
  FTaskStatus.fetch_and(~tsSucceeded);
  try {
    // The lambda holds its own reference, so the entry lives until the job ends even if the task
    // list is cleared meanwhile.
    Job = GlobalThreadPool()->Run([self = IPtr<TTaskEntry>(this)] { self->Run(); });
  } catch (...) {
    // If the pool refuses the job, the running bit is dropped so a later tick can try again.
    FTaskStatus.fetch_and(~tsRunning);
    throw;
  }
}

// Runs on a pool thread. A throwing Execute counts as a failure. The last run time is stamped
// whether or not the run succeeded, and the running bit is cleared only after that, so a new run
// cannot start before the stamps are written.
void TTaskEntry::Run() {
  bool succeeded = false;
  try {
    succeeded = Execute();
  } catch (...) {
  }
  if (succeeded) FTaskStatus.fetch_or(tsSucceeded);
  FLastRun = FClock.Now();
  FLastRunTick = FClock.Ticks();
  FTaskStatus.fetch_and(~tsRunning);
}

bool TTaskEntry::IsRunning() { return (FTaskStatus.load() & tsRunning) != 0; }
bool TTaskEntry::LastRunSucceeded() { return (FTaskStatus.load() & tsSucceeded) != 0; }
TDateTime TTaskEntry::GetLastRun() { return FLastRun; }
std::string TTaskEntry::GetTaskName() { return FTaskName; }

// ---- TMethodTaskEntry

TMethodTaskEntry::TMethodTaskEntry(const std::string& LogName, TObject* ATargetObject, const std::string& ATaskName,
                                   const std::string& ActionName, const std::string& ActionParams, IClock& Clock)
    : TTaskEntry(LogName, ATaskName, ActionName, ActionParams, Clock), FTargetObject(ATargetObject) {}

// Every failure is caught, logged as an error after the "finished" line, and reported as false; it
// is never thrown.
bool TMethodTaskEntry::Execute() {
  FLogger->LogInfo(FLogName, "Running task " + FTaskName);
  std::string failure;
  try {
    if (!FTargetObject) throw Exception("No target object");
    FLogger->LogInfo(FLogName, "  * Finding method named " + FTaskActionName, vlDetail);
    const TPublishedMethod* method = TMethodRegistry::Default().FindMethod(*FTargetObject, FTaskActionName);
    if (!method)
      throw Exception("The target object (" + FTargetObject->ClassName() + "does not have a method named " +
                      FTaskActionName);
    FLogger->LogInfo(FLogName, "  * Building params array for method " + FTaskActionName, vlDetail);
    std::vector<TMethodArgument> arguments;
    // Each parameter the method declares is filled from the action parameters by its name. A name
    // that is not there gives "", converted by the parameter's kind.
    for (const TMethodParam& param : method->Params)
      arguments.push_back(ConvertArgument(param.Kind, ReadStringValue(FActionParams, param.Name, "")));
    FLogger->LogInfo(FLogName, "  * Running method " + FTaskActionName, vlDetail);
    method->Invoke(*FTargetObject, arguments);
    FLogger->LogInfo(FLogName, "  * Method execution " + FTaskActionName + " completed.", vlDetail);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown exception";
  }
  FLogger->LogInfo(FLogName, "Execution of task " + FTaskName + " has finished. ");
  if (failure.empty()) return true;
  FLogger->LogError(FLogName, "Error running task " + FTaskName + ". Reason : " + failure);
  return false;
}

// ---- TTaskScheduler

TTaskScheduler::TTaskScheduler(TObject* ATargetObject, const std::string& ALogName, IClock& Clock)
    : FLogName(LogNameOr(ALogName)),
      FClock(Clock),
      FLogger(CurrentLoggerManager()),
      FTargetObject(ATargetObject) {
  FLogger->LogInfo(FLogName, "Initializing the task scheduler.");
  FLogger->LogInfo(FLogName, "  * Creating the timer thread...", vlDetail);
  // The timer fires every TaskSchedulerTickMs; it runs nothing until SetActive(true) enables it.
  FTimerThread = std::make_unique<TTimerThread>(TaskSchedulerTickMs, "scheduler", FClock);
  FTimerThread->SetOnTimerEvent([this] { TimerTick(); });
  FLogger->LogInfo(FLogName, "  * Timer thread was created successfully", vlDetail);
  FLogger->LogInfo(FLogName, "Task scheduler created..");
}

// The timer goes first so no tick starts new jobs during the wait. The wait is bounded by what is
// left of the program's end time, and jobs still running after it keep their entries alive through
// their own references.
TTaskScheduler::~TTaskScheduler() {
  FTimerThread.reset();  // the clock stops; a tick in progress ends first
  const uint32_t bound = ProgramEndMsLeft(TaskSchedulerStopWaitMs);
  if (!WaitForRunningTasks(bound))
    FLogger->LogError(FLogName, "Scheduled tasks still running after " + std::to_string(bound) +
                                    " ms are left to end on their own");
  {
    TBasicLockGuard<TSharedMutex> lock(FTaskRunnerSync);
    FRunningTasks.clear();
  }
  TBasicLockGuard<TSharedMutex> lock(FTaskListSync);
  FTaskList.clear();
}

IPtr<ITaskEntry> TTaskScheduler::GetTaskEntry(int Index) {
  TReadLock lock(FTaskListSync);
  // An out-of-range index gives null here and 0 in GetFirstRun, instead of throwing.
  if (Index < 0 || static_cast<size_t>(Index) >= FTaskList.size()) return nullptr;
  return FTaskList[Index].TaskEntry;
}

TDateTime TTaskScheduler::GetFirstRun(int Index) {
  TReadLock lock(FTaskListSync);
  if (Index < 0 || static_cast<size_t>(Index) >= FTaskList.size()) return 0;
  return FTaskList[Index].FirstRun;
}

int TTaskScheduler::GetTaskCount() {
  TReadLock lock(FTaskListSync);
  return static_cast<int>(FTaskList.size());
}

void TTaskScheduler::AddTask(const IPtr<ITaskEntry>& Task, int32_t RunInterval, TDateTime FirstRun,
                             bool RunAtFirstChance) {
  if (RunInterval < 0) throw Exception("Run interval " + std::to_string(RunInterval) + " is out of range");
  TTaskListEntry entry;
  entry.TaskEntry = Task;
  // A FirstRun below 0.001, such as an unset 0, means now. A RunInterval of 0 means
  // DefaultRunInterval, and a negative one throws.
  entry.FirstRun = FirstRun < 0.001 ? NowTime() : FirstRun;
  entry.NextRunTime = entry.FirstRun;
  entry.RunInterval = RunInterval == 0 ? DefaultRunInterval : RunInterval;
  entry.RunAtFirstChance = RunAtFirstChance;
  TBasicLockGuard<TSharedMutex> lock(FTaskListSync);
  FTaskList.push_back(std::move(entry));
}

int TTaskScheduler::LoadTasks(TXmlINIFile& Config) {
  FLogger->LogInfo(FLogName, "Removing all tasks recorded in task database...");
  // Clears the list first, which waits for any running jobs, so a reload replaces tasks rather
  // than adding to them.
  ClearTasks();
  FLogger->LogInfo(FLogName, "Task database is now empty.");
  FLogger->LogInfo(FLogName, "Loading tasks...");
  std::vector<std::string> lines;
  Config.ReadSectionValues("TaskList", lines);
  FLogger->LogInfo(FLogName, "TaskList section loaded. Found " + std::to_string(lines.size()) + " tasks");
  int added = 0;
  for (const std::string& line : lines) {
    // A line without '=' is taken whole as the name.
    const std::string taskName = line.substr(0, line.find('='));
    try {
      // A failing task is logged and skipped, and the result counts only the tasks added.
      LoadTask(taskName, ReadStringValue(lines, taskName, ""), Config);
      ++added;
    } catch (const std::exception& e) {
      FLogger->LogInfo(FLogName, "Error adding task named  " + taskName + ". Reasoon : " + e.what() +
                                     ". Will skip adding the task to the task list");
    }
  }
  return added;
}

void TTaskScheduler::LoadTask(const std::string& TaskName, const std::string& Group, TXmlINIFile& Config) {
  FLogger->LogInfo(FLogName, " * Searching for configuration of task " + TaskName, vlDetail);
  const TDateTime now = NowTime();
  std::vector<std::string> params;
  if (!Config.ReadStrings("TaskParams", Group, &params))
    throw Exception("Task configuration not found for task " + TaskName + ". Will skip adding the task");
  FLogger->LogInfo(FLogName, " * Found configuration for task " + TaskName + ". Loading paramaters...", vlDetail);

  const int32_t runInterval = ParseRunInterval(ReadStringValue(params, "RunInterval", ""));
  // Logged in whole seconds, so 1500 ms shows as "1 sec".
  FLogger->LogInfo(FLogName, "   * RunInterval : " + std::to_string(runInterval / 1000) + " sec.", vlDetail);
  const std::string firstRunText = ReadStringValue(params, "FirstRun", "");
  // A time of day is put on today's date: at 18:00 on day 2 (2.75), "06:00" gives 2.25.
  // AdjustFirstRun later moves such a past time forward.
  const TDateTime firstRun = firstRunText.empty() ? now : std::floor(now) + ParseTimeOfDay(firstRunText);
  FLogger->LogInfo(FLogName, "   * FirstRun : " + FormatDateTime(kDateTimeFormat, firstRun), vlDetail);
  const bool runAtFirstChance = ReadBoolValue(params, "RunAtFirstChance", false);
  FLogger->LogInfo(FLogName, std::string("   * RunAtFirstChance : ") + (runAtFirstChance ? "True" : "False") + ".",
                   vlDetail);
  const std::string actionName = ReadStringValue(params, "ActionName", "");
  const std::string actionParams = ReadStringValue(params, "ActionParams", "");
  FLogger->LogInfo(FLogName, "   * ActionName : " + actionName + ".", vlDetail);
  FLogger->LogInfo(FLogName, "   * ActionParams : " + actionParams + ".", vlDetail);
  const TActionType actionType = ParseActionType(ReadStringValue(params, "ActionType", ""));
  FLogger->LogInfo(FLogName, std::string("   * ActionType = ") + ActionTypeName(actionType) + ".", vlDetail);

  // Only atMethod adds a task. The other types throw, and LoadTasks logs them and skips them.
  switch (actionType) {
    case TActionType::atUnknown:
      throw Exception("Unknown action type.");
    case TActionType::atScript:
      throw Exception("Not Implemented yet...");
    case TActionType::atMethod:
      AddTask(IPtr<ITaskEntry>(new TMethodTaskEntry(FLogName, FTargetObject, TaskName, actionName, actionParams, FClock)),
              runInterval, firstRun, runAtFirstChance);
      break;
  }
  FLogger->LogInfo(FLogName, " * Task " + TaskName + " has been added to internal task list.", vlDetail);
}

int TTaskScheduler::LoadTasksFromFile(const std::string& FileName, const std::string& ConfigName) {
  TXMLINIGroup group;
  group.LoadFile(FileName);
  TXmlINIFile* config = group.GetConfigByName(ConfigName);
  // A missing configuration returns 0 and leaves the current tasks untouched, since only LoadTasks
  // clears them.
  return config ? LoadTasks(*config) : 0;
}

void TTaskScheduler::RunTaskEntry(const IPtr<ITaskEntry>& Task) {
  std::shared_ptr<TPoolJob> job;
  Task->RunTask(job);
  // A null job means the entry was already running, so there is nothing to track.
  if (!job) return;
  TBasicLockGuard<TSharedMutex> lock(FTaskRunnerSync);
  FRunningTasks.push_back(std::move(job));
}

void TTaskScheduler::WaitForRunningTasks() {
  std::vector<std::shared_ptr<TPoolJob>> jobs;
  {
    // The list is copied under the lock and waited on outside it, so ticks can still add and
    // remove jobs meanwhile.
    TReadLock lock(FTaskRunnerSync);
    jobs = FRunningTasks;
  }
  for (const auto& job : jobs) job->Wait();
}

bool TTaskScheduler::WaitForRunningTasks(uint32_t Ms) {
  std::vector<std::shared_ptr<TPoolJob>> jobs;
  {
    TReadLock lock(FTaskRunnerSync);
    jobs = FRunningTasks;
  }
  // One deadline is shared by all jobs, and each wait gets what is left of it, clamped at 0. With
  // Ms 1000 and a first job that takes 700 ms, the second gets about 300 ms. The first job not
  // ended in time gives false.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  for (const auto& job : jobs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!job->WaitFor(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

void TTaskScheduler::CleanRunningTasks() { RemoveEndedJobs(); }

size_t TTaskScheduler::RemoveEndedJobs() {
  TBasicLockGuard<TSharedMutex> lock(FTaskRunnerSync);
  // std::erase_if returns how many jobs it removed, which TimerTick uses to decide on
  // ReturnFreeMemory.
  return std::erase_if(FRunningTasks, [](const std::shared_ptr<TPoolJob>& job) { return job->Ended(); });
}

size_t TTaskScheduler::RunningJobCount() {
  TReadLock lock(FTaskRunnerSync);
  return FRunningTasks.size();
}

void TTaskScheduler::ClearTasks() {
  WaitForRunningTasks();
  TBasicLockGuard<TSharedMutex> lock(FTaskListSync);
  FTaskList.clear();
}

bool TTaskScheduler::GetActive() { return FTimerThread && FTimerThread->GetEnabled(); }

void TTaskScheduler::SetActive(bool Value) {
  if (!FTimerThread) return;
  if (Value) {
    FLogger->LogInfo(FLogName, "Start adjusting first run for loaded tasks...");
    // Done before enabling; otherwise each tick would run a far-behind task and move it forward by
    // only one interval at a time.
    AdjustFirstRun();
    FLogger->LogInfo(FLogName, "Finished adjusting first run for loaded tasks...");
  }
  FTimerThread->SetEnabled(Value);
}

void TTaskScheduler::AdjustFirstRun() {
  std::vector<std::string> lines;
  std::string error;
  try {
    TBasicLockGuard<TSharedMutex> lock(FTaskListSync);
    const TDateTime now = NowTime();
    for (TTaskListEntry& entry : FTaskList) {
      // The interval in days: 1 h gives 1/24.
      const TDateTime period = entry.RunInterval / MSecsPerDay;
      // For example, FirstRun 06:00, now 18:10 and 1 h: floor(12.17) - 1 = 11 periods give 17:00,
      // then the loop reaches 19:00. A FirstRun already in the future is kept.
      if (entry.FirstRun < now) {
        // Whole periods at once (a short period far behind would take long one by one);
        // the loop below only settles the rounding.
        entry.FirstRun += std::max(0.0, std::floor((now - entry.FirstRun) / period) - 1) * period;
        while (entry.FirstRun < now) entry.FirstRun += period;
      }
      entry.NextRunTime = entry.FirstRun;
      lines.push_back("  * First run time adjusted  at " + FormatDateTime(kDateTimeFormat, entry.FirstRun) +
                      " for task " + entry.TaskEntry->GetTaskName());
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Logged outside the lock.
  for (const std::string& line : lines) FLogger->LogInfo(FLogName, line);
  if (!error.empty())
    FLogger->LogError(FLogName, "Error adjusting first run time for loaded tasks. Reason : " + error);
}

void TTaskScheduler::TimerTick() {
  try {
    std::string launchError;
    {
      TBasicLockGuard<TSharedMutex> lock(FTaskListSync);
      const TDateTime now = NowTime();
      for (TTaskListEntry& entry : FTaskList) {
        // A task is due when its next run has passed or it is marked to run at the first chance,
        // which is honoured on the first tick only.
        if (!entry.RunAtFirstChance && !(entry.NextRunTime < now)) continue;
        try {
          // A task that is still running is skipped, but its next run time still moves on, so that
          // run is missed rather than queued.
          if (!entry.TaskEntry->IsRunning()) RunTaskEntry(entry.TaskEntry);
        } catch (const std::exception& e) {
          launchError = "Failed to launch task " + entry.TaskEntry->GetTaskName() + ". Reason : " + e.what();
        }
        // One interval per tick: 1 h with NextRunTime 10:00 and now 10:00:01 gives 11:00. An entry
        // run early at the first chance with a future NextRunTime keeps it.
        if (entry.NextRunTime < now) entry.NextRunTime += entry.RunInterval / MSecsPerDay;
        entry.RunAtFirstChance = false;
        // After a failed launch, the rest of the list waits for the next tick, and the error is
        // logged after the lock is released.
        if (!launchError.empty()) break;
      }
    }
    if (!launchError.empty()) FLogger->LogError(FLogName, launchError);
    // What the jobs that ended freed (an archive's records and buffers) is to go back to
    // the system (by the give-back thread, common/platform/Memory.h).
    if (RemoveEndedJobs() > 0) ReturnFreeMemory();
  } catch (const std::exception& e) {
    FLogger->LogError(FLogName, std::string("Error on scheduler timer event. Reason : ") + e.what());
  }
}

}  // namespace korva
