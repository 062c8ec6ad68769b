// A plug-in module leaves the process when it is unloaded: no mapping of its file or of its
// private copy stays in /proc/self/maps and the loader lists it no more, so loading it
// again starts with fresh statics (its logger, maps and settings service made anew). What would keep it: a "unique" symbol in its dynamic
// symbol table (g++ binds statics of std templates so unless built -fno-gnu-unique), a
// thread of its own still running, a thread-local object with a destructor.
//
// The statics show it too: unloading ends the module's logger for good (ReleaseLoggerManager
// marks it released), so a module that stayed loaded would log nothing the second time.
#include <link.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/DateTime.h"
#include "common/JvPluginManager.h"
#include "common/PluginModule.h"
#include "common/platform/Library.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace korva {
namespace {

using test::TestPluginControl;
using test::TestPluginFolder;

// The module runs from its private copy, a memfd named after its file; the loader's list
// names the file itself.
bool Mapped(const std::string& File) {
  const std::string copy = "/memfd:" + std::filesystem::path(File).filename().string() + " (deleted)";
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(File) || line.ends_with(copy)) return true;
  return false;
}

bool Listed(const std::string& File) {
  struct TSearch {
    const std::string* File;
    bool Found;
  } search{&File, false};
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) {
        auto* search = static_cast<TSearch*>(Data);
        if (Info->dlpi_name && *search->File == Info->dlpi_name) search->Found = true;
        return 0;
      },
      &search);
  return search.Found;
}

TEST(ModuleUnloadTest, UnloadedModuleLeavesNoMappingAndLoadsAgainFresh) {
  TestPluginFolder folder;
  TestPluginControl control;
  control.PluginID = "Unload";
  control.LogRoot = folder.Root();  // the module makes its logger and writer thread
  const std::string file = std::filesystem::canonical(folder.Install("10_unload.so", control)).string();
  const std::string log = folder.Root() + "Logs/TestPlugin_" + FormatDateTime("yymmdd", Now()) + ".log";
  const auto linesLogged = [&] {
    const std::string text = test::ReadFile(log);
    size_t count = 0;
    for (size_t at = text.find("Plugin Unload initialised"); at != std::string::npos;
         at = text.find("Plugin Unload initialised", at + 1))
      ++count;
    return count;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TJvPluginManager manager;
    manager.SetPluginFolder(folder.Plugins());
    // As the server does: the module's own logger ends while its code is still loaded.
    manager.SetOnBeforeUnload([](TObject*, const std::string&, const TLibrary* Library) {
      if (auto release = Library->Function<TReleaseProc>(ReleaseLoggerManagerExport)) release();
      if (auto release = Library->Function<TReleaseProc>(ReleaseThreadPoolExport)) release();
    });
    manager.LoadPlugins();
    ASSERT_EQ(manager.PluginCount(), 1);
    EXPECT_TRUE(Mapped(file));
    EXPECT_TRUE(Listed(file));
    manager.UnloadPlugin(0);
    EXPECT_FALSE(Mapped(file));
    EXPECT_FALSE(Listed(file));
    EXPECT_EQ(linesLogged(), static_cast<size_t>(round));  // the released logger wrote its line
  }
}

}  // namespace
}  // namespace korva
