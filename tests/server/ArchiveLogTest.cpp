/*
 * Tests TArchiveLog::BackupLogFiles on a temporary Logs folder. Logs stamped with a past day's
 * yymmdd are zipped into Backup/log<stamp>.zip and removed from the top folder, while files older
 * than the history are pruned. The fixture builds paths under Root, writes each file with its own
 * name as content, and backdates files by setting their last write time. Each test runs the
 * archiver and then checks the zip listing and which files remain, including after a failed
 * archive and a killed write.
 */
#include "server/ArchiveLog.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "common/platform/Paths.h"
#include "common/platform/Zip.h"
#include "support/Archives.h"
#include "support/Command.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::TempFolder;
using test::ZipListing;
using test::WriteFile;

// DaysAgo is subtracted from Now() as whole days, so Stamp(1) is yesterday's yymmdd and Stamp(0)
// is today's.
std::string Stamp(int DaysAgo) { return FormatDateTime("yymmdd", Now() - DaysAgo); }

// Sets the file's last write to Seconds ago.
void Age(const std::string& File, int Seconds) {
  // Backdating the last write time is how the tests place a file outside or inside the history.
  fs::last_write_time(File, fs::file_time_type::clock::now() - std::chrono::seconds(Seconds));
}

class ArchiveLogTest : public ::testing::Test {
 protected:
  std::string Log(const std::string& Name) { return Root / ("Logs/" + Name); }
  std::string Archive(int DaysAgo) { return Log("Backup/log" + Stamp(DaysAgo) + ".zip"); }
  void Write(const std::string& Name, int AgeSeconds = 0) {
    WriteFile(Log(Name), Name);
    if (AgeSeconds) Age(Log(Name), AgeSeconds);
  }

  TempFolder Root;
  // A second TArchiveLog on the same folder is built in the forked child, so both work on the same
  // files.
  IPtr<TArchiveLog> Archiver = IPtr<TArchiveLog>(new TArchiveLog(Root / "Logs"));
};

TEST_F(ArchiveLogTest, ZipsYesterdaysLogsWithSubfoldersAndPrunesOldFiles) {
  const std::string y = Stamp(1);
  Write("Foo_" + y + ".log");
  Write("Bar_" + y + ".log");
  Write("Errors/Foo_Errors_" + y + ".log");
  Write("Foo_" + Stamp(0) + ".log");
  Write("Old_" + Stamp(3) + ".log", 3 * 86400);  // outside the history: pruned, never zipped
  // This file has no day stamp, but at two days old it is still pruned with a history of one day.
  Write("notes.txt", 2 * 86400);

  Archiver->BackupLogFiles(1);
  EXPECT_EQ(ZipListing(Archive(1)), "Bar_" + y + ".log\nErrors/Foo_Errors_" + y + ".log\nFoo_" + y + ".log\n");
  EXPECT_FALSE(FileExists(Log("Foo_" + y + ".log")));
  EXPECT_FALSE(FileExists(Log("Bar_" + y + ".log")));
  EXPECT_TRUE(FileExists(Log("Errors/Foo_Errors_" + y + ".log")));  // subfolders keep theirs
  EXPECT_TRUE(FileExists(Log("Foo_" + Stamp(0) + ".log")));          // today is never touched
  EXPECT_FALSE(FileExists(Log("Old_" + Stamp(3) + ".log")));
  EXPECT_FALSE(FileExists(Log("notes.txt")));
  EXPECT_FALSE(FileExists(Archive(3)));

  // A later run adds that day's new logs to its archive, replacing same names.
  WriteFile(Log("Bar_" + y + ".log"), "second");
  Archiver->BackupLogFiles(1);
  EXPECT_EQ(ZipListing(Archive(1)), "Bar_" + y + ".log\nErrors/Foo_Errors_" + y + ".log\nFoo_" + y + ".log\n");
  // unzip -p prints the entry's content, which shows the later run replaced the entry rather than
  // keeping the first copy.
  EXPECT_EQ(RunCommand({"unzip", "-p", Archive(1), "Bar_" + y + ".log"}).Output, "second");
}

TEST_F(ArchiveLogTest, DayWhoseArchiveFailsKeepsItsLogsForTheNextRun) {
  const std::string y = Stamp(2);
  Write("Foo_" + y + ".log", 2 * 86400 + 60);
  // A file that is no zip stands where the day's archive goes, so adding to it fails.
  WriteFile(Archive(2), "a damaged archive");
  Age(Archive(2), 60);

  Archiver->BackupLogFiles(2);
  EXPECT_TRUE(FileExists(Log("Foo_" + y + ".log")));  // older than a day, kept all the same
  EXPECT_EQ(ReadFile(Archive(2)), "a damaged archive");

  // Once the damaged archive is gone, the next run can create the archive and finally take the
  // kept log.
  fs::remove(Archive(2));
  Archiver->BackupLogFiles(2);
  EXPECT_EQ(ZipListing(Archive(2)), "Foo_" + y + ".log\n");
  EXPECT_FALSE(FileExists(Log("Foo_" + y + ".log")));
}

TEST_F(ArchiveLogTest, ArchivesArePrunedAfterTheHistory) {
  Write("Backup/log" + Stamp(5) + ".zip", 5 * 86400);
  Write("Backup/log" + Stamp(1) + ".zip", 1 * 86400);
  Write("Backup/Kept/folder.zip", 9 * 86400);  // folders are left alone
  Archiver->BackupLogFiles(2);
  EXPECT_FALSE(FileExists(Archive(5)));
  EXPECT_TRUE(FileExists(Archive(1)));
  EXPECT_TRUE(FileExists(Log("Backup/Kept/folder.zip")));

  // No history: every archive older than a moment goes, fresh logs stay.
  Write("Fresh_" + Stamp(0) + ".log");
  Age(Archive(1), 10);
  Archiver->BackupLogFiles(0);
  EXPECT_FALSE(FileExists(Archive(1)));
  EXPECT_TRUE(FileExists(Log("Fresh_" + Stamp(0) + ".log")));

  // A negative history is rejected with an exception rather than treated as zero.
  EXPECT_THROW(Archiver->BackupLogFiles(-1), Exception);
}

// A process killed while it writes a day's archive leaves the previous archive readable
// and every log of the day in place.
TEST_F(ArchiveLogTest, KillDuringAnArchiveWriteLosesNothing) {
  const std::string y = Stamp(1);
  Write("Prev_" + y + ".log");
  Archiver->BackupLogFiles(1);
  ASSERT_EQ(ZipListing(Archive(1)), "Prev_" + y + ".log\n");
  const std::string previous = ReadFile(Archive(1));

  std::vector<std::string> logs;
  for (int i = 0; i < 8; ++i) {
    logs.push_back("Big" + std::to_string(i) + "_" + y + ".log");
    // Eight incompressible 8 MiB logs make the archive write last long enough for the kill to land
    // in the middle of it.
    WriteFile(Log(logs.back()), test::IncompressibleBytes(8 << 20, i));
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without running the parent's test teardown or static destructors.
    TArchiveLog(Root / "Logs").BackupLogFiles(1);
    ::_exit(0);
  }
  const bool writing = test::WaitForArchiveWrite(Archive(1), std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(writing) << "the archive was written before the kill";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The previous archive must be byte for byte unchanged, so the killed run never wrote over it in
  // place.
  EXPECT_EQ(ReadFile(Archive(1)), previous);
  EXPECT_EQ(RunCommand({"unzip", "-tq", Archive(1)}).ExitCode, 0);
  for (const std::string& log : logs) EXPECT_EQ(fs::file_size(Log(log)), 8u << 20) << log;

  // The next run finishes the day and removes what the killed one left.
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(Log("Backup")))
    if (entry.path().filename() != "log" + y + ".zip") leftovers.push_back(entry.path());
  // Exactly one partial file is expected besides the archive, namely what the killed write left.
  ASSERT_EQ(leftovers.size(), 1u);
  // The partial file is backdated two minutes so the next run treats it as abandoned and removes
  // it.
  fs::last_write_time(leftovers[0], fs::file_time_type::clock::now() - std::chrono::minutes(2));
  Archiver->BackupLogFiles(1);
  EXPECT_FALSE(fs::exists(leftovers[0]));
  EXPECT_EQ(RunCommand({"unzip", "-tq", Archive(1)}).ExitCode, 0);
  for (const std::string& log : logs) EXPECT_FALSE(FileExists(Log(log))) << log;
}

}  // namespace
}  // namespace korva
