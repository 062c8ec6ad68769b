// TCODPlugin: the display plug-in module object (plug-in id "CODPlugin"). It binds the
// module to the host (the host's plug-in manager, the registered message ids), creates the
// session controller, initialises the plug-in settings service and the controller at every
// configuration, and turns the host's plug-in messages into controller calls:
//   1 sensor registered (template recorded, sensor added), 2 sensor unregistered,
//   4 sensor data written ({"sensorkey","channels":[ids]} -> ",id,id,"),
//   8 order changed ({"workstationid"}), "CODPlugin.ScanResponse" scan answers,
//   "CODPlugin.SendTcpMessage" / "CODPlugin.SendRESTMessage" send requests of other
//   components ({"lparam":<record address>,"wparam":<code>}).
// A disabled plug-in ignores every message. Failures are logged under "CODPlugin_".
//
// The send services: SendTcpRequest connects (2000 ms), writes the whole text once (in
// the 8-bit code page) and waits up to WaitTimeout for the first reply text;
// SendRestRequest POSTs (Method 1) the JSON text or GETs the URL with the text's members
// as its query. Both leave Response empty on any failure, an HTTP error status included,
// and return whether the peer took the message (the record's Delivered).
//
// Threads: IPlugin and configuration on the host's main thread; messages 1, 2, 4, 8 and
// scan answers on the host's notification thread; send requests on the main thread (one
// at a time: each send uses a connection of its own).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/JvPlugin.h"
#include "common/interfaces/IPlugin.h"
#include "plugins/screenfeed/SessionController.h"

namespace korva {

class TCODPlugin final : public TPlugInModule<Answers<IPlugin>, IPlugin> {
 public:
  // How long a TCP send waits for its connection.
  static constexpr std::chrono::milliseconds TcpConnectTimeout{2000};

  // Clock: the session controller's (common/platform/Clock.h).
  explicit TCODPlugin(IClock& Clock = SystemClock());
  ~TCODPlugin() override;

  void StartPlugin() override;
  void StopPlugin() override;
  bool IsStarted() override;
  bool IsEnabled() override;

  TSessionController* SessionController() const { return FSessionController.get(); }
  IPluginSettingsController* SettingsController() const { return FSettingsController.get(); }

  bool SendTcpRequest(const std::string& Address, int Port, const std::string& Message, int WaitTimeout,
                      std::string& Response);
  bool SendRestRequest(const std::string& URL, int Method, const std::string& Message, int WaitTimeout,
                       std::string& Response);

 private:
  void OnInitialize(bool& AllowLoad);
  void OnConfigure();
  void OnMessage(int APluginMessage, const std::string& AMessageText);

  IClock& FClock;
  IPtr<IPluginSettingsController> FSettingsController;
  std::unique_ptr<TSessionController> FSessionController;
  int FSendTcpMessageId = -1;
  int FSendRestMessageId = -1;
};

// The query text of a JSON object: "&name=value" per plain member (names and values
// percent-encoded), an object member's own query text after "&", each element of an
// array member likewise. Empty for null.
std::string JsonToQueryString(const nlohmann::ordered_json& Value);

}  // namespace korva
