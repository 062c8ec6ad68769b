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
  // True when the module started and its port accepts connections.
  bool WaitStarted() const;
  // Connects Display on Path and waits until the server authorized it; throws when the
  // upgrade fails, a test failure when no authorization is logged.
  void Connect(TWsClient& Display, const std::string& Path) const;

 private:
  TServerProcess& FServer;
  uint16_t FPort;
};

}  // namespace korva::test
