/*
 * Tests the file helpers on files made in a temporary folder: listing and deleting by mask,
 * creating parent folders, finding files by age, appending lines, the debug log and reading XML
 * attributes. SetAge moves a file's times back or forward, so the age checks need no waiting.
 */
#include "common/FileUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <thread>

#include "common/DateTime.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

void SetAge(const std::string& file, long seconds) {
  // Access and modification times are both set; a negative age puts the file in the future.
  const std::time_t when = std::time(nullptr) - seconds;
  utimbuf times{when, when};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

TEST(FileUtilsTest, ListFilesJoinsFolderAndMaskAsTheyStand) {
  TempFolder dir;
  WriteFile(dir / "logs/a.log", "");
  WriteFile(dir / "logs/B.LOG", "");
  WriteFile(dir / "logs/c.txt", "");
  std::filesystem::create_directories(dir / "logs/sub.log");
  WriteFile(dir / "logsX.log", "");

  // The mask ignores case and the list comes back in byte order, so "B.LOG" comes before "a.log";
  // the folder "sub.log" is not listed.
  EXPECT_EQ(ListFiles(dir / "logs/", "*.log", true),
            (std::vector<std::string>{dir / "logs/B.LOG", dir / "logs/a.log"}));
  // a.log, B.LOG and c.txt; the folder is left out.
  EXPECT_EQ(ListFiles(dir / "logs/", "*.*", true).size(), 3u);
  // Without a trailing delimiter the folder name becomes the start of the file mask.
  EXPECT_EQ(ListFiles(dir / "logs", "*.log", true), std::vector<std::string>{dir / "logsX.log"});
}

TEST(FileUtilsTest, DeleteFilesReportsSuccessAlsoForNothingToDelete) {
  TempFolder dir;
  // Nothing matches, and that still counts as success.
  EXPECT_TRUE(DeleteFiles(dir.Path(), "*.log"));
  WriteFile(dir / "a.log", "");
  WriteFile(dir / "b.xml", "");
  EXPECT_TRUE(DeleteFiles(dir.Path(), "*.log"));
  EXPECT_FALSE(FileExists(dir / "a.log"));
  EXPECT_TRUE(FileExists(dir / "b.xml"));
}

TEST(FileUtilsTest, ForceFilePathCreatesParentsAndReturnsFalseOnSuccess) {
  TempFolder dir;
  // Here false means success.
  EXPECT_FALSE(ForceFilePath(dir / "x/y/z.txt"));
  EXPECT_TRUE(DirectoryExists(dir / "x/y"));
  WriteFile(dir / "blocker", "");
  // A file standing where a folder must go makes it fail.
  EXPECT_TRUE(ForceFilePath(dir / "blocker/inner/z.txt"));
}

TEST(FileUtilsTest, FindFilesOlderThanSkipsRecentAndHiddenFiles) {
  TempFolder dir;
  for (const char* name : {"old.log", "new.log", "future.log", ".hidden.log", "old.txt"})
    WriteFile(dir / name, "");
  SetAge(dir / "old.log", 600);
  SetAge(dir / ".hidden.log", 600);
  SetAge(dir / "old.txt", 600);
  SetAge(dir / "future.log", -600);
  // The stale entry shows that the list is cleared before it is filled.
  std::vector<std::string> list{"stale entry"};
  // The folder is given without a trailing delimiter, which ListFiles would not accept.
  FindFilesOlderThan(ExcludeTrailingPathDelimiter(dir.Path()), "*.log", list, 60);
  std::sort(list.begin(), list.end());
  // future.log, ten minutes ahead, counts as not recent, as in IsFileRecent; the hidden file and
  // the .txt file are skipped.
  EXPECT_EQ(list, (std::vector<std::string>{dir / "future.log", dir / "old.log"}));

  FindFilesOlderThan(dir / "missing", "*.log", list, 60);
  // A missing folder leaves an empty list rather than failing.
  EXPECT_TRUE(list.empty());
}

TEST(FileUtilsTest, IsFileRecentComparesWholeSecondsInBothDirections) {
  const std::time_t now = std::time(nullptr);
  // The distance from now counts in either direction: 100 seconds lies within 120, and 200 does
  // not on either side.
  EXPECT_TRUE(IsFileRecent(now, 2));
  EXPECT_TRUE(IsFileRecent(now - 100, 120));
  EXPECT_FALSE(IsFileRecent(now - 200, 120));
  EXPECT_FALSE(IsFileRecent(now + 200, 120));
}

TEST(FileUtilsTest, AppendLineToFileCreatesFolderAndAppendsCrLfLines) {
  TempFolder dir;
  AppendLineToFile("one", dir / "a/b/f.txt");
  AppendLineToFile("two", dir / "a/b/f.txt");
  EXPECT_EQ(ReadFile(dir / "a/b/f.txt"), "one\r\ntwo\r\n");
  // f.txt is a file, so no folder can be made under it; the failure is not thrown.
  AppendLineToFile("lost", dir / "a/b/f.txt/impossible");  // swallowed
}

TEST(FileUtilsTest, WriteDebugLogWritesTimeThreadIdAndTextToTheDebugFolder) {
  // Its own prefix keeps this file apart from the one DebugLogTest writes on the same day.
  const std::string prefix = "FileUtilsTest" + std::to_string(::getpid()) + "_";
  const std::string file = DebugFolder() + prefix + FormatDateTime("yymmdd", Now()) + ".log";
  WriteDebugLog(prefix, "hello");
  const std::string text = ReadFile(file);
  std::filesystem::remove(file);
  ASSERT_GE(text.size(), 9u);
  EXPECT_EQ(text.substr(9), " [" + std::to_string(::gettid()) + "] hello\r\n");
}

TEST(FileUtilsTest, XmlAttributeReaders) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<Item ID="42" Bad="12a" Name="Fries">text</Item>)"));
  const pugi::xml_node item = doc.child("Item");
  // Attribute names match without regard to case.
  EXPECT_EQ(ReadXmlAttribute(item, "id", "-"), "42");
  EXPECT_EQ(ReadXmlAttribute(item, "missing", "-"), "-");
  EXPECT_EQ(ReadXmlAttribute(item.first_child(), "id", "-"), "-");  // a text node
  EXPECT_EQ(ReadXmlAttribute(pugi::xml_node(), "id", "-"), "-");
  EXPECT_EQ(ReadXmlAttributeInt(item, "Id", 0), 42);
  // "12a" gives the default rather than 12, because the whole value must be a number.
  EXPECT_EQ(ReadXmlAttributeInt(item, "bad", -1), -1);
  EXPECT_EQ(ReadXmlAttributeInt(item, "name", -1), -1);
}

}  // namespace
}  // namespace korva
