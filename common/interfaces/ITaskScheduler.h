// The server's task scheduler and its tasks (host only), and the housekeeping controller
// that owns them.
//
// Threads: every operation of a scheduler and of a task entry may be called from any
// thread; the server loads, activates and clears its tasks on the main thread. A task
// never runs on the caller's thread: RunTask and RunTaskEntry hand one run to the module's
// global thread pool (common/ThreadPool.h) and return, and while the scheduler is active
// its own timer thread does so for every due task, about once a second. A task runs at
// most once at a time: RunTask gives no job while a run is in progress.
// Blocking: WaitForRunningTasks, ClearTasks and LoadTasks (which clears first) wait for the
// runs in progress, so a task must not call them from its own run (it would wait for
// itself); SetActive(false) only stops new launches. Destroying a scheduler stops its
// timer and then waits for its runs.
// Locks on return: none. The scheduler's own locks are never held while a task runs or
// while it waits for one, so a task may call any other operation of its scheduler.
// Lifetimes: a task entry is reference counted and lives while its scheduler or a run
// holds it; the configuration given to LoadTasks is only read during the call.
#pragma once

#include <memory>
#include <string>

#include "common/DateTime.h"
#include "common/Interface.h"
#include "common/interfaces/IController.h"

namespace korva {

class TPoolJob;
class TXmlINIFile;

class ITaskEntry : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{F1E1AA95-9DD3-4016-A51C-9F707EA35898}");
  // Starts one run of the task on the global thread pool and returns its job; null when
  // the task is running already (a task never runs twice at once).
  virtual void RunTask(std::shared_ptr<TPoolJob>& Job) = 0;
  virtual bool IsRunning() = 0;
  virtual bool LastRunSucceeded() = 0;
  // Local time at which the last run ended; 0 before the first.
  virtual TDateTime GetLastRun() = 0;
  virtual std::string GetTaskName() = 0;

 protected:
  ~ITaskEntry() = default;
};

class ITaskScheduler : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{4819A760-63FD-4B68-A9C5-0C5B1E2ECD1D}");
  // Null outside the list.
  virtual IPtr<ITaskEntry> GetTaskEntry(int Index) = 0;
  // 0 outside the list.
  virtual TDateTime GetFirstRun(int Index) = 0;
  // Replaces the tasks with those of Config; returns how many were added.
  virtual int LoadTasks(TXmlINIFile& Config) = 0;
  // LoadTasks with the configuration ConfigName of the file; 0 when it has none.
  virtual int LoadTasksFromFile(const std::string& FileName, const std::string& ConfigName) = 0;
  virtual void RunTaskEntry(const IPtr<ITaskEntry>& Task) = 0;
  virtual void WaitForRunningTasks() = 0;
  virtual void CleanRunningTasks() = 0;
  virtual void ClearTasks() = 0;
  virtual bool GetActive() = 0;
  virtual void SetActive(bool Value) = 0;
  virtual int GetTaskCount() = 0;

 protected:
  ~ITaskScheduler() = default;
};

class ITaskSchedulerController : public IController {
 public:
  static constexpr TGUID IID = MakeGUID("{2DF7E91B-2D86-422F-84E3-C27C09A6C774}");

 protected:
  ~ITaskSchedulerController() = default;
};

class IArchiveLog : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{24AD8C23-19B7-469E-A083-2843F3F60817}");
  // Archives the log days of the history and prunes old archives and logs.
  virtual void BackupLogFiles(int HistoryLength) = 0;

 protected:
  ~IArchiveLog() = default;
};

}  // namespace korva
