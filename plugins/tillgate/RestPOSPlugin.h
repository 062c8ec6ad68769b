// TRestPOSPlugin: the TillGate module object (Plugins/TillGate.so). It owns the plug-in's
// plain-HTTP server with the REST POS routes (RestPOSServer.h) and the POS message queue
// (MessagesController.h), and binds them to the host at configuration: the NP6
// controller, the parameters of the plug-in's group in the server's settings and the
// forward relay through the host's main loop.
//
// Parameters ("PluginsAdapter"/"Plugins"/"RestPOSPlugin", name=value): Enabled (true or
// 1), ListeningPort (8081), WorkstationId (1), ForwardOrder (1 or true),
// ForwardingAddress, ForwardingPort (-1), read through the plug-in settings service. The
// body key of encrypted orders is the encrypted setting "Settings"/"Security"/"BodyKey"
// of the plug-in's own settings file, or the built-in key when that is empty
// (docs/operations.md).
//
// Threads: the host calls every operation on its main thread; the routes run on the HTTP
// layer's handlers and only queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/JvPlugin.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "intake/Order.h"

namespace korva {

class THttpServer;
class TRestPOSServer;
class TMessagesController;

class TRestPOSPlugin final : public TPlugInModule<Answers<IPlugin>, IPlugin> {
 public:
  // Largest request body taken (bytes); larger ones are answered 413.
  static constexpr size_t kMaxBodySize = 16 * 1024 * 1024;

  TRestPOSPlugin();
  ~TRestPOSPlugin() override;

  void StartPlugin() override;
  void StopPlugin() override;
  bool IsStarted() override;
  bool IsEnabled() override;

  TMessagesController& Messages() { return *FMessageController; }

 private:
  // The module's OnInitialize and OnConfigure handlers (named apart from the base
  // class's Initialize and Configure, which call them).
  void OnInitialize(bool& AllowLoad);
  void OnConfigure();
  std::string GetStringParam(const std::string& Name, const std::string& Default) const;
  int GetIntegerParam(const std::string& Name, int Default) const;

  IPtr<IPluginManager> FManager;
  IPtr<IPluginSettingsController> FMySettings;  // the plug-in settings service
  std::vector<std::string> FGlobalConfigs;  // the parameter lines of the last configuration
  int FListeningPort = 8081;
  size_t FMaxOrderLines = DefaultMaxOrderLines;  // parameter MaxOrderLines
  std::string FBodyKey;
  int FSendTcpMessageId = -1;
  std::unique_ptr<TRestPOSServer> FRoutes;  // what FServer's routes call; outlives it
  std::unique_ptr<THttpServer> FServer;
  std::unique_ptr<TMessagesController> FMessageController;
};

}  // namespace korva
