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
// the 8-bit code page, within 2000 ms) and waits up to WaitTimeout for the first reply
// text; SendRestRequest POSTs (Method 1) the JSON text or GETs the URL with the text's
// members as its query, within WaitTimeout (5000 ms when 0 or less). Both leave Response
// empty on any failure, an HTTP error status included, and return whether the peer took
// the message (the record's Delivered). A relayed send request is handed to the send
// service (TSendService), which performs it on a thread of its own: the host's main loop
// that relays it never waits on a workstation. StopPlugin cancels the sends in progress.
//
// Threads: IPlugin and configuration on the host's main thread; messages 1, 2, 4, 8 and
// scan answers on the host's notification thread; send requests on the main thread,
// which only hands them over; the sends on the service's threads (each with a connection
// of its own).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "common/JvPlugin.h"
#include "common/interfaces/IPlugin.h"
#include "plugins/screenfeed/SendService.h"
#include "plugins/screenfeed/SessionController.h"

namespace korva {

class TCODPlugin final : public TPlugInModule<Answers<IPlugin>, IPlugin> {
 public:
  // How long a TCP send waits for its connection, and for its text to be written.
  static constexpr std::chrono::milliseconds TcpConnectTimeout{2000};
  // How long a REST send takes at most when its WaitTimeout gives no time.
  static constexpr std::chrono::milliseconds DefaultRestTimeout{5000};

  // Clock: the session controller's (common/platform/Clock.h).
  explicit TCODPlugin(IClock& Clock = SystemClock());
  ~TCODPlugin() override;

  void StartPlugin() override;
  void StopPlugin() override;
  bool IsStarted() override;
  bool IsEnabled() override;

  TSessionController* SessionController() const { return FSessionController.get(); }
  IPluginSettingsController* SettingsController() const { return FSettingsController.get(); }

  // A stop requested of Stop ends the send early (nothing delivered, Response empty).
  bool SendTcpRequest(const std::string& Address, int Port, const std::string& Message, int WaitTimeout,
                      std::string& Response, const std::stop_token& Stop = {});
  bool SendRestRequest(const std::string& URL, int Method, const std::string& Message, int WaitTimeout,
                       std::string& Response, const std::stop_token& Stop = {});
  // The send service's sends in progress.
  size_t SendsInProgress() const { return FSends.InProgress(); }

 private:
  void OnInitialize(bool& AllowLoad);
  void OnConfigure();
  void OnMessage(int APluginMessage, const std::string& AMessageText);

  IClock& FClock;
  IPtr<IPluginSettingsController> FSettingsController;
  std::unique_ptr<TSessionController> FSessionController;
  int FSendTcpMessageId = -1;
  int FSendRestMessageId = -1;
  TSendService FSends;  // stopped first by the destructor: its sends call this object
};

// The query text of a JSON object: "&name=value" per plain member (names and values
// percent-encoded), an object member's own query text after "&", each element of an
// array member likewise. Empty for null.
std::string JsonToQueryString(const nlohmann::ordered_json& Value);

}  // namespace korva
