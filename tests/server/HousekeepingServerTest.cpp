// Housekeeping end to end: the real KorvaServer with a ScheduledTasks configuration zips
// yesterday's logs and every past day of POS documents at its first chance and removes the
// archives older than the history; a server killed or ended while it writes an archive
// loses nothing.
#include <signal.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/DateTime.h"
#include "support/Archives.h"
#include "support/Command.h"
#include "support/ServerProcess.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;

constexpr char kLog[] = "Korva.TaskScheduler_";

std::string Yesterday() { return FormatDateTime("yymmdd", Now() - 1); }

// Both backups with one day of history, run once right after the start and then daily.
void ScheduleBackups(TServerProcess& Server) {
  Server.SetSetting("ScheduledTasks", "TaskList", "LogBackup", "LogBackupParams");
  Server.SetSetting("ScheduledTasks", "TaskList", "NP6Backup", "NP6BackupParams");
  for (const auto& [group, action] : {std::pair{"LogBackupParams", "BackupLogFiles"}, {"NP6BackupParams", "BackupNP6LogFiles"}})
    Server.SetSettingsGroup("ScheduledTasks", "TaskParams", group,
                            {{"ActionType", "atMethod"},
                             {"ActionName", action},
                             {"ActionParams", "HistoryLength=1"},
                             {"RunInterval", "24 h"},
                             {"FirstRun", "03:00:00"},
                             {"RunAtFirstChance", "true"}});
}

TEST(HousekeepingServerTest, ScheduledBackupsZipYesterdaysLogsAndDocuments) {
  TServerProcess server;
  ScheduleBackups(server);
  const std::string y = Yesterday();
  WriteFile(server.Folder() + "Logs/Foo_" + y + ".log", "foo");
  WriteFile(server.Folder() + "Logs/Bar_" + y + ".log", "bar");
  WriteFile(server.Folder() + "Logs/Sub/Baz_" + y + ".log", "baz");
  WriteFile(server.Folder() + "Data/NP6/" + y + "/NP6Order_1.xml", "<a/>");
  // A day beyond the history (the server was off for a week) and an archive of long ago.
  const std::string weekAgo = FormatDateTime("yymmdd", Now() - 8);
  WriteFile(server.Folder() + "Data/NP6/" + weekAgo + "/NP6Order_2.xml", "<b/>");
  const std::string oldArchive = server.Folder() + "Data/NP6/Backup/" + FormatDateTime("yymmdd", Now() - 400) + ".zip";
  WriteFile(oldArchive, "written 400 days ago");
  const std::time_t longAgo = std::time(nullptr) - 400 * 86400;
  const utimbuf times{longAgo, longAgo};
  ASSERT_EQ(::utime(oldArchive.c_str(), &times), 0);
  server.Start({"-autostart"});

  ASSERT_TRUE(server.WaitLog("Task scheduler controller started. 2 task(s) loaded and pending.", kLog))
      << server.Log(kLog) << server.Stderr();
  ASSERT_TRUE(server.WaitLog("  * Finished backing up files", kLog)) << server.Log(kLog);
  ASSERT_TRUE(server.WaitLog("  * Finished backing up NP6 log files", kLog)) << server.Log(kLog);
  EXPECT_TRUE(InOrder(server.Log(kLog), {"Start loading configuration data...",
                                         "Configuration data was successfully loaded.",
                                         "Archive logger started for path : " + server.Folder() + "Logs",
                                         "Finished loading configuration data.",
                                         "Starting task scheduler controller...",
                                         "Start adjusting first run for loaded tasks...",
                                         "Finished adjusting first run for loaded tasks...",
                                         "Task scheduler controller started. 2 task(s) loaded and pending."}))
      << server.Log(kLog);
  EXPECT_TRUE(server.WaitLog("Execution of task LogBackup has finished. ", kLog));

  EXPECT_EQ(ZipListing(server.Folder() + "Logs/Backup/log" + y + ".zip"),
            "Bar_" + y + ".log\nFoo_" + y + ".log\nSub/Baz_" + y + ".log\n");
  EXPECT_FALSE(fs::exists(server.Folder() + "Logs/Foo_" + y + ".log"));
  EXPECT_FALSE(fs::exists(server.Folder() + "Logs/Bar_" + y + ".log"));
  EXPECT_TRUE(fs::exists(server.Folder() + "Logs/Sub/Baz_" + y + ".log"));
  EXPECT_EQ(ZipListing(server.Folder() + "Data/NP6/Backup/" + y + ".zip"), y + "/NP6Order_1.xml\n");
  EXPECT_FALSE(fs::exists(server.Folder() + "Data/NP6/" + y));
  EXPECT_EQ(ZipListing(server.Folder() + "Data/NP6/Backup/" + weekAgo + ".zip"), weekAgo + "/NP6Order_2.xml\n");
  EXPECT_FALSE(fs::exists(server.Folder() + "Data/NP6/" + weekAgo));
  EXPECT_FALSE(fs::exists(oldArchive));

  server.Signal(SIGUSR2);  // Stop
  EXPECT_TRUE(server.WaitLog("Task scheduler controller stopped.", kLog)) << server.Log(kLog);
}

TEST(HousekeepingServerTest, WithoutAScheduleTheServerStartsAndSaysSo) {
  TServerProcess server;
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
  EXPECT_TRUE(server.WaitLog("Task scheduler controller could not start.", kLog)) << server.Log(kLog);
}

TEST(HousekeepingServerTest, KillingTheServerWhileItWritesAnArchiveLosesNothing) {
  TServerProcess server;
  ScheduleBackups(server);
  const std::string y = Yesterday();
  const std::string logs = server.Folder() + "Logs/";
  const std::string archive = logs + "Backup/log" + y + ".zip";
  // The previous run's archive of the day.
  WriteFile(server.Folder() + "previous/Prev_" + y + ".log", "earlier");
  ASSERT_EQ(RunCommand({"sh", "-c", "cd '" + server.Folder() + "previous' && mkdir -p '" + logs + "Backup' && zip -q '" +
                                        archive + "' Prev_" + y + ".log"})
                .ExitCode,
            0);
  const std::string previous = ReadFile(archive);
  // Large logs, so that the server is caught writing them.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(logs + "Big" + std::to_string(i) + "_" + y + ".log");
    WriteFile(names.back(), IncompressibleBytes(8 << 20, i));
  }

  server.Start({"-autostart"});
  const bool writing = WaitForArchiveWrite(archive, std::chrono::seconds(60));
  server.Signal(SIGKILL);
  int code = 0;
  ASSERT_TRUE(server.WaitExit(code));
  ASSERT_TRUE(writing) << server.Log(kLog) << server.Stderr();

  EXPECT_EQ(ReadFile(archive), previous);
  EXPECT_EQ(ZipListing(archive), "Prev_" + y + ".log\n");
  for (const std::string& name : names) EXPECT_EQ(fs::file_size(name), 8u << 20) << name;
}

// A SIGTERM while a large day folder is being zipped: the backup gives up (its error line
// says so) rather than finishing the archive, the server ends cleanly, and nothing is lost:
// the day folder stays whole, or its archive is whole and holds what left the folder. No
// temporary file of the archive stays. (How long the end takes is recorded, not asserted.)
TEST(HousekeepingServerTest, SigtermDuringTheArchiveOfALargeDayEndsPromptlyAndLosesNothing) {
  TServerProcess server;
  ScheduleBackups(server);
  const std::string y = Yesterday();
  const std::string np6 = server.Folder() + "Data/NP6/";
  std::set<std::string> copies;
  const auto copy = [&](const std::string& Name, const std::string& Text) {
    WriteFile(np6 + y + "/" + Name, Text);
    copies.insert(Name);
  };
  for (int i = 0; i < 2000; ++i) copy("NP6Order_" + y + "_" + std::to_string(10000 + i) + ".xml", "<a/>");
  // Large copies that take seconds to compress, so that the server is caught writing them.
  for (int i = 0; i < 8; ++i) copy("NP6Order_" + y + "_big" + std::to_string(i) + ".xml", WordyText(16 << 20, i));

  server.Start({"-autostart"});
  const bool writing = WaitForArchiveWrite(np6 + "Backup/" + y + ".zip", std::chrono::seconds(60));
  const auto asked = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code, std::chrono::seconds(60)));
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(writing) << server.Log(kLog) << server.Stderr();
  EXPECT_TRUE(server.ExitedWith(0));
  RecordProperty("SigtermDuringArchiveMs", static_cast<int>(tookMs));
  EXPECT_TRUE(InOrder(server.Log(kLog), {"  * Start backing up NP6 files up to 1 days...",
                                         "Error backing up the NP6 log files. Reason : Stopped before the end: the "
                                         "program is ending"}))
      << server.Log(kLog);

  std::set<std::string> kept;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(np6 + y, error)) kept.insert(entry.path().filename());
  if (const std::string archive = np6 + "Backup/" + y + ".zip"; fs::exists(archive)) {
    std::istringstream listing(ZipListing(archive));
    for (std::string entry; std::getline(listing, entry);) {
      ASSERT_TRUE(entry.starts_with(y + "/")) << entry;
      kept.insert(entry.substr(y.size() + 1));
    }
  }
  EXPECT_EQ(kept, copies);
  for (const std::string& folder : {np6, np6 + "Backup/"})
    for (const auto& entry : fs::directory_iterator(folder, error))
      EXPECT_FALSE(entry.path().filename().string().starts_with(y + ".zip.")) << entry.path();
}

}  // namespace
}  // namespace korva::test
