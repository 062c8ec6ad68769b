/*
 * Exercises the zip helpers against real files in a temporary folder: archiving files matched by a
 * mask or given as a list, deleting files whose archived copy matches, and extracting with and
 * without a package password. Each call's result text is checked through LastZipResult and, where
 * one is passed, a TZipReport. Archives are also written or read with unzip, zip, python3's
 * zipfile and libzip directly. Tree and PythonZip are the shared helpers, and each test owns its
 * own TempFolder.
 */
#include "common/platform/Zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/Archives.h"
#include "support/Command.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::TempFolder;
using test::ZipListing;
using test::WriteFile;

// Everything below Folder, as sorted relative names ("a", "a/b"...).
std::string Tree(const std::string& Folder) {
  // Names are relative and generic, then sorted so the text does not depend on the iterator's
  // order. Folders get lines of their own, e.g. "media", "media/img", "media/img/logo.png".
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder))
    names.push_back(entry.path().lexically_relative(Folder).generic_string());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return text;
}

// Writes an archive with Python's zipfile: each pair is an entry name and its content; a
// content starting with "->" makes the entry a symbolic link to the rest.
void PythonZip(const std::string& Archive, const std::vector<std::pair<std::string, std::string>>& Entries) {
  // Entries reach the script as argv pairs after the archive path. In zipfile, create_system 3
  // together with mode 0o120777 shifted into the high 16 bits of external_attr marks a Unix
  // symbolic link, and the entry's content is its target.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "args = sys.argv[2:]\n"
      "for name, data in zip(args[0::2], args[1::2]):\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    if data.startswith('->'):\n"
      "        info.create_system = 3\n"
      "        info.external_attr = 0o120777 << 16\n"
      "        data = data[2:]\n"
      "    z.writestr(info, data)\n"
      "z.close()\n";
  std::vector<std::string> argv{"python3", "-c", script, Archive};
  for (const auto& [name, data] : Entries) {
    argv.push_back(name);
    argv.push_back(data);
  }
  // A nonzero exit fails the test with python's output as the message. An ASSERT inside a void
  // helper returns only from the helper, so the caller carries on.
  const auto result = RunCommand(argv);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
}

TEST(ZipTest, AddsMatchingFilesWithTheirSubfoldersAndReplacesEntries) {
  TempFolder temp;
  const std::string logs = temp / "Logs";
  WriteFile(logs + "/Foo_201211.log", "foo");
  WriteFile(logs + "/sub/Bar_201211.log", "bar");
  WriteFile(logs + "/Foo_201210.log", "other day");
  const std::string archive = logs + "/Backup/log201211.zip";

  TZipReport report;
  // The mask matches at any depth below logs, so the sub folder's file is taken and Foo_201210 is
  // not. The archive's own Backup folder lies inside logs.
  ASSERT_TRUE(ZipFilesWithSubdir(logs, "*201211.log", archive, &report));
  EXPECT_EQ(LastZipResult(), "OK . ADD *201211.log->" + archive + ".Count 2 file(s). Archive count :2");
  EXPECT_EQ(report.Text, LastZipResult());
  EXPECT_EQ(report.Files, (std::vector<std::string>{logs + "/Foo_201211.log", logs + "/sub/Bar_201211.log"}));
  EXPECT_EQ(ZipListing(archive), "Foo_201211.log\nsub/Bar_201211.log\n");

  // Second run: Foo is rewritten and Baz is new, so three files go in. Foo's entry is replaced in
  // place, giving three entries rather than four, and unzip reads the later content.
  WriteFile(logs + "/Foo_201211.log", "foo, later");
  WriteFile(logs + "/Baz_201211.log", "baz");
  ASSERT_TRUE(ZipFilesWithSubdir(logs, "*201211.log", archive));
  EXPECT_EQ(LastZipResult(), "OK . ADD *201211.log->" + archive + ".Count 3 file(s). Archive count :3");
  EXPECT_EQ(ZipListing(archive), "Foo_201211.log\nsub/Bar_201211.log\nBaz_201211.log\n");
  EXPECT_EQ(RunCommand({"unzip", "-p", archive, "Foo_201211.log"}).Output, "foo, later");
}

TEST(ZipTest, MaskWithAFolderKeepsThePathBelowTheBase) {
  TempFolder temp;
  WriteFile(temp / "201211/NP6Order_1.xml", "<a/>");
  WriteFile(temp / "201211/notes.txt", "x");
  WriteFile(temp / "201212/NP6Order_2.xml", "<b/>");
  // The mask's folder part selects 201211 only, and each entry keeps that folder because names are
  // taken relative to the base. notes.txt fails the *.xml part.
  ASSERT_TRUE(ZipFilesWithSubdir(temp.Path(), "201211/*.xml", temp / "201211.zip"));
  EXPECT_EQ(ZipListing(temp / "201211.zip"), "201211/NP6Order_1.xml\n");
}

TEST(ZipTest, NothingMatchingWritesNoArchive) {
  TempFolder temp;
  // No match still returns true and reports a count of 0, but no archive file is created.
  ASSERT_TRUE(ZipFilesWithSubdir(temp.Path(), "*.log", temp / "Backup/none.zip"));
  EXPECT_EQ(LastZipResult(), "OK . ADD *.log->" + temp / "Backup/none.zip" + ".Count 0 file(s). Archive count :0");
  EXPECT_FALSE(std::filesystem::exists(temp / "Backup/none.zip"));
}

TEST(ZipTest, AddingToADamagedArchiveFailsAndLeavesIt) {
  TempFolder temp;
  WriteFile(temp / "a.log", "a");
  WriteFile(temp / "bad.zip", "this is no zip archive, only text that is long enough");
  TZipReport report;
  // The text file is opened as an archive and rejected. The result is NOK with libzip's error, no
  // files are reported, and the file is left byte for byte.
  EXPECT_FALSE(ZipFilesWithSubdir(temp.Path(), "*.log", temp / "bad.zip", &report));
  EXPECT_EQ(report.Text, "NOK . ADD *.log->" + temp / "bad.zip" + "Error:Not a zip archive");
  EXPECT_EQ(LastZipResult(), report.Text);
  EXPECT_TRUE(report.Files.empty());
  EXPECT_EQ(ReadFile(temp / "bad.zip"), "this is no zip archive, only text that is long enough");
}

// A stop while the archive is being written: the call gives up, the previous archive
// stays as it was and libzip's temporary file goes.
TEST(ZipTest, AStopWhileWritingLeavesThePreviousArchiveAndNoTemporaryFile) {
  TempFolder temp;
  WriteFile(temp / "logs/Prev_201211.log", "earlier");
  const std::string archive = temp / "Backup/log201211.zip";
  ASSERT_TRUE(ZipFilesWithSubdir(temp / "logs", "*201211.log", archive));
  const std::string previous = ReadFile(archive);
  // Eight incompressible files of 8 << 20 bytes (8 MiB) each make the write long enough for the
  // stop to land during it.
  for (int i = 0; i < 8; ++i) WriteFile(temp / ("logs/Big" + std::to_string(i) + "_201211.log"), test::IncompressibleBytes(8 << 20, i));

  std::stop_source stop;
  TZipReport report;
  // The writer runs on its own thread with the stop token. The main thread waits until the archive
  // write has begun, then requests the stop.
  std::thread writer([&] { ZipFilesWithSubdir(temp / "logs", "*201211.log", archive, &report, stop.get_token()); });
  const bool writing = test::WaitForArchiveWrite(archive, std::chrono::seconds(30));
  stop.request_stop();
  writer.join();
  // This is asserted only after join, so a failed wait never leaves a joinable thread behind when
  // the test returns.
  ASSERT_TRUE(writing);
  EXPECT_FALSE(report.Ok) << "the write went on to the end";
  EXPECT_EQ(report.Text, "NOK . ADD *201211.log->" + archive + "Error:" + ZipStoppedText);
  EXPECT_TRUE(report.Files.empty());
  EXPECT_EQ(ReadFile(archive), previous);
  // Only the archive remains in Backup, so the temporary file written beside it was removed.
  EXPECT_EQ(Tree(temp / "Backup"), "log201211.zip\n");
  // Stopped before it began: nothing is written either.
  EXPECT_FALSE(ZipFilesWithSubdir(temp / "logs", "*201211.log", archive, &report, stop.get_token()));
  EXPECT_EQ(ReadFile(archive), previous);
}

// A listed file whose entry name the archive holds already goes in under the next free
// name: nothing archived before is replaced.
TEST(ZipTest, AListOfFilesNeverReplacesAnEntry) {
  TempFolder temp;
  const std::string archive = temp / "Backup/201211.zip";
  WriteFile(temp / "201211/a.xml", "first a");
  WriteFile(temp / "201211/b", "first b");
  // Entry names are the files' paths relative to the base, so both go in under 201211/.
  ASSERT_TRUE(ZipFileList(temp.Path(), "201211/*", {temp / "201211/b", temp / "201211/a.xml"}, archive));
  EXPECT_EQ(ZipListing(archive), "201211/a.xml\n201211/b\n");

  WriteFile(temp / "201211/a.xml", "second a");
  WriteFile(temp / "201211/a_1.xml", "taken name");
  WriteFile(temp / "201211/b", "second b");
  // a_1.xml goes in under its own name, taking the name that a first renamed a.xml would get.
  ASSERT_TRUE(ZipFileList(temp.Path(), "201211/*", {temp / "201211/a_1.xml"}, archive));
  TZipReport report;
  // Both names are now taken, so a.xml moves on to the next free suffix, a_2.xml, and b, which has
  // no extension, becomes b_1. The suffix goes before the extension. The count in the text is 5,
  // the archive's total, not the 2 just added.
  ASSERT_TRUE(ZipFileList(temp.Path(), "201211/*", {temp / "201211/b", temp / "201211/a.xml"}, archive, &report));
  EXPECT_EQ(report.Text, "OK . ADD 201211/*->" + archive + ".Count 5 file(s). Archive count :5");
  EXPECT_EQ(report.Files, (std::vector<std::string>{temp / "201211/a.xml", temp / "201211/b"}));
  EXPECT_EQ(report.Entries, (std::vector<std::string>{"201211/a_2.xml", "201211/b_1"}));
  for (const auto& [entry, content] : std::vector<std::pair<std::string, std::string>>{{"201211/a.xml", "first a"},
                                                                                        {"201211/a_1.xml", "taken name"},
                                                                                        {"201211/a_2.xml", "second a"},
                                                                                        {"201211/b", "first b"},
                                                                                        {"201211/b_1", "second b"}})
    EXPECT_EQ(RunCommand({"unzip", "-p", archive, entry}).Output, content) << entry;
  // Both counting helpers agree on the five distinct entries.
  EXPECT_EQ(ZipEntryCount(archive), 5);
  EXPECT_EQ(ZipEntryNames(archive).size(), 5u);
}

// Only a file the archive holds byte for byte under the given entry is deleted: one written
// to since, one of the same size with other bytes, one without its entry and one paired
// with another entry stay.
TEST(ZipTest, DeletesOnlyTheFilesTheArchiveHoldsByteForByte) {
  TempFolder temp;
  const std::string archive = temp / "day.zip";
  const std::string big = test::IncompressibleBytes(100000, 1);
  const std::vector<std::pair<std::string, std::string>> archived{
      {"same.xml", "<a/>"}, {"big.xml", big}, {"empty.xml", ""}, {"grown.xml", "<b/>"}, {"changed.xml", "<c/>"},
      {"other.xml", "<d/>"}};
  std::vector<std::string> files;
  for (const auto& [name, content] : archived) {
    WriteFile(temp / name, content);
    files.push_back(temp / name);
  }
  ASSERT_TRUE(ZipFileList(temp.Path(), "*.xml", files, archive));
  // After archiving, grown changes size, changed keeps its size with other bytes, and new.xml has
  // no entry at all.
  WriteFile(temp / "grown.xml", "<b/> and more");
  WriteFile(temp / "changed.xml", "<x/>");
  WriteFile(temp / "new.xml", "<n/>");

  // Outcome per pair: same, big and empty are deleted, giving 3. grown, changed and new stay.
  // other is paired with same.xml's entry, whose bytes differ, so it stays. gone does not exist
  // and counts for nothing.
  const std::vector<std::pair<std::string, std::string>> asked{
      {temp / "same.xml", "same.xml"},       {temp / "big.xml", "big.xml"},         {temp / "empty.xml", "empty.xml"},
      {temp / "grown.xml", "grown.xml"},     {temp / "changed.xml", "changed.xml"}, {temp / "other.xml", "same.xml"},
      {temp / "new.xml", "new.xml"},         {temp / "gone.xml", "same.xml"}};
  EXPECT_EQ(DeleteArchivedFiles(archive, asked), 3u);
  // The survivors are listed along with the archive itself.
  EXPECT_EQ(Tree(temp.Path()), "changed.xml\nday.zip\ngrown.xml\nnew.xml\nother.xml\n");

  // A stop deletes nothing more; an unreadable archive deletes nothing.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(DeleteArchivedFiles(archive, {{temp / "other.xml", "other.xml"}}, stop.get_token()), Exception);
  WriteFile(temp / "bad.zip", "no archive");
  EXPECT_THROW(DeleteArchivedFiles(temp / "bad.zip", {{temp / "other.xml", "other.xml"}}), Exception);
  // Reading names from a file that is not an archive throws, while the count reports -1 instead.
  EXPECT_THROW(ZipEntryNames(temp / "bad.zip"), Exception);
  EXPECT_EQ(ZipEntryCount(temp / "bad.zip"), -1);
  EXPECT_TRUE(std::filesystem::exists(temp / "other.xml"));
}

TEST(ZipTest, ExtractsFoldersAndReplacesFiles) {
  TempFolder temp;
  WriteFile(temp / "src/top.txt", "top");
  WriteFile(temp / "src/media/img/logo.png", "png");
  // The mask * over src takes top.txt and media/img/logo.png along with their folders.
  ASSERT_TRUE(ZipFilesWithSubdir(temp / "src", "*", temp / "package.zip"));
  // A file already at the destination, which extraction must overwrite.
  WriteFile(temp / "out/top.txt", "old");

  ASSERT_TRUE(UnzipFilesWithSubdir(temp / "package.zip", temp / "out"));
  EXPECT_EQ(LastZipResult(), "OK . EXTR " + temp / "package.zip" + "->" + temp / "out" + " .Count 2 file(s). ");
  EXPECT_EQ(ReadFile(temp / "out/top.txt"), "top");
  EXPECT_EQ(ReadFile(temp / "out/media/img/logo.png"), "png");
  // Folders are created for the entry paths, while Count 2 counts files only.
  EXPECT_EQ(Tree(temp / "out"), "media\nmedia/img\nmedia/img/logo.png\ntop.txt\n");
}

TEST(ZipTest, ArchiveWithoutEntriesExtractsNothing) {
  TempFolder temp;
  // python writes an archive with no entries, since the helpers write no archive when nothing
  // matches.
  PythonZip(temp / "empty.zip", {});
  // Extracting zero files is a failure, unlike archiving zero files.
  EXPECT_FALSE(UnzipFilesWithSubdir(temp / "empty.zip", temp / "out"));
  EXPECT_EQ(LastZipResult(), "NOK. EXTR " + temp / "empty.zip" + "->" + temp / "out" + " .Error: NO files extracted");
}

TEST(ZipTest, MissingArchiveFails) {
  TempFolder temp;
  EXPECT_FALSE(UnzipFilesWithSubdir(temp / "none.zip", temp / "out"));
  EXPECT_EQ(LastZipResult(), "NOK. EXTR " + temp / "none.zip" + "->" + temp / "out" + " .Error: No such file");
}

TEST(ZipTest, PackagePasswordFromTheFileName) {
  struct Case {
    const char* Name;
    const char* Password;
  } cases[] = {
      {"content.zip", "99onetp"},
      {"/Channels/7/content.zip", "99onetp"},
      {"ab.zip", "97b.i"},
      {"a", "97"},
      {"", ""},
      {"/folder/", ""},
      {"\xc3\xa9t\xc3\xa9.zip", "233t\xe9zp"},  // the 8-bit code page: é is 233
  };
  // Cases cover a bare name, the same name under folders with the same result, a one-character
  // name, an empty name and a trailing slash (both give an empty password), and a UTF-8 name whose
  // result is in a single-byte code page.
  for (const Case& c : cases) EXPECT_EQ(PackagePassword(c.Name), c.Password) << c.Name;
}

TEST(ZipTest, EncryptedPackagesOpenWithTheirPassword) {
  TempFolder temp;
  WriteFile(temp / "src/movie.txt", "frames");
  const std::string good = temp / "content.zip";
  const std::string wrong = temp / "other.zip";
  // zip -P encrypts with the password computed from the good archive's path, while the other
  // archive gets an unrelated one.
  ASSERT_EQ(RunCommand({"sh", "-c", "cd '" + temp / "src" + "' && zip -q -P " + PackagePassword(good) + " '" + good + "' movie.txt"}).ExitCode, 0);
  ASSERT_EQ(RunCommand({"sh", "-c", "cd '" + temp / "src" + "' && zip -q -P not-the-password '" + wrong + "' movie.txt"}).ExitCode, 0);

  ASSERT_TRUE(UnzipFilesWithSubdir(good, temp / "out")) << LastZipResult();
  EXPECT_EQ(ReadFile(temp / "out/movie.txt"), "frames");

  EXPECT_FALSE(UnzipFilesWithSubdir(wrong, temp / "wrong"));
  // rfind at position 0 checks that the text begins with the prefix. The tail holds the error
  // message and is not pinned.
  EXPECT_EQ(LastZipResult().rfind("NOK. EXTR " + wrong + "->" + temp / "wrong" + " .Error: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(temp / "wrong/movie.txt"));
}

TEST(ZipTest, AesPackagesMadeWithLibzipOpenToo) {
  TempFolder temp;
  const std::string archive = temp / "aes-package.zip";
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE, &error);
  ASSERT_NE(zip, nullptr);
  static const char data[] = "aes content";
  zip_source_t* source = zip_source_buffer(zip, data, sizeof data - 1, 0);
  const zip_int64_t index = zip_file_add(zip, "dir/file.txt", source, 0);
  ASSERT_GE(index, 0);
  // This is checked after the entry is added, so the open archive is discarded unwritten when AES
  // is unavailable.
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    zip_discard(zip);
    GTEST_SKIP() << "libzip built without AES";
  }
  // The password comes from PackagePassword, as in the zip -P case, but the method here is
  // AES-256.
  ASSERT_EQ(zip_file_set_encryption(zip, index, ZIP_EM_AES_256, PackagePassword(archive).c_str()), 0);
  ASSERT_EQ(zip_close(zip), 0);

  ASSERT_TRUE(UnzipFilesWithSubdir(archive, temp / "out")) << LastZipResult();
  EXPECT_EQ(ReadFile(temp / "out/dir/file.txt"), "aes content");
}

// Nothing outside the destination is written, replaced or deleted, whatever the archive
// names; and a rejected archive writes nothing at all, not even its destination.
TEST(ZipTest, ExtractionStaysInsideTheDestination) {
  // Each archive holds a name that leaves the destination. The cases are: a parent step, an
  // absolute path, a parent step after a folder, backslash separators, a drive letter, a link to
  // the parent then followed, and a link to an absolute target beside a harmless entry.
  const std::vector<std::vector<std::pair<std::string, std::string>>> archives = {
      {{"ok.txt", "ok"}, {"../evil.txt", "evil"}},
      {{"/tmp/absolute-evil.txt", "evil"}},
      {{"a/../../evil.txt", "evil"}},
      {{"a\\..\\..\\evil.txt", "evil"}},
      {{"C:/evil.txt", "evil"}},
      {{"link", "->.."}, {"link/evil.txt", "evil"}},
      {{"ok.txt", "ok"}, {"abs", "->/etc/passwd"}},
  };
  for (const auto& entries : archives) {
    TempFolder temp;
    WriteFile(temp / "outside.txt", "keep");
    PythonZip(temp / "bad.zip", entries);
    // A snapshot of the whole temp tree, which any entry written before the rejection would
    // change.
    const std::string before = Tree(temp.Path());
    EXPECT_FALSE(UnzipFilesWithSubdir(temp / "bad.zip", temp / "out/dest")) << entries.back().first;
    EXPECT_EQ(LastZipResult().rfind("NOK. EXTR " + temp / "bad.zip" + "->" + temp / "out/dest" + " .Error: ", 0), 0u);
    // Not even out, the destination's parent, is created, so every entry is checked before
    // anything is written.
    EXPECT_FALSE(std::filesystem::exists(temp / "out")) << entries.back().first;
    EXPECT_EQ(Tree(temp.Path()), before);
    EXPECT_EQ(ReadFile(temp / "outside.txt"), "keep");
  }
}

TEST(ZipTest, LinksAlreadyInTheDestinationAreNotFollowed) {
  TempFolder temp;
  WriteFile(temp / "outside/secret.txt", "keep");
  std::filesystem::create_directories(temp / "dest");
  // dest now holds a directory symlink into outside, and the next line adds a hard link to
  // outside's file.
  std::filesystem::create_directory_symlink(temp / "outside", temp / "dest/link");
  ASSERT_EQ(::link((temp / "outside/secret.txt").c_str(), (temp / "dest/hard.txt").c_str()), 0);

  PythonZip(temp / "a.zip", {{"link/secret.txt", "overwritten"}});
  // A path through the existing symlink is refused rather than followed.
  EXPECT_FALSE(UnzipFilesWithSubdir(temp / "a.zip", temp / "dest"));
  EXPECT_EQ(ReadFile(temp / "outside/secret.txt"), "keep");

  PythonZip(temp / "b.zip", {{"hard.txt", "replaced"}});
  // Through the hard link, the entry replaces the name in dest rather than the shared content.
  // outside/secret.txt keeps its bytes, so the file is written anew and not opened in place.
  EXPECT_TRUE(UnzipFilesWithSubdir(temp / "b.zip", temp / "dest")) << LastZipResult();
  EXPECT_EQ(ReadFile(temp / "dest/hard.txt"), "replaced");
  EXPECT_EQ(ReadFile(temp / "outside/secret.txt"), "keep");
}

}  // namespace
}  // namespace korva
