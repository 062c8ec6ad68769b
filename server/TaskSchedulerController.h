// TTaskSchedulerController: the housekeeping component. It owns a task scheduler whose
// target object is the controller itself, so the scheduled actions are its published
// methods BackupLogFiles (daily log archives, TArchiveLog) and BackupNP6LogFiles (the POS
// document day folders, through the NP6 controller). The tasks come from the
// configuration "ScheduledTasks" of the server's settings file; without it the controller
// exists but cannot start (logged once at creation and at each start).
//
// Ownership: reference counted; the server's instance is made by DefaultController (a
// module singleton). The controller owns its scheduler and archive logger.
//
// Stopping: a running backup is asked to stop when the program's end begins
// (ProgramEndStopToken) and when the controller goes; it gives up between files (and
// while an archive is written), so destroying the controller waits for it only briefly
// (at most TaskSchedulerStopWaitMs). A backup that was asked to stop touches only what it
// holds references to, so it may end after the controller.
// Threads: creation and SetActive on the main thread (the server's start and stop
// sequences); the backup actions on pool threads, one run of each task at a time, the two
// actions possibly at once (they touch different folders).
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "common/Interface.h"
#include "common/interfaces/ITaskScheduler.h"
#include "intake/NP6Controller.h"
#include "server/ArchiveLog.h"
#include "server/TaskScheduler.h"

namespace korva {

constexpr char ScheduledTasksConfigName[] = "ScheduledTasks";
constexpr char TaskSchedulerLogName[] = "Korva.TaskScheduler_";

// What the controller needs from the server around it; empty members take the server's
// own (the settings controller's file, the NP6 controller, the logger's folder, the
// system clock). The clock outlives the controller.
struct TTaskSchedulerServices {
  std::function<std::string()> SettingsFileName;
  std::function<IPtr<TNP6Controller>()> NP6Controller;
  std::function<std::string()> LogPath;
  IClock* Clock = &SystemClock();
};

class TTaskSchedulerController final
    : public TInterfacedObject<Answers<ITaskSchedulerController>, ITaskSchedulerController> {
 public:
  // The server's controller, made on first use.
  static IPtr<ITaskSchedulerController> DefaultController();
  static void FreeDefaultController();

  // Loads the configuration and creates the scheduler and archive logger; a failure is
  // logged and leaves the controller without them.
  explicit TTaskSchedulerController(TTaskSchedulerServices Services = {});
  ~TTaskSchedulerController() override;

  // True when the scheduler and archive logger exist and the scheduler is active.
  bool GetActive() override;
  // True starts the scheduler (first runs adjusted, clock running); false stops new
  // launches (running backups finish on their own).
  void SetActive(bool Value) override;

  // The scheduled actions. Failures are logged, never passed on.
  void BackupLogFiles(int HistoryLength);
  void BackupNP6LogFiles(int HistoryLength);

  // Null when the configuration could not be loaded.
  TTaskScheduler* Scheduler() const { return FScheduler.get(); }

 private:
  void LoadConfiguration();

  TTaskSchedulerServices FServices;
  IPtr<ILogger> FLogger;
  IPtr<TArchiveLog> FArchiveLog;
  std::stop_source FStop;  // the backups' stop: requested at the program's end and by the destructor
  std::stop_callback<std::function<void()>> FStopAtProgramEnd;
  IPtr<TTaskScheduler> FScheduler;  // last: its jobs call this controller
};

}  // namespace korva
