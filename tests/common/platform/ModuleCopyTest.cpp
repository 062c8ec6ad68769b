// The private copy a module is loaded from: it holds what the loader and the server read
// (checked like the file, build stamp readable), is sealed against writes, takes no
// memory for the debug information, and stays as it was when its file is written in
// place, which it then reports as changed.
#include "common/platform/ModuleCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/BuildStamp.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace korva {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TestModule;
using test::TestModuleFile;
using test::WriteFile;

// The file's bytes read through its path (the copy's /proc/self/fd/N).
std::string Bytes(const std::string& Path, size_t Count) {
  std::ifstream in(Path, std::ios::binary);
  std::string bytes(Count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(Count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

TEST(ModuleCopyTest, TheCopyHoldsTheModuleSealedAndKeepsItWhenTheFileIsWrittenInPlace) {
  test::TempFolder folder;
  const std::string file = folder.Path() + "Module.so";
  fs::copy_file(TestModuleFile(TestModule::Plain), file);
  const std::string original = ReadFile(file);

  TModuleCopy copy;
  ASSERT_TRUE(copy.Make(file)) << copy.Problem();
  EXPECT_EQ(copy.Source(), file);
  EXPECT_FALSE(copy.SourceChanged());
  EXPECT_EQ(ReadBuildStamp(copy.Path()), ReadBuildStamp(file));
  EXPECT_EQ(Bytes(copy.Path(), 4096), original.substr(0, 4096));
  struct stat info {};
  ASSERT_EQ(stat(copy.Path().c_str(), &info), 0);
  EXPECT_EQ(static_cast<size_t>(info.st_size), original.size());
  // Only the parts it holds take memory (each rounded to whole pages), not the debug
  // information: in the plain build a small share of the file.
  uint64_t held = 0;
  const auto ranges = ModuleCopyRanges(original.size(), [&](uint64_t Offset, void* Into, size_t Size) {
    if (Offset > original.size() || Size > original.size() - Offset) return false;
    original.copy(static_cast<char*>(Into), Size, Offset);
    return true;
  });
  ASSERT_FALSE(ranges.empty());
  for (const TFileRange& range : ranges) held += range.Size + 2 * 4096;
  EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512, held) << "the debug information takes no memory";
  {
    const int writer = open(copy.Path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_LT(write(writer, "x", 1), 0) << "the copy is sealed";
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(writer, 0), 0) << "the copy is sealed";
    close(writer);
  }

  // Another module written over the file in place (as cp does): the copy is as it was.
  WriteFile(file, ReadFile(TestModuleFile(TestModule::OtherBuild)));
  EXPECT_TRUE(copy.SourceChanged());
  EXPECT_EQ(Bytes(copy.Path(), 4096), original.substr(0, 4096));
  EXPECT_EQ(ReadBuildStamp(copy.Path()), ReadBuildStamp(TestModuleFile(TestModule::Plain)));

  const std::string path = copy.Path();
  copy.Close();
  EXPECT_FALSE(copy.Made());
  EXPECT_TRUE(copy.Path().empty());
  EXPECT_FALSE(fs::exists(path)) << "the descriptor is closed";
}

TEST(ModuleCopyTest, AFileTheLoaderCouldNotMapIsRefusedWithWhatIsWrong) {
  test::TempFolder folder;
  const std::string module = ReadFile(TestModuleFile(TestModule::Plain));
  const struct {
    const char* Name;
    std::string Content;
    std::string Problem;  // its start
  } cases[] = {
      {"cut short", module.substr(0, module.size() / 2), "the file is cut short: "},
      {"empty", "", "the file is empty"},
      {"text", "see the manual\n", "not an ELF file"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::string file = folder.Path() + test.Name + ".so";
    WriteFile(file, test.Content);
    TModuleCopy copy;
    EXPECT_FALSE(copy.Make(file));
    EXPECT_FALSE(copy.Made());
    EXPECT_TRUE(copy.Problem().starts_with(test.Problem)) << copy.Problem();
  }
  TModuleCopy missing;
  EXPECT_FALSE(missing.Make(folder.Path() + "missing.so"));
  EXPECT_EQ(missing.Problem(), "the file cannot be opened: No such file or directory");
}

}  // namespace
}  // namespace korva
