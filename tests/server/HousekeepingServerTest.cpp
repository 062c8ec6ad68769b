// Housekeeping end to end: the real KorvaServer with a ScheduledTasks configuration zips
// yesterday's logs and the POS documents of the days of the history at its first chance,
// keeping every document archive; a server killed or ended while it writes an archive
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

  server.Signal(SIGUSR2);  // Stop
  EXPECT_TRUE(server.WaitLog("Task scheduler controller stopped.", kLog)) << server.Log(kLog);
}

// Sets a file's last write Days days back.
void SetAgeInDays(const std::string& File, int Days) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(Days) * 86400;
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(File.c_str(), &times), 0) << File;
}

// The document backup archives the days of its history and deletes no archive: after
// two runs, an archive written 5 days ago and the archives of the runs are all there, and
// the day folders beyond the history are as they were. With HistoryLength 0 nothing is
// archived and nothing deleted.
TEST(HousekeepingServerTest, TheDocumentBackupArchivesTheHistoryAndKeepsEveryArchive) {
  for (const int history : {1, 0}) {
    SCOPED_TRACE(history);
    TServerProcess server;
    server.SetSetting("ScheduledTasks", "TaskList", "NP6Backup", "NP6BackupParams");
    server.SetSettingsGroup("ScheduledTasks", "TaskParams", "NP6BackupParams",
                            {{"ActionType", "atMethod"},
                             {"ActionName", "BackupNP6LogFiles"},
                             {"ActionParams", "HistoryLength=" + std::to_string(history)},
                             {"RunInterval", "1 s"}});
    const std::string np6 = server.Folder() + "Data/NP6/";
    const auto day = [](int Back) { return FormatDateTime("yymmdd", Now() - Back); };
    for (const int back : {1, 3, 8}) {
      WriteFile(np6 + day(back) + "/NP6Order_" + day(back) + ".xml", "<a/>");
      WriteFile(np6 + day(back) + "/notes.txt", "kept by hand");
    }
    const std::string fiveDaysAgo = np6 + "Backup/" + day(5) + ".zip";
    WriteFile(fiveDaysAgo, "written 5 days ago");
    SetAgeInDays(fiveDaysAgo, 5);
    server.Start({"-autostart"});

    // Two runs: the second finds the first one's archives.
    ASSERT_TRUE(server.WaitLogCount("  * Finished backing up NP6 log files", 2, kLog, std::chrono::seconds(30)))
        << server.Log(kLog) << server.Stderr();
    EXPECT_EQ(ReadFile(fiveDaysAgo), "written 5 days ago");
    if (history == 1) {
      EXPECT_EQ(ZipListing(np6 + "Backup/" + day(1) + ".zip"), day(1) + "/NP6Order_" + day(1) + ".xml\n");
      EXPECT_FALSE(fs::exists(np6 + day(1)));
    }
    for (const int back : {1, 3, 8}) {
      if (back <= history) continue;
      EXPECT_EQ(ReadFile(np6 + day(back) + "/NP6Order_" + day(back) + ".xml"), "<a/>") << day(back);
      EXPECT_EQ(ReadFile(np6 + day(back) + "/notes.txt"), "kept by hand") << day(back);
      EXPECT_FALSE(fs::exists(np6 + "Backup/" + day(back) + ".zip")) << day(back);
    }
    std::set<std::string> archives;
    for (const auto& entry : fs::directory_iterator(np6 + "Backup")) archives.insert(entry.path().filename());
    std::set<std::string> expected{day(5) + ".zip"};
    if (history == 1) expected.insert(day(1) + ".zip");
    EXPECT_EQ(archives, expected);
    EXPECT_EQ(server.Log("OrdersAdapter_").find("removed"), std::string::npos) << server.Log("OrdersAdapter_");
    ExpectCleanExit(server);
  }
}

// The archive prune docs/operations.md gives the operator, run as written from a data
// folder: it exits 0 also when there is nothing to prune (no archive folder yet, no old
// archive), and deletes only the archives last written more than 90 days ago, never a
// temporary file of an archive being written.
TEST(HousekeepingServerTest, TheDocumentedArchivePruneExitsZeroAndDeletesOnlyOldArchives) {
  std::string prune;
  {
    std::istringstream doc(ReadFile(KORVA_OPERATIONS_DOC));
    for (std::string line; std::getline(doc, line);)
      if (line.find("find Data/NP6/Backup ") != std::string::npos) prune = line;
  }
  ASSERT_FALSE(prune.empty()) << "no archive prune command in docs/operations.md";
  const struct {
    std::string Name;
    std::vector<std::pair<std::string, int>> Files;  // below Data/NP6/Backup: name, age in days
    std::set<std::string> Left;                      // after the command: printed are the others
  } cases[] = {
      {"no archive folder", {}, {}},
      {"no old archive", {{"260101.zip", 89}}, {"260101.zip"}},
      {"old archives",
       {{"250101.zip", 120}, {"250102_2.zip", 91}, {"260101.zip", 1}, {"250103.zip.Ab12Cd", 120}, {"notes.txt", 120}},
       {"260101.zip", "250103.zip.Ab12Cd", "notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder data;
    const std::string backup = data / "Data/NP6/Backup/";
    for (const auto& [name, days] : c.Files) {
      WriteFile(backup + name, "zip");
      SetAgeInDays(backup + name, days);
    }
    const CommandResult pruned = RunCommand({"sh", "-c", "cd '" + data.Path() + "' && " + prune});
    EXPECT_EQ(pruned.ExitCode, 0) << prune << "\n" << pruned.Output;
    std::set<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backup, ec)) left.insert(entry.path().filename());
    EXPECT_EQ(left, c.Left);
    for (const auto& [name, days] : c.Files)
      EXPECT_EQ(pruned.Output.find(name) != std::string::npos, c.Left.count(name) == 0) << name << "\n" << pruned.Output;
  }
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
  // The document backup's own last line says that it stopped, not that it finished.
  const std::string orders = server.Log("OrdersAdapter_");
  EXPECT_TRUE(InOrder(orders, {"Start backing up NP6 logs...",
                               "NP6 logs backup stopped before the end: the program is ending. The process took "}))
      << orders;
  EXPECT_EQ(orders.find("NP6 logs backup finished"), std::string::npos) << orders;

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
