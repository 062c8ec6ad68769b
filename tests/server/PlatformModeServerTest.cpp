// The real server program in the platform layout (Platform/Apps/Program/ with the SDK
// stand-in beside it, data in Platform/Shared/): start without switches, the SDK calls in
// their order, the overrides, and the callbacks the platform fires.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/XMLINIGroup.h"
#include "sdkstub/StubProgramFolder.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "testplugin/TestPluginFolder.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;

class PlatformModeServerTest : public ::testing::Test {
 protected:
  PlatformModeServerTest()
      : Stub(TStubVariant::spFull, ServerProgram()), Server(Stub.ProgramFolder(), Stub.SharedFolder()) {}

  // The overrides the platform hands out: the SOAP server on Port.
  json Control(uint16_t Port) const {
    return {{"BundleSettings1", json{{"SensorManager.SoapSensors.ListeningPort", Port}}},
            {"StoreInformation", TStubProgramFolder::StoreInformation("A01")}};
  }

  TStubProgramFolder Stub;
  TServerProcess Server;
};

TEST_F(PlatformModeServerTest, StartsWithoutSwitchesOnTheOverriddenPortAndFollowsTheCallbacks) {
  const uint16_t overridden = FreePort();
  Stub.WriteControl(Control(overridden));
  Server.Start({});
  ASSERT_TRUE(Server.WaitLog("KorvaServer started.")) << Server.Stderr();
  EXPECT_TRUE(Server.WaitAccepting(overridden));
  EXPECT_FALSE(Accepting(Server.SoapPort()));

  // (No package lies in the channel, so the store information is not asked for.)
  EXPECT_EQ(Stub.CallNames(), (std::vector<std::string>{"PexalSDKInterface", "RegisterServiceCallbacks",
                                                   "RegisterBundleSettingsCallbacks", "RegisterChannelCallbacks",
                                                   "PexalSDKLogPath", "InitializeSDK", "GetBundleSettings1",
                                                   "GetBundleSettings2", "GetBundleSettings3"}));
  EXPECT_EQ(Stub.Calls("PexalSDKLogPath")[0]["args"][0], Stub.SharedFolder() + "Logs");
  EXPECT_EQ(Stub.Calls("InitializeSDK")[0]["args"], json::array({"com.talvane.zumibackend26",
                                                                 "5f0c2a9e7d3b4e61a8c9f2d04b7e1a36", 0, 1}));
  TXMLINIGroup saved;
  saved.LoadFile(Stub.SharedFolder() + "Config/settings_override.xml");
  ASSERT_TRUE(saved.GetConfigByName("SensorManager"));
  EXPECT_EQ(saved.GetConfigByName("SensorManager")->ReadString("SoapSensors", "ListeningPort", ""),
            std::to_string(overridden));
  // The start-up pass found no package in the default channel.
  EXPECT_TRUE(Server.WaitLog("Error processing channel data. Reason: Channel data does not have a manifest file.",
                             "SettingsLog_"));

  // Changed bundle settings: overrides again, then a restart that takes the new port.
  const uint16_t changed = FreePort();
  Stub.WriteControl(Control(changed));
  Stub.WriteCommands({"BundlesettingsChanged"});
  ASSERT_TRUE(Server.WaitLogCount("KorvaServer started.", 2));
  EXPECT_TRUE(Server.WaitAccepting(changed));
  EXPECT_FALSE(Accepting(overridden));

  // A channel update: the package is copied and the server restarts.
  const std::string channel = Stub.ChannelFolder("KORVA");
  WriteFile(channel + "tool.cfg", "content");
  WriteFile(channel + "manifest.xml",
                  R"(<manifest storecode="a01"><korvaserver><file name="tool.cfg" dest="cfg"/></korvaserver></manifest>)");
  Stub.WriteCommands({"ChannelUpdated KORVA"});
  ASSERT_TRUE(Server.WaitLogCount("KorvaServer started.", 3));
  EXPECT_EQ(ReadFile(Stub.ProgramFolder() + "cfg/tool.cfg"), "content");

  // The platform stops the program: exit code 0, with the log written.
  Stub.WriteCommands({"WillStop"});
  int code = -1;
  ASSERT_TRUE(Server.WaitExit(code));
  EXPECT_TRUE(Server.ExitedWith(0));
  EXPECT_NE(Server.Log("SettingsLog_").find("Server restart notification sent."), std::string::npos);
}

// A package may deliver a plug-in module the server has loaded: the running module must
// stay intact until the restart, which runs its code again.
TEST_F(PlatformModeServerTest, APackageDeliveringALoadedModuleOverItselfLeavesTheServerRunning) {
  namespace fs = std::filesystem;
  Stub.WriteControl(Control(FreePort()));
  const std::string module = TestModuleFile(TestModule::Plain);
  const std::string name = fs::path(module).filename();
  Server.InstallPlugin(module);
  Server.Start({});
  ASSERT_TRUE(Server.WaitLog("KorvaServer started.")) << Server.Stderr();
  const std::string journal = Stub.ProgramFolder() + "Plugins/" + fs::path(module).stem().string() + ".journal";
  ASSERT_FALSE(ReadFile(journal).empty());  // the module is loaded and running

  const std::string channel = Stub.ChannelFolder("KORVA");
  fs::create_directories(channel);
  fs::copy_file(module, channel + name);
  WriteFile(channel + "manifest.xml", R"(<manifest storecode="A01"><korvaserver><file name=")" + name +
                                          R"(" dest="Plugins"/></korvaserver></manifest>)");
  Stub.WriteCommands({"ChannelUpdated KORVA"});
  ASSERT_TRUE(Server.WaitLogCount("KorvaServer started.", 2)) << Server.Stderr();
  EXPECT_TRUE(Server.Running());
  EXPECT_EQ(ReadFile(Stub.ProgramFolder() + "Plugins/" + name), ReadFile(module));
  for (const auto& entry : fs::directory_iterator(Stub.ProgramFolder() + "Plugins"))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(Server));
}

TEST_F(PlatformModeServerTest, TheSDKRefusingInitialisationEndsTheProgramWithAnError) {
  json control = Control(FreePort());
  control["InitializeSDK"] = false;
  Stub.WriteControl(control);
  Server.Start({});
  int code = -1;
  ASSERT_TRUE(Server.WaitExit(code));
  EXPECT_TRUE(Server.ExitedWith(2));
  EXPECT_NE(Server.Log("SettingsLog_").find("The Velto platform SDK refused to initialize the application"),
            std::string::npos);
  EXPECT_TRUE(Stub.Calls("GetBundleSettings1").empty());
}

TEST_F(PlatformModeServerTest, TheProgramsEndDestroysTheSDK) {
  Stub.WriteControl(Control(FreePort()));
  Server.Start({});
  ASSERT_TRUE(Server.WaitLog("KorvaServer started."));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(Server));
  EXPECT_EQ(Stub.Calls("PexalSDKDestroy").size(), 1u);
}

}  // namespace
}  // namespace korva::test
