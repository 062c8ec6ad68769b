// TRestPOSPlugin: the TillGate module object (Plugins/TillGate.so). It owns the plug-in's
// plain-HTTP server with the REST POS routes (RestPOSServer.h) and the POS message queue
// (MessagesController.h), and binds them to the host at configuration: the NP6
// controller, the parameters of the plug-in's group in the server's settings and the
// forward relay through the host's main loop.
//
// Parameters ("PluginsAdapter"/"Plugins"/"RestPOSPlugin", name=value): Enabled (true or
// 1), ListeningPort (8081), WorkstationId (1), ForwardOrder (1 or true),
// ForwardingAddress, ForwardingPort (-1), read through the plug-in settings service. A
// ListeningPort number outside 1-65535 is told (error line, standard error) and the
// plug-in then starts no server: its start throws. The body key of encrypted orders is
// the encrypted setting "Settings"/"Security"/"BodyKey" of the plug-in's own settings
// file, where every load of that file moves a key written in clear as "PlainBodyKey";
// the built-in key serves only when none is set, and a key set that cannot be decrypted
// is told and makes every encrypted order refused (docs/operations.md).
//
// Threads: the host calls every operation on its main thread; the routes run on the HTTP
// layer's handlers and only queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/JvPlugin.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "intake/Order.h"
#include "plugins/tillgate/EncryptionUtils.h"

namespace korva {

class THttpServer;
class TRestPOSServer;
class TMessagesController;

class TRestPOSPlugin final : public TPlugInModule<Answers<IPlugin>, IPlugin> {
 public:
  // Largest request body taken (bytes); larger ones are answered 413.
  static constexpr size_t kMaxBodySize = 16 * 1024 * 1024;
  static constexpr int kDefaultPort = 8081;
  // Where the body key is kept in the own settings file, encrypted and in clear.
  static constexpr char kKeyConfig[] = "Settings";
  static constexpr char kKeySection[] = "Security";
  static constexpr char kBodyKey[] = "BodyKey";
  static constexpr char kPlainBodyKey[] = "PlainBodyKey";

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
  // FBodyKey from the settings (none when the key set cannot be decrypted, told).
  void LoadBodyKey();
  // FListeningPort and FPortError from the parameter (a bad number told).
  void LoadListeningPort();
  std::string GetStringParam(const std::string& Name, const std::string& Default) const;
  int GetIntegerParam(const std::string& Name, int Default) const;

  IPtr<IPluginManager> FManager;
  IPtr<IPluginSettingsController> FMySettings;  // the plug-in settings service
  std::vector<std::string> FGlobalConfigs;  // the parameter lines of the last configuration
  int FListeningPort = kDefaultPort;
  std::string FPortError;  // why FListeningPort is no port; empty when it is one
  size_t FMaxOrderLines = DefaultMaxOrderLines;  // parameter MaxOrderLines
  std::optional<std::string> FBodyKey{std::string(kDefaultBodyKey)};  // none: the key set does not decrypt
  int FSendTcpMessageId = -1;
  std::unique_ptr<TRestPOSServer> FRoutes;  // what FServer's routes call; outlives it
  std::unique_ptr<THttpServer> FServer;
  std::unique_ptr<TMessagesController> FMessageController;
};

}  // namespace korva
