/*
 * Tests the file helpers against a real temporary folder: bounded reads, listing by mask, kind
 * checks that do not follow links, copies that keep or replace a target, writes that pick a free
 * name, deletion, creating parent folders, age filters and line appends. Each test makes its own
 * TempFolder, shapes it with the support helpers and POSIX calls (utime to age files, mkfifo for
 * pipes, mmap to hold an old file, a file size limit as a full disk), then checks both the return
 * value and what the folder holds afterwards. Names is how a leftover temporary file would show
 * up.
 */
#include "common/platform/FileSystem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/DateTime.h"
#include "common/Object.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// A negative age gives a time in the future. Both the access time and the modification time get
// the same value.
void SetAge(const std::string& file, long seconds) {
  const std::time_t when = std::time(nullptr) - seconds;
  utimbuf times{when, when};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

// The names in a folder, sorted (no temporary file may stay behind).
std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> names;
  // Only the bare file name is kept, so results compare against plain names. The directory order
  // is unspecified, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(Folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSystemTest, ReadWholeFileReadsUpToItsBoundAndSaysWhyNot) {
  TempFolder temp;
  WriteFile(temp / "four.txt", "abcd");
  // The bound is inclusive: the 4-byte file with a bound of 4 is read.
  const TFileRead read = ReadWholeFile(temp / "four.txt", 4);
  EXPECT_TRUE(read.Ok());
  EXPECT_EQ(read.Content, "abcd");
  // One byte over the bound: the status is TooLarge, the real size (4) is still reported and no
  // content is returned.
  const TFileRead large = ReadWholeFile(temp / "four.txt", 3);
  EXPECT_EQ(large.Status, TFileRead::TStatus::TooLarge);
  EXPECT_EQ(large.Size, 4u);
  EXPECT_TRUE(large.Content.empty());
  EXPECT_EQ(ReadWholeFile(temp / "none.txt", 4).Status, TFileRead::TStatus::Missing);
  // A folder is reported as NotAFile, not as Missing.
  EXPECT_EQ(ReadWholeFile(temp.Path(), 4).Status, TFileRead::TStatus::NotAFile);
  WriteFile(temp / "empty.txt", "");
  // Zero bytes against a bound of zero is within the bound.
  EXPECT_TRUE(ReadWholeFile(temp / "empty.txt", 0).Ok());
}

TEST(FileSystemTest, ListFilesJoinsFolderAndMaskAsTheyStand) {
  TempFolder dir;
  WriteFile(dir / "logs/a.log", "");
  WriteFile(dir / "logs/B.LOG", "");
  WriteFile(dir / "logs/c.txt", "");
  std::filesystem::create_directories(dir / "logs/sub.log");
  ASSERT_EQ(::mkfifo((dir / "logs/pipe.log").c_str(), 0600), 0);  // opening it would block
  WriteFile(dir / "logsX.log", "");

  // The mask matches regardless of case (B.LOG is found). The folder sub.log and the pipe pipe.log
  // are left out. The expected order is a byte-wise sort, with capitals first.
  EXPECT_EQ(ListFiles(dir / "logs/", "*.log", true),
            (std::vector<std::string>{dir / "logs/B.LOG", dir / "logs/a.log"}));
  // "*.*" matches the three regular files a.log, B.LOG and c.txt, but not the folder or the pipe.
  EXPECT_EQ(ListFiles(dir / "logs/", "*.*", true).size(), 3u);
  // Without a trailing delimiter the folder name becomes the start of the file mask.
  EXPECT_EQ(ListFiles(dir / "logs", "*.log", true), std::vector<std::string>{dir / "logsX.log"});
}

TEST(FileSystemTest, FileKindOfDoesNotFollowLinks) {
  TempFolder dir;
  WriteFile(dir / "file", "");
  // The link points at a folder, yet it must be reported as Link, which shows the link itself is
  // examined.
  std::filesystem::create_directory_symlink(dir.Path(), dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(FileKindOf(dir / "file"), TFileKind::File);
  EXPECT_EQ(FileKindOf(dir.Path()), TFileKind::Folder);
  EXPECT_EQ(FileKindOf(dir / "link"), TFileKind::Link);
  EXPECT_EQ(FileKindOf(dir / "pipe"), TFileKind::Other);
  EXPECT_EQ(FileKindOf(dir / "none"), TFileKind::None);
}

TEST(FileSystemTest, CopyFileIfMissingNeverReplaces) {
  TempFolder dir;
  WriteFile(dir / "shipped", "shipped");
  EXPECT_TRUE(CopyFileIfMissing(dir / "shipped", dir / "copy"));
  EXPECT_EQ(ReadFile(dir / "copy"), "shipped");
  WriteFile(dir / "own", "own");
  // An existing destination counts as success and its content stays as it was.
  EXPECT_TRUE(CopyFileIfMissing(dir / "shipped", dir / "own"));
  EXPECT_EQ(ReadFile(dir / "own"), "own");
  std::string reason;
  // The reason is the system's error text for the failed open of the source.
  EXPECT_FALSE(CopyFileIfMissing(dir / "none", dir / "other", &reason));
  EXPECT_EQ(reason, "No such file or directory");
  // The failed copy created no "other" and left no temporary file.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"copy", "own", "shipped"}));
}

TEST(FileSystemTest, CopyFileOverReplacesTheFileByARenameSoThatAMappedOldFileStaysIntact) {
  TempFolder dir;
  // Three pages, so that the mapping spans several pages of the old file.
  const std::string old(3 * 4096, 'o');
  WriteFile(dir / "module.so", old);
  const std::string delivered = std::string(5000, 'n') + "new";
  WriteFile(dir / "source.so", delivered);
  ASSERT_EQ(::chmod((dir / "source.so").c_str(), 0750), 0);

  // The old file mapped as a loaded module is.
  const int fd = ::open((dir / "module.so").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A private read-only mapping stays valid after its descriptor is closed, just as a loaded
  // module's does.
  void* mapped = ::mmap(nullptr, old.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);

  std::string reason;
  EXPECT_TRUE(CopyFileOver(dir / "source.so", dir / "module.so", &reason)) << reason;
  // The mapped bytes are still the old ones, so the old file was not written over in place. The
  // name now leads to a new file.
  EXPECT_EQ(std::string(static_cast<const char*>(mapped), old.size()), old);
  ::munmap(mapped, old.size());
  EXPECT_EQ(ReadFile(dir / "module.so"), delivered);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "module.so").c_str(), &info), 0);
  // The permission bits of the source (0750) are carried over to the replacement.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"module.so", "source.so"}));
}

TEST(FileSystemTest, AFailedCopyGivesTheSystemsMessageAndLeavesNoTemporaryFile) {
  struct TCase {
    const char* Name;
    std::string From, To, Reason;
  };
  TempFolder dir;
  WriteFile(dir / "source", "data");
  WriteFile(dir / "target", "kept");
  std::filesystem::create_directories(dir / "folder");
  // Each case must fail with the system's own message and leave the target file and the folder
  // listing unchanged.
  const std::vector<TCase> cases = {
      {"missing source", dir / "none", dir / "target", "No such file or directory"},
      {"missing destination folder", dir / "source", dir / "sub/target", "No such file or directory"},
      {"destination is a folder", dir / "source", dir / "folder", "Is a directory"},
      {"source is a folder", dir / "folder", dir / "target", "Invalid argument"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string reason;
    EXPECT_FALSE(CopyFileOver(c.From, c.To, &reason));
    EXPECT_EQ(reason, c.Reason);
    EXPECT_EQ(ReadFile(dir / "target"), "kept");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"folder", "source", "target"}));
  }
}

TEST(FileSystemTest, WriteNewFileNeverReplacesAFileAndTakesTheNextFreeName) {
  TempFolder dir;
  // The first file takes the bare name, the next one takes the suffix _1.
  EXPECT_EQ(WriteNewFile(dir.Path(), "copy", ".xml", "first"), dir / "copy.xml");
  EXPECT_EQ(WriteNewFile(dir.Path(), "copy", ".xml", "second"), dir / "copy_1.xml");
  WriteFile(dir / "copy_2.xml", "someone else's");
  // copy_2.xml already exists, so the next free number, 3, is used.
  EXPECT_EQ(WriteNewFile(dir.Path(), "copy", ".xml", "third"), dir / "copy_3.xml");
  EXPECT_EQ(ReadFile(dir / "copy.xml"), "first");
  EXPECT_EQ(ReadFile(dir / "copy_1.xml"), "second");
  EXPECT_EQ(ReadFile(dir / "copy_2.xml"), "someone else's");
  EXPECT_EQ(ReadFile(dir / "copy_3.xml"), "third");

  // Writers of one name at the same moment each keep a file of their own.
  constexpr int kWriters = 8;
  std::filesystem::create_directories(dir / "race");
  std::vector<std::thread> writers;
  // Eight threads write the same name at once, each with its own index as content.
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] { WriteNewFile(dir / "race", "same", ".xml", std::to_string(i)); });
  for (auto& writer : writers) writer.join();
  std::vector<std::string> contents;
  for (const std::string& name : Names(dir / "race")) contents.push_back(ReadFile(dir / ("race/" + name)));
  std::sort(contents.begin(), contents.end());
  // Finding all eight contents shows that no writer replaced another's file.
  EXPECT_EQ(contents, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST(FileSystemTest, WriteNewFileThatCannotWriteLeavesNothing) {
  TempFolder dir;
  try {
    WriteNewFile(dir / "missing", "copy", ".xml", "x");
    ADD_FAILURE() << "no folder to write in";
  } catch (const Exception& e) {
    // The message quotes the full path it tried and ends with the system's error text.
    EXPECT_EQ(e.Message(), "Cannot create \"" + (dir / "missing/copy.xml") + "\": No such file or directory");
  }
  // A disk that takes no more bytes: a file size limit acts as a full disk.
  std::filesystem::create_directories(dir / "full");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going past the size limit would otherwise end the process with SIGXFSZ. With the signal
  // ignored, the write fails instead.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, to 4096 bytes. The hard limit stays, so the old limit can be
  // restored.
  const rlimit limit{4096, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // 8192 bytes cannot fit under the 4096-byte limit.
  EXPECT_THROW(WriteNewFile(dir / "full", "copy", ".xml", std::string(8192, 'x')), Exception);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previousHandler);
  // The partly written file must not remain.
  EXPECT_TRUE(Names(dir / "full").empty());
}

TEST(FileSystemTest, DeleteFilesReportsSuccessAlsoForNothingToDelete) {
  TempFolder dir;
  // No match in an empty folder still counts as success.
  EXPECT_TRUE(DeleteFiles(dir.Path(), "*.log"));
  WriteFile(dir / "a.log", "");
  WriteFile(dir / "b.xml", "");
  EXPECT_TRUE(DeleteFiles(dir.Path(), "*.log"));
  EXPECT_FALSE(FileExists(dir / "a.log"));
  EXPECT_TRUE(FileExists(dir / "b.xml"));
}

TEST(FileSystemTest, PrepareFilePathCreatesParentsAndSaysWhetherItCould) {
  TempFolder dir;
  EXPECT_TRUE(PrepareFilePath(dir / "x/y/z.txt"));
  EXPECT_TRUE(DirectoryExists(dir / "x/y"));
  WriteFile(dir / "blocker", "");
  // A file named blocker stands where a folder must be created, so preparing the path fails.
  EXPECT_FALSE(PrepareFilePath(dir / "blocker/inner/z.txt"));
}

TEST(FileSystemTest, FindFilesOlderThanSkipsRecentAndHiddenFiles) {
  TempFolder dir;
  for (const char* name : {"old.log", "new.log", "future.log", ".hidden.log", "old.txt"})
    WriteFile(dir / name, "");
  SetAge(dir / "old.log", 600);
  SetAge(dir / ".hidden.log", 600);
  SetAge(dir / "old.txt", 600);
  SetAge(dir / "future.log", -600);
  // The stale entry must be gone afterwards, so the list is replaced rather than appended to.
  std::vector<std::string> list{"stale entry"};
  FindFilesOlderThan(ExcludeTrailingPathDelimiter(dir.Path()), "*.log", list, 60);
  std::sort(list.begin(), list.end());
  // future.log, set 600 s ahead, counts as old just like old.log. The hidden .log file and the
  // .txt file are left out.
  EXPECT_EQ(list, (std::vector<std::string>{dir / "future.log", dir / "old.log"}));

  FindFilesOlderThan(dir / "missing", "*.log", list, 60);
  // A missing folder empties the list.
  EXPECT_TRUE(list.empty());
}

TEST(FileSystemTest, IsFileRecentComparesWholeSecondsInBothDirections) {
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(IsFileRecent(now, 2));
  EXPECT_TRUE(IsFileRecent(now - 100, 120));
  EXPECT_FALSE(IsFileRecent(now - 200, 120));
  // A time 200 s ahead is as far off as one 200 s back, so it is not recent.
  EXPECT_FALSE(IsFileRecent(now + 200, 120));
}

TEST(FileSystemTest, AppendLineToFileCreatesFolderAndAppendsCrLfLines) {
  TempFolder dir;
  AppendLineToFile("one", dir / "a/b/f.txt");
  AppendLineToFile("two", dir / "a/b/f.txt");
  // Each line ends in CR LF, and the second call appends rather than replaces.
  EXPECT_EQ(ReadFile(dir / "a/b/f.txt"), "one\r\ntwo\r\n");
  // The parent path is a file, so no folder can be created there. The call must not throw.
  AppendLineToFile("lost", dir / "a/b/f.txt/impossible");  // swallowed
}

}  // namespace
}  // namespace korva
