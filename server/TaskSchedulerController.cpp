/*
 * Builds the housekeeping scheduler. The constructor fills in the services left empty, loads the
 * "ScheduledTasks" configuration from the settings file into a scheduler whose target is the
 * controller, and creates the archive logger for the log folder. The two backup methods are
 * registered by name during static initialisation, so a task finds its method when it runs and
 * takes HistoryLength from its parameter text. Both backups share one stop source. The program's
 * end and the destructor request that stop, and the destructor then drops the scheduler, which
 * waits for any jobs still running.
 */
#include "server/TaskSchedulerController.h"

#include "common/LoggerManager.h"
#include "common/MessageThread.h"
#include "common/MethodRegistry.h"
#include "common/Singleton.h"
#include "common/XMLINIGroup.h"
#include "intake/NP6Controller.h"
#include "server/ArchiveLog.h"
#include "server/SettingsController.h"

namespace korva {

namespace {

// Made on the first Get through this factory; FreeDefaultController lets the module's reference
// go.
TSingleton<TTaskSchedulerController> gDefaultController(TSingletonOrder::Component, [] {
  return IPtr<TTaskSchedulerController>(new TTaskSchedulerController());
});

// Runs during static initialisation, so both methods are in the registry before any scheduler
// looks one up by name; "HistoryLength" is the parameter name a task's "name=value" text must use.
const bool kPublished = [] {
  TMethodRegistry::Default().Register(
      typeid(TTaskSchedulerController),
      {Publish("BackupLogFiles", {"HistoryLength"}, &TTaskSchedulerController::BackupLogFiles),
       Publish("BackupNP6LogFiles", {"HistoryLength"}, &TTaskSchedulerController::BackupNP6LogFiles)});
  return true;
}();

}  // namespace

IPtr<ITaskSchedulerController> TTaskSchedulerController::DefaultController() {
  return IPtr<ITaskSchedulerController>(gDefaultController.Get().get());
}

void TTaskSchedulerController::FreeDefaultController() { gDefaultController.Free(); }

// The program-end callback only requests FStop, so a backup that is running then gives up at its
// next check, even while the controller still exists.
TTaskSchedulerController::TTaskSchedulerController(TTaskSchedulerServices Services)
    : FServices(std::move(Services)),
      FLogger(CurrentLoggerManager()),
      FStopAtProgramEnd(ProgramEndStopToken(), [this] { FStop.request_stop(); }) {
  (void)kPublished;
  // Each default is a lambda resolved when it is called, so the settings controller, the NP6
  // controller and the log path are looked up when LoadConfiguration or a backup runs, not here.
  if (!FServices.SettingsFileName)
    FServices.SettingsFileName = [] { return TSettingsController::DefaultController()->GetSettingsFileName(); };
  if (!FServices.NP6Controller)
    FServices.NP6Controller = [] { return IPtr<TNP6Controller>(TNP6Controller::DefaultInstance()); };
  if (!FServices.LogPath) FServices.LogPath = [this] { return FLogger->GetLogPath(); };
  // Runs before SetActive can be called; a failure here leaves FScheduler or FArchiveLog null,
  // which GetActive and SetActive then check.
  LoadConfiguration();
}

TTaskSchedulerController::~TTaskSchedulerController() {
  // The stop is requested before the scheduler goes, so the scheduler's wait for running backups
  // ends as soon as they reach their next stop check.
  FStop.request_stop();
  FScheduler.reset();  // stops the clock and waits for the running backups to give up
}

void TTaskSchedulerController::LoadConfiguration() {
  FLogger->LogInfo(TaskSchedulerLogName, "Start loading configuration data...");
  try {
    const std::string fileName = FServices.SettingsFileName();
    FLogger->LogInfo(TaskSchedulerLogName, "Loading configuration data from file " + fileName + " ...");
    TXMLINIGroup settings;
    settings.LoadFile(fileName);
    TXmlINIFile* config = settings.GetConfigByName(ScheduledTasksConfigName);
    if (!config)
      throw Exception("Configuration does not exists or config file could not be loaded. Cannot start the scheduler controller.");
    // Created only after the configuration was found; if LoadTasks or the archive logger then
    // throws, FScheduler exists while FArchiveLog stays null, and GetActive reports false.
    FScheduler = IPtr<TTaskScheduler>(new TTaskScheduler(this, TaskSchedulerLogName, *FServices.Clock));
    FScheduler->LoadTasks(*config);
    FLogger->LogInfo(TaskSchedulerLogName, "Configuration data was successfully loaded.");
    FLogger->LogInfo(TaskSchedulerLogName, "Starting the archive logger...");
    const std::string logPath = FServices.LogPath();
    FArchiveLog = IPtr<TArchiveLog>(new TArchiveLog(logPath, *FServices.Clock));
    FLogger->LogInfo(TaskSchedulerLogName, "Archive logger started for path : " + logPath);
  } catch (const std::exception& e) {
    FLogger->LogError(TaskSchedulerLogName, std::string("Error loading configuration. Reason : ") + e.what());
    FLogger->LogError(TaskSchedulerLogName, "The scheduler manager remains in disable state.");
  }
  FLogger->LogInfo(TaskSchedulerLogName, "Finished loading configuration data.");
}

// All three must hold; a controller whose archive logger failed never reports active, even with a
// running scheduler.
bool TTaskSchedulerController::GetActive() { return FScheduler && FArchiveLog && FScheduler->GetActive(); }

void TTaskSchedulerController::SetActive(bool Value) {
  if (Value) {
    FLogger->LogInfo(TaskSchedulerLogName, "Starting task scheduler controller...");
    // Without a scheduler, a start only logs; the caller gets no error.
    if (!FScheduler) {
      FLogger->LogInfo(TaskSchedulerLogName, "Task scheduler controller could not start.");
      return;
    }
    FScheduler->SetActive(true);
    FLogger->LogInfo(TaskSchedulerLogName, "Task scheduler controller started. " +
                                               std::to_string(FScheduler->GetTaskCount()) +
                                               " task(s) loaded and pending.");
    return;
  }
  FLogger->LogInfo(TaskSchedulerLogName, "Stopping task scheduler controller...");
  // A scheduler that is absent or already inactive is left alone, and only the log line differs.
  if (FScheduler && FScheduler->GetActive()) {
    FScheduler->SetActive(false);
    FLogger->LogInfo(TaskSchedulerLogName, "Task scheduler controller stopped.");
  } else {
    FLogger->LogInfo(TaskSchedulerLogName, "Task scheduler controller is already stopped.");
  }
}

// The actions work with their own references only (the logger, the archiver, the NP6
// controller and the stop): once asked to stop they may outlive the controller.
void TTaskSchedulerController::BackupLogFiles(int HistoryLength) {
  const IPtr<ILogger> logger = FLogger;
  const IPtr<TArchiveLog> archiveLog = FArchiveLog;
  // The token is taken once, at the start of the run, and is passed to the archiver so the backup
  // can give up between files.
  const std::stop_token stop = FStop.get_token();
  logger->LogInfo(TaskSchedulerLogName, "  * Start backing up files up to " + std::to_string(HistoryLength) + " days...");
  try {
    // A missing archive logger is reported through the same log line as any other failure.
    if (!archiveLog) throw Exception("No archive logger");
    archiveLog->BackupLogFiles(HistoryLength, stop);
    logger->LogInfo(TaskSchedulerLogName, "  * Finished backing up files");
  } catch (const std::exception& e) {
    logger->LogInfo(TaskSchedulerLogName, std::string("Error backing up the log files. Reason : ") + e.what());
  }
}

void TTaskSchedulerController::BackupNP6LogFiles(int HistoryLength) {
  const IPtr<ILogger> logger = FLogger;
  const std::stop_token stop = FStop.get_token();
  logger->LogInfo(TaskSchedulerLogName,
                  "  * Start backing up NP6 files up to " + std::to_string(HistoryLength) + " days...");
  try {
    // Fetched at each run through the service, so a run after the NP6 controller went finds null
    // and logs it.
    const IPtr<TNP6Controller> controller = FServices.NP6Controller();
    if (!controller) throw Exception("No NP6 controller");
    controller->BackupNP6Logs(HistoryLength, stop);
    // A backup that returned because of the stop is logged as an error with BackupStoppedText, not
    // as finished.
    if (stop.stop_requested()) throw Exception(BackupStoppedText);
    logger->LogInfo(TaskSchedulerLogName, "  * Finished backing up NP6 log files");
  } catch (const std::exception& e) {
    logger->LogInfo(TaskSchedulerLogName, std::string("Error backing up the NP6 log files. Reason : ") + e.what());
  }
}

}  // namespace korva
