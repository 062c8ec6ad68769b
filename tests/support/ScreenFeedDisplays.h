// ScreenFeed beside a test server, as a restaurant installs it: the display module in
// Plugins/, its display port in the server's settings, its display applications (id and
// followed workstations) in its own settings file; displays connect over websocket.
//
//   TServerProcess server;
//   TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});  // before Start
//   server.Start();
//   ASSERT_TRUE(displays.WaitStarted());
//   TWsClient display;
//   displays.Connect(display, "/genericapp");                     // authorized by then
//   EXPECT_TRUE(displays.ShowsOrder(display, 4711));              // a POS order reaches it
//   Curl("GET", displays.Url("/rest/getfullstate/GenericApp"));  // its REST API
//
// Every wait is bounded by the server's wait.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korva::test {

class TServerProcess;
class TWsClient;

// The display module this build made.
std::string ScreenFeedModule();

class TScreenFeedDisplays {
 public:
  using TApplications = std::vector<std::pair<std::string, std::string>>;  // id, WorkstationId

  TScreenFeedDisplays(TServerProcess& Server, const TApplications& Applications);

  uint16_t Port() const { return FPort; }
  // Writes one parameter of the module's own settings file (before Start): a
  // workstation's section for scan messages, for example.
  void SetSetting(const std::string& Config, const std::string& Section, const std::string& Key,
                  const std::string& Value);
  // True when the module started and its port accepts connections.
  bool WaitStarted() const;
  // Connects Display on Path and waits until the server authorized it; throws when the
  // upgrade fails, a test failure when no authorization is logged.
  void Connect(TWsClient& Display, const std::string& Path) const;
  // Sends the NP6 order Number of workstation 1 to the server's POS port and waits until
  // Display shows it; false when the order is not acknowledged or not shown in time.
  bool ShowsOrder(TWsClient& Display, int Number) const;
  // "http://127.0.0.1:<port>" + Path: the module's REST API.
  std::string Url(const std::string& Path) const;

 private:
  std::string SettingsFile() const;

  TServerProcess& FServer;
  uint16_t FPort;
};

}  // namespace korva::test
