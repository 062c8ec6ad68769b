/*
 * Wires the REST POS plug-in into the host. OnInitialize resolves the plug-in manager and the
 * registry id of the TCP send message. OnConfigure feeds the parameters to the message controller
 * and loads the body key and listening port. StartPlugin builds the routes object and an HTTP
 * server over them, using whatever values the last configuration left, or the members' defaults.
 * The routes reach TMessagesController only through a lambda that holds its raw pointer, so the
 * controller must outlive the server.
 */
#include "plugins/tillgate/RestPOSPlugin.h"

#include "common/LoggerManager.h"
#include "common/PluginMessages.h"
#include "common/TextUtils.h"
#include "common/http/HttpServer.h"
#include "common/platform/Memory.h"
#include "plugins/screenfeed/PluginSettingsController.h"
#include "plugins/tillgate/EncryptionUtils.h"
#include "plugins/tillgate/MessagesController.h"
#include "plugins/tillgate/RestPOSServer.h"

namespace korva {

namespace {

// OnInitialize looks up each of these names, but only the id of SendTcpMessageName is kept, in
// FSendTcpMessageId.
constexpr const char* kMessageNames[] = {
    "BrainPosPlugin.OrderChanged",   "BrainPosPlugin.PageChanged",    "BrainPosPlugin.BusyStatus",
    "BrainPosPlugin.TenderDetected", "BrainPosPlugin.OutageStatus",   "SimphonyPosPlugin.OrderChanged",
    SendTcpMessageName,
};

}  // namespace

// The controller is made at construction, so Messages() works before any configuration; the routes
// and the server are made only by StartPlugin.
TRestPOSPlugin::TRestPOSPlugin() : FMessageController(std::make_unique<TMessagesController>()) {
  SetPluginID("RestPOSPlugin");
  SetDescription("Connector for Rest connected POS");
  SetOnInitialize([this](TObject*, bool& AllowLoad) { OnInitialize(AllowLoad); });
  SetOnConfigure([this](TObject*) { OnConfigure(); });
}

TRestPOSPlugin::~TRestPOSPlugin() {
  // The server is stopped and freed before the controller, since its handlers call the routes, and
  // the routes call into the controller through a raw pointer.
  if (FServer) FServer->Stop();
  FServer.reset();
  FMessageController.reset();
}

void TRestPOSPlugin::OnInitialize(bool&) {
  // When no plug-in manager can be found, the plug-in refuses to load by throwing.
  FManager = Supports<IPluginManager>(Manager() ? Manager()->Owner() : nullptr);
  if (!FManager) throw Exception("Interface not supported");
  const IPtr<IMessageRegistry> registry = FManager->GetMessageRegistry();
  for (const char* name : kMessageNames) {
    // Without a registry the id stays -1, and the forward sender built in OnConfigure then sends
    // nothing.
    const int id = registry ? registry->GetMessageId(name) : -1;
    if (std::string_view(name) == SendTcpMessageName) FSendTcpMessageId = id;
  }
  FMySettings = TPluginSettingsController::CurrentSettings();
  // A key written in clear is moved, encrypted, into BodyKey whenever the own file is read.
  TPluginSettingsController::Service().MovePlainValue(kKeyConfig, kKeySection, kPlainBodyKey, kBodyKey);
}

void TRestPOSPlugin::LoadBodyKey() {
  std::optional<std::string> key =
      TPluginSettingsController::Service().ReadEncryptedValue(kKeyConfig, kKeySection, kBodyKey);
  // No value means the stored key could not be decrypted. The key is then cleared rather than
  // defaulted, so every encrypted order is refused instead of being tried with the built-in key.
  if (!key) {
    const std::string text = std::string("The body key ") + kKeyConfig + "/" + kKeySection + "/" + kBodyKey + " of " +
                             FMySettings->GetSettingsFileName() +
                             " cannot be decrypted: encrypted orders are refused until a key is set (" +
                             kPlainBodyKey + ") and the settings are reloaded";
    CurrentLoggerManager()->LogError(PluginID() + "_", text);
    TellStandardError(PluginID() + ": " + text);
    FBodyKey.reset();
    return;
  }
  // An empty stored key means none was set, and the built-in key serves.
  FBodyKey = key->empty() ? std::string(kDefaultBodyKey) : std::move(*key);
}

void TRestPOSPlugin::LoadListeningPort() {
  const std::string text = GetStringParam("ListeningPort", std::to_string(kDefaultPort));
  FPortError.clear();
  // A failed conversion has two cases. Text such as "abc", "" or "-" falls back to 8081 silently.
  // An all-digit text too long for an int, such as "99999999999", becomes 0 and is reported by the
  // range check below.
  if (!TryStrToInt(text, FListeningPort)) {
    // A text that is no number gives the default; a number too long for an integer is a
    // number outside the ports all the same.
    const std::string_view digits = std::string_view(text).substr(text.starts_with('-') || text.starts_with('+'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      FListeningPort = kDefaultPort;
      return;
    }
    FListeningPort = 0;
  }
  // The error text is kept rather than thrown here; StartPlugin throws it, so configuration itself
  // still succeeds.
  if (FListeningPort < MinListeningPort || FListeningPort > MaxListeningPort)
    FPortError = ReportInvalidListeningPort(TRestPOSServer::kLogPrefix, PluginID(), text);
}

void TRestPOSPlugin::OnConfigure() {
  // Resolved again here, so configuration does not depend on what OnInitialize left.
  FManager = Supports<IPluginManager>(Manager() ? Manager()->Owner() : nullptr);
  if (!FManager) throw Exception("Interface not supported");
  TMessagesController& messages = *FMessageController;
  messages.SetNP6Controller(FManager->GetNP6Controller());
  FGlobalConfigs.clear();
  const IPtr<ISettingsController> settings = FManager->GetSettingsController();
  if (!FMySettings) FMySettings = TPluginSettingsController::CurrentSettings();
  FMySettings->Initialize(settings.get(), PluginID());
  // FGlobalConfigs was cleared above, so it holds only this configuration's lines.
  if (settings) settings->ReadStrings("PluginsAdapter", "Plugins", PluginID(), FGlobalConfigs);
  LoadBodyKey();
  LoadListeningPort();
  const int maxLines = GetIntegerParam("MaxOrderLines", static_cast<int>(DefaultMaxOrderLines));
  // A zero or negative MaxOrderLines gives the default; for example, -5 never becomes a bound of
  // 0.
  FMaxOrderLines = maxLines > 0 ? static_cast<size_t>(maxLines) : DefaultMaxOrderLines;
  messages.SetMaxOrderLines(FMaxOrderLines);
  messages.SetWorkstationId(GetStringParam("WorkstationId", "1"));
  // Each reading has its own default, so a missing parameter reads as "0" in the first and "false"
  // in the second, and forwarding stays off.
  const bool forward = SameText(GetStringParam("ForwardOrder", "0"), "1") ||
                       SameText(GetStringParam("ForwardOrder", "false"), "true");
  messages.SetForwardOrder(forward);
  // The address and port are set only when forwarding is on; otherwise the controller keeps what
  // it had.
  if (forward) {
    messages.SetForwardAddress(GetStringParam("ForwardingAddress", ""));
    messages.SetForwardPort(GetIntegerParam("ForwardingPort", -1));
  }
  IHostApplication* host = HostApplication();
  const int id = FSendTcpMessageId;
  // The host and id are captured as they are at configuration. Each request is passed through the
  // host's message loop as a plugin message carrying its address.
  messages.SetForwardSender([host, id](TNP6IntegratorTCPMessage& Request) {
    if (host && id >= 0)
      host->SendMessage(WM_PLUGIN_MESSAGE, static_cast<uintptr_t>(id), reinterpret_cast<intptr_t>(&Request));
  });
}

std::string TRestPOSPlugin::GetStringParam(const std::string& Name, const std::string& Default) const {
  return FMySettings ? FMySettings->GetStringParam(Name, Default) : Default;
}

int TRestPOSPlugin::GetIntegerParam(const std::string& Name, int Default) const {
  return FMySettings ? FMySettings->GetIntegerParam(Name, Default) : Default;
}

bool TRestPOSPlugin::IsEnabled() {
  // The two readings use different defaults, so an absent parameter is false in both.
  return SameText(GetStringParam("Enabled", "false"), "true") || GetStringParam("Enabled", "0") == "1";
}

void TRestPOSPlugin::StartPlugin() {
  // A second start on an active server does nothing; an inactive server is discarded and rebuilt
  // with the current settings.
  if (FServer && FServer->Active()) return;
  if (FServer) FServer.reset();
  // A bad port stops the start here, before any server exists.
  if (!FPortError.empty()) throw Exception(FPortError);
  TMessagesController* messages = FMessageController.get();
  // FServer was released above before FRoutes is replaced, because the old server's handlers point
  // at the old routes. The key and line bound are copied now, so a later configuration applies
  // only from the next start.
  FRoutes = std::make_unique<TRestPOSServer>(
      [messages](TPOSMessage Message) { return messages->AddMessage(std::move(Message)); }, FBodyKey,
      FMaxOrderLines);
  THttpRouter router;
  FRoutes->AddRoutes(router);
  THttpServerOptions options;
  // LoadListeningPort's range check makes this narrowing lossless.
  options.Port = static_cast<uint16_t>(FListeningPort);
  options.BodyLimit = kMaxBodySize;
  options.Cors = true;
  options.LogPrefix = TRestPOSServer::kLogPrefix;
  options.ReturnMemoryAfterBodyBytes = LargeDocumentBytes;  // a JSON event's value is many times its body
  options.ThreadPrefix = "tg";
  // A port another program holds is taken once it is free, without a restart.
  const std::string port = std::to_string(options.Port);
  options.RetryPort = true;
  // Called each time the port is still held, with the reason the server gives.
  options.OnPortWait = [port](const std::string& Reason) {
    CurrentLoggerManager()->LogError(TRestPOSServer::kLogPrefix,
                                     "Port " + port + " still cannot be listened on. Reason : " + Reason);
  };
  options.OnListening = [](uint16_t Port, size_t Attempts) {
    CurrentLoggerManager()->LogInfo(TRestPOSServer::kLogPrefix, "Listening on port " + std::to_string(Port) +
                                                                    " after " + std::to_string(Attempts) +
                                                                    " failed attempts");
  };
  FServer = std::make_unique<THttpServer>(std::move(options), std::move(router));
  FServer->Start();
  // Start can return without listening while the port is held; the server keeps retrying, and this
  // only logs it.
  if (FServer->Waiting())
    CurrentLoggerManager()->LogError(TRestPOSServer::kLogPrefix,
                                     FServer->PortProblem() + "; it is tried again until it is free.");
}

void TRestPOSPlugin::StopPlugin() {
  if (FServer) FServer->Stop();
}

bool TRestPOSPlugin::IsStarted() { return FServer && FServer->Active(); }

}  // namespace korva
