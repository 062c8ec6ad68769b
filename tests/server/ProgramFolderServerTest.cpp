// The program folder the build makes (build/korva/), as ./scripts/run starts the server
// in it: the server program and, in Plugins/, both modules it loads, of its own build.
// scripts/check-run runs this test after the build step of ./scripts/run, with the modules
// taken out and the build stamp moved on as a new commit moves it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/LogFiles.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFolderServerTest, TheBuiltProgramFolderLoadsBothModulesAndADisplayShowsAPosOrder) {
  const fs::path plugins = fs::path(ServerProgram()).parent_path() / "Plugins";
  for (const char* module : {"ScreenFeed.so", "TillGate.so"})
    ASSERT_TRUE(fs::is_regular_file(plugins / module)) << plugins / module << " was not built beside the program";
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  const uint16_t tillGate = server.InstallTillGate((plugins / "TillGate.so").string());
  server.Start();
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log();
  EXPECT_EQ(server.Log().find("The start is incomplete"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Log("DMPluginManager_").find("not loaded"), std::string::npos) << server.Log("DMPluginManager_");
  EXPECT_TRUE(server.WaitAccepting(tillGate)) << "TillGate listens";
  ASSERT_TRUE(displays.WaitStarted()) << server.Log("DMPluginManager_");
  TWsClient display;
  displays.Connect(display, "/genericapp");
  EXPECT_TRUE(displays.ShowsOrder(display, 4711));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(server));
}

}  // namespace
}  // namespace korva::test
