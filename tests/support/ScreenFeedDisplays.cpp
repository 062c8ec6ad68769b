#include "support/ScreenFeedDisplays.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/XMLINIGroup.h"
#include "common/XmlINIFile.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {

namespace {

constexpr char kLog[] = "CODPlugin_";

}  // namespace

std::string ScreenFeedModule() { return KORVA_SCREENFEED_MODULE; }

TScreenFeedDisplays::TScreenFeedDisplays(TServerProcess& Server, const TApplications& Applications)
    : FServer(Server), FPort(FreePort()) {
  FServer.InstallPlugin(ScreenFeedModule());
  FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(FPort)}});
  const std::string fileName = FServer.Folder() + "Config/CODPlugin.xml";
  std::filesystem::create_directories(FServer.Folder() + "Config");
  TXMLINIGroup own;
  own.LoadFile(fileName);
  TXmlINIFile* applications = own.AddNewConfiguration("Applications");
  for (const auto& [id, workstations] : Applications) applications->WriteString(id, "WorkstationId", workstations);
  own.SaveAs(fileName);
}

bool TScreenFeedDisplays::WaitStarted() const {
  return FServer.WaitLog("Plugin started successfully", kLog) && FServer.WaitAccepting(FPort);
}

void TScreenFeedDisplays::Connect(TWsClient& Display, const std::string& Path) const {
  const size_t before = CountOf(FServer.Log(kLog), "authorized");
  Display.Connect(FPort, Path);
  EXPECT_TRUE(FServer.WaitLogCount("authorized", before + 1, kLog)) << FServer.Log(kLog);
}

}  // namespace korva::test
