/*
 * Tests the task scheduler controller. It is built from a settings file written under a temporary
 * root and from services that return that file's name and an NP6 controller. With the
 * ScheduledTasks configuration it loads two backup tasks. Activating it, ticking its scheduler
 * once and waiting for running tasks runs both tasks, which zip yesterday's log files and NP6
 * documents. The logger manager's root is set to the same folder, so every check reads the
 * scheduler's log there. Failures of the backup actions are checked in that log, not as
 * exceptions.
 */
#include "server/TaskSchedulerController.h"

#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "common/LoggerManager.h"
#include "common/platform/Paths.h"
#include "intake/NP6Controller.h"
#include "support/Archives.h"
#include "support/LogFiles.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::TempFolder;
using test::WriteFile;

// The ScheduledTasks configuration of an installation: both backups, one day of history,
// at the first chance after the start.
constexpr char kScheduledTasks[] = R"(<Configuration Type="ScheduledTasks">
  <Section Name="TaskList">
    <Parameter Name="LogBackup" Value="LogBackupParams"/>
    <Parameter Name="NP6Backup" Value="NP6BackupParams"/>
  </Section>
  <Section Name="TaskParams">
    <ParamGroup Name="LogBackupParams">
      <Parameter Name="ActionType" Value="atMethod"/>
      <Parameter Name="ActionName" Value="BackupLogFiles"/>
      <Parameter Name="ActionParams" Value="HistoryLength=1"/>
      <Parameter Name="RunInterval" Value="24 h"/>
      <Parameter Name="FirstRun" Value="02:00:00"/>
      <Parameter Name="RunAtFirstChance" Value="true"/>
    </ParamGroup>
    <ParamGroup Name="NP6BackupParams">
      <Parameter Name="ActionType" Value="atMethod"/>
      <Parameter Name="ActionName" Value="BackupNP6LogFiles"/>
      <Parameter Name="ActionParams" Value="HistoryLength=1"/>
      <Parameter Name="RunInterval" Value="24 h"/>
      <Parameter Name="RunAtFirstChance" Value="1"/>
    </ParamGroup>
  </Section>
</Configuration>)";

class TaskSchedulerControllerTest : public ::testing::Test {
 protected:
  // Logs go under the test's own root, where Logged looks for them and where the log backup finds
  // its files.
  void SetUp() override { CurrentLoggerManager()->SetRootPath(Root.Path()); }

  // The configurations are wrapped into a complete settings file before construction. The NP6
  // service reads the fixture member each time it is called, so a later reset is seen.
  IPtr<TTaskSchedulerController> Make(const std::string& Configurations) {
    WriteFile(Root / "Config/settings.xml", "<Configurations>" + Configurations + "</Configurations>");
    TTaskSchedulerServices services;
    services.SettingsFileName = [this] { return Root / "Config/settings.xml"; };
    services.NP6Controller = [this] { return NP6; };
    return IPtr<TTaskSchedulerController>(new TTaskSchedulerController(services));
  }
  // Waits for the text to appear in the scheduler's log under the root, and fails if it does not
  // appear.
  bool Logged(const std::string& Text) { return test::WaitForLogText(Root.Path(), TaskSchedulerLogName, Text); }

  TempFolder Root;
  // The NP6 controller's data folder lies under the same root, so its documents are backed up from
  // there.
  IPtr<TNP6Controller> NP6 = IPtr<TNP6Controller>(new TNP6Controller(Root.Path()));
};

TEST_F(TaskSchedulerControllerTest, WithoutTheConfigurationItCannotStart) {
  auto controller = Make(R"(<Configuration Type="OrderAdapter"/>)");
  // No ScheduledTasks configuration means no scheduler is built, and SetActive(true) leaves the
  // controller inactive.
  EXPECT_FALSE(controller->Scheduler());
  controller->SetActive(true);
  EXPECT_FALSE(controller->GetActive());
  controller->SetActive(false);
  EXPECT_TRUE(Logged("Error loading configuration. Reason : Configuration does not exists or config file could "
                     "not be loaded. Cannot start the scheduler controller."));
  EXPECT_TRUE(Logged("The scheduler manager remains in disable state."));
  EXPECT_TRUE(Logged("Finished loading configuration data."));
  EXPECT_TRUE(Logged("Task scheduler controller could not start."));
  // The final SetActive(false) finds nothing running and logs that the controller is already
  // stopped.
  EXPECT_TRUE(Logged("Task scheduler controller is already stopped."));
}

TEST_F(TaskSchedulerControllerTest, ScheduledBackupsArchiveLogsAndPosDocuments) {
  // Now is a day count, so subtracting 1 gives the previous day, formatted as in the file names,
  // for example 210719 for 20 July 2021.
  const std::string yesterday = FormatDateTime("yymmdd", Now() - 1);
  WriteFile(Root / ("Logs/Foo_" + yesterday + ".log"), "foo");
  // A file in a subfolder shows that the archive keeps paths relative to Logs.
  WriteFile(Root / ("Logs/Sub/Bar_" + yesterday + ".log"), "bar");
  WriteFile(NP6->DataFolder() + yesterday + "/NP6Order_1.xml", "<a/>");

  auto controller = Make(kScheduledTasks);
  ASSERT_TRUE(controller->Scheduler());
  controller->SetActive(true);
  EXPECT_TRUE(controller->GetActive());
  controller->Scheduler()->TimerTick();  // the clock's first tick, without waiting for it
  // Waiting here means the archives are complete before the controller stops and the checks below
  // read them.
  controller->Scheduler()->WaitForRunningTasks();
  controller->SetActive(false);
  EXPECT_FALSE(controller->GetActive());

  EXPECT_EQ(test::ZipListing(Root / ("Logs/Backup/log" + yesterday + ".zip")), "Foo_" + yesterday + ".log\nSub/Bar_" + yesterday + ".log\n");
  // The archived log file is removed from Logs; the NP6 document is only checked to be in its
  // archive.
  EXPECT_FALSE(FileExists(Root / ("Logs/Foo_" + yesterday + ".log")));
  EXPECT_EQ(test::ZipListing(NP6->DataFolder() + "Backup/" + yesterday + ".zip"), yesterday + "/NP6Order_1.xml\n");

  for (const char* line : {"Start loading configuration data...", "Configuration data was successfully loaded.",
                           "Starting the archive logger...", "Starting task scheduler controller...",
                           "Task scheduler controller started. 2 task(s) loaded and pending.",
                           "  * Start backing up files up to 1 days...", "  * Finished backing up files",
                           "  * Start backing up NP6 files up to 1 days...", "  * Finished backing up NP6 log files",
                           "Stopping task scheduler controller...", "Task scheduler controller stopped."})
    EXPECT_TRUE(Logged(line)) << line;
  EXPECT_TRUE(Logged("Archive logger started for path : " + CurrentLoggerManager()->GetLogPath()));
}

TEST_F(TaskSchedulerControllerTest, ActionFailuresAreLoggedNotPassedOn) {
  auto controller = Make(kScheduledTasks);
  // A negative history length is reported in the log, and the call returns normally.
  controller->BackupLogFiles(-1);
  EXPECT_TRUE(Logged("Error backing up the log files. Reason : HistoryLength -1 is negative"));
  // The NP6 service now returns an empty pointer, which the NP6 backup reports in the log.
  NP6.reset();
  controller->BackupNP6LogFiles(1);
  EXPECT_TRUE(Logged("Error backing up the NP6 log files. Reason : No NP6 controller"));
}

}  // namespace
}  // namespace korva
