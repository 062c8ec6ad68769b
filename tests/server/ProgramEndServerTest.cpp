// The end of the program against the real KorvaServer: whatever a plug-in does, SIGTERM
// ends the process within the end's bound, with the orders it acknowledged kept.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/Sanitizers.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond any bound of the end: a plug-in that takes this long does not return.
constexpr int kHangMs = 600000;
// What the test waits for the exit: far below the hang it excludes.
constexpr auto kExitWait = 30s;

struct THang {
  const char* Name;
  int MessageDelayMs;
  int StopDelayMs;
};

void PrintTo(const THang& Hang, std::ostream* Out) { *Out << Hang.Name; }

class ProgramEndServerTest : public ::testing::TestWithParam<THang> {};

TEST_P(ProgramEndServerTest, APluginThatNeverReturnsHoldsUpNoEnd) {
  TServerProcess server;
  const std::string module = TestModuleFile(TestModule::Plain);
  server.InstallPlugin(module);
  const std::string journal = server.Folder() + "Plugins/" + fs::path(module).stem().string() + ".journal";
  TestPluginControl control;
  control.MessageDelayMs = GetParam().MessageDelayMs;
  control.StopDelayMs = GetParam().StopDelayMs;
  WriteFile(ControlFileOf(journal), control.ToJson().dump());
  server.Start();
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();

  // The plug-in is handed this order: a handler that hangs holds the notification thread.
  TPosClient pos;
  pos.Connect(server.PosPort());
  pos.SendFrame(SampleNp6Order(4711, "3"));
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  if (GetParam().MessageDelayMs > 0) {
    ASSERT_TRUE(WaitFor([&] { return ReadFile(journal).find("\"handling\"") != std::string::npos; }))
        << ReadFile(journal);
  }

  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code, kExitWait)) << "the end waited for the plug-in";
  EXPECT_TRUE(server.ExitedWith(0));
  // The acknowledged order was kept all the same.
  bool copied = false;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(server.Folder() + "Data/NP6", ec))
    copied = copied || (entry.is_regular_file() && ReadFile(entry.path().string()).find("4711") != std::string::npos);
  EXPECT_TRUE(copied) << "the acknowledged order has its copy";
}

INSTANTIATE_TEST_SUITE_P(Hangs, ProgramEndServerTest,
                         ::testing::Values(THang{"InItsHandler", kHangMs, 0}, THang{"InItsStop", 0, kHangMs}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The end of the program under an address-space limit that leaves no room for another
// thread's stack: the watch that bounds the end cannot start a thread, and SIGTERM still
// ends the program with exit code 0.
TEST(ProgramEndServerTest, AnEndWatchThatCannotStartStillEndsWithExitCodeZero) {
#if defined(KORVA_ADDRESS_SANITIZER) || defined(KORVA_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space this test takes away";
#endif
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
  // Room for the heap to grow a little, none for a thread's stack.
  const size_t size = StatusKiB(server.Pid(), "VmSize") * 1024;
  ASSERT_GT(size, 0u);
  const rlimit limit{static_cast<rlim_t>(size + (1 << 20)), RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_AS, &limit, nullptr), 0);
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code, kExitWait));
  EXPECT_TRUE(server.ExitedWith(0)) << server.Stderr();
  EXPECT_NE(server.Stderr().find("the end-watch thread could not start"), std::string::npos) << server.Stderr();
}

// A plug-in thread left running past the plug-in's stop (here for 2 s, waking every
// millisecond) while the program ends: its module is not unloaded under it, so the end is
// an exit with code 0, not a crash of that thread in unmapped code.
TEST(ProgramEndServerTest, APluginThreadLeftRunningKeepsItsModuleLoadedToTheEnd) {
  TServerProcess server;
  const std::string module = TestModuleFile(TestModule::Plain);
  server.InstallPlugin(module);
  const std::string journal = server.Folder() + "Plugins/" + fs::path(module).stem().string() + ".journal";
  TestPluginControl control;
  control.LateThreadMs = 2000;
  WriteFile(ControlFileOf(journal), control.ToJson().dump());
  server.Start();
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code, kExitWait));
  EXPECT_TRUE(server.ExitedWith(0)) << server.Stderr();
  EXPECT_TRUE(server.WaitLog("stays loaded: 1 of its threads still run", "JvPluginManager_Errors_"))
      << server.Log("JvPluginManager_");
}

}  // namespace
}  // namespace korva::test
