/*
 * Sets up the display module beside a test server and checks it from outside. The constructor
 * draws the module's port, installs the module, writes that port into the server's settings and
 * writes the display applications into the module's own settings file. SetSetting loads, edits and
 * saves that same file. WaitStarted and Connect watch the server's "CODPlugin_" log and the
 * module's port. ShowsOrder sends an order through a POS client and reads the display's messages
 * until one names that order or the time runs out.
 */
#include "support/ScreenFeedDisplays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/XMLINIGroup.h"
#include "common/XmlINIFile.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {

namespace {

// Prefix of the module's log files, shared by every wait below.
constexpr char kLog[] = "CODPlugin_";

}  // namespace

std::string ScreenFeedModule() { return KORVA_SCREENFEED_MODULE; }

// The port is drawn here, so Port() and Url() are fixed before the server starts and the settings
// written below already name it.
TScreenFeedDisplays::TScreenFeedDisplays(TServerProcess& Server, const TApplications& Applications)
    : FServer(Server), FPort(FreePort()) {
  FServer.InstallPlugin(ScreenFeedModule());
  FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(FPort)}});
  // SaveAs needs the Config folder to exist before it can write the module's settings file.
  std::filesystem::create_directories(FServer.Folder() + "Config");
  TXMLINIGroup own;
  own.LoadFile(SettingsFile());
  TXmlINIFile* applications = own.AddNewConfiguration("Applications");
  // Each application becomes a section named by its id, holding its followed workstations under
  // WorkstationId.
  for (const auto& [id, workstations] : Applications) applications->WriteString(id, "WorkstationId", workstations);
  own.SaveAs(SettingsFile());
}

std::string TScreenFeedDisplays::SettingsFile() const { return FServer.Folder() + "Config/CODPlugin.xml"; }

void TScreenFeedDisplays::SetSetting(const std::string& Config, const std::string& Section, const std::string& Key,
                                     const std::string& Value) {
  TXMLINIGroup own;
  own.LoadFile(SettingsFile());
  TXmlINIFile* found = own.GetConfigByName(Config);
  (found ? found : own.AddNewConfiguration(Config))->WriteString(Section, Key, Value);
  own.SaveAs(SettingsFile());
}

std::string TScreenFeedDisplays::Url(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + Path;
}

bool TScreenFeedDisplays::WaitStarted() const {
  return FServer.WaitLog("Plugin started successfully", kLog) && FServer.WaitAccepting(FPort);
}

void TScreenFeedDisplays::Connect(TWsClient& Display, const std::string& Path) const {
  // Counting before connecting means an authorization logged for an earlier display cannot satisfy
  // the wait: one more than before is needed.
  const size_t before = CountOf(FServer.Log(kLog), "authorized");
  Display.Connect(FPort, Path);
  EXPECT_TRUE(FServer.WaitLogCount("authorized", before + 1, kLog)) << FServer.Log(kLog);
}

bool TScreenFeedDisplays::ShowsOrder(TWsClient& Display, int Number) const {
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  pos.SendFrame(SampleNp6Order(Number));
  // Without the acknowledgement byte the order went nowhere, so it returns false at once instead
  // of waiting.
  if (pos.ReadByte() != kNp6Ack) return false;
  // For Number 4711 the display text must contain "OrderNumber":"4711" with those quotes.
  const std::string shown = "\"OrderNumber\":\"" + std::to_string(Number) + "\"";
  using std::chrono::milliseconds;
  // The time left is recomputed from the deadline each round, so messages that do not name the
  // order use up the same budget instead of resetting it.
  const auto until = std::chrono::steady_clock::now() + kExpectedWithin;
  for (milliseconds left = kExpectedWithin; left.count() > 0;
       left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()))
    if (const auto text = Display.Next(left); text && text->find(shown) != std::string::npos) return true;
  return false;
}

}  // namespace korva::test
