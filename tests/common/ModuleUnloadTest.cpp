// A plug-in module leaves the process when it is unloaded: no mapping of its file stays
// in /proc/self/maps, so loading it again starts with fresh statics (its logger, maps and
// settings service made anew). What would keep it: a "unique" symbol in its dynamic
// symbol table (g++ binds statics of std templates so unless built -fno-gnu-unique), a
// thread of its own still running, a thread-local object with a destructor.
//
// The statics show it too: unloading ends the module's logger for good (ReleaseLoggerManager
// marks it released), so a module that stayed loaded would log nothing the second time.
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

bool Mapped(const std::string& File) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= File.size() && line.compare(line.size() - File.size(), File.size(), File) == 0) return true;
  return false;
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
    manager.UnloadPlugin(0);
    EXPECT_FALSE(Mapped(file));
    EXPECT_EQ(linesLogged(), static_cast<size_t>(round));  // the released logger wrote its line
  }
}

}  // namespace
}  // namespace korva
