#include "plugins/screenfeed/CODPlugin.h"

#include <algorithm>
#include <optional>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/PluginMessages.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "common/http/HttpClient.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/IPluginManager.h"
#include "common/platform/CodePage.h"
#include "common/platform/TcpClient.h"
#include "plugins/screenfeed/ScreenFeedHost.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

constexpr char LogTopic[] = "CODPlugin_";

IPtr<ILogger> Log() { return CurrentLoggerManager(); }

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~") as %XX.
std::string QueryEncode(const std::string& Text) { return boost::urls::encode(Text, boost::urls::unreserved_chars); }

// The URL with its query replaced by Query (none when Query is empty) and without its
// fragment. A URL that does not parse is left as it is: the request then fails on it.
std::string WithQuery(const std::string& Url, const std::string& Query) {
  const boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(Url);
  if (!parsed) return Url;
  boost::urls::url url(*parsed);
  url.remove_fragment();
  if (Query.empty())
    url.remove_query();
  else
    url.set_encoded_query(Query);
  return std::string(url.buffer());
}

// What the TCP connection's error event writes: the kind of the socket error, as an
// information line; the error itself goes no further.
void LogSocketError(const char* Kind) { Log()->LogInfo(LogTopic, std::string("Socket exception :") + Kind); }

std::string PlainText(const json& Value) { return Value.is_string() ? Value.get<std::string>() : Value.dump(); }

std::string MemberText(const json& Object, const char* Name) {
  if (!Object.contains(Name)) throw Exception(std::string("Member ") + Name + " is missing");
  return PlainText(Object[Name]);
}

// A name member of a host message (a sensor key, a workstation id), refused when longer
// than the name bound.
std::string NameMember(const json& Object, const char* Name, const std::string& What) {
  std::string text = MemberText(Object, Name);
  CheckPeerName(What, text);
  return text;
}

// A REST send's whole request: WaitTimeout, or DefaultRestTimeout when it gives no time.
std::chrono::milliseconds RestTimeout(int WaitTimeout) {
  return WaitTimeout > 0 ? std::chrono::milliseconds(WaitTimeout) : TCODPlugin::DefaultRestTimeout;
}

// The longest a send may take: a TCP send's connect, write and answer waits; a REST
// send's whole request.
std::chrono::milliseconds SendBound(bool Tcp, int WaitTimeout) {
  if (Tcp) return 2 * TCODPlugin::TcpConnectTimeout + std::chrono::milliseconds(std::max(WaitTimeout, 0));
  return RestTimeout(WaitTimeout);
}

}  // namespace

std::string JsonToQueryString(const json& Value) {
  std::string query;
  if (!Value.is_object()) return query;
  for (const auto& [name, member] : Value.items()) {
    if (member.is_array()) {
      for (const json& element : member) query += "&" + JsonToQueryString(element);
    } else if (member.is_object()) {
      query += "&" + JsonToQueryString(member);
    } else {
      query += "&" + QueryEncode(name) + "=" + QueryEncode(PlainText(member));
    }
  }
  return query;
}

TCODPlugin::TCODPlugin(IClock& Clock)
    : FClock(Clock),
      FSends([this](const TSendService::TRequest& Request, const std::stop_token& Stop, std::string& Response) {
        return Request.Tcp
                   ? SendTcpRequest(Request.Address, Request.Port, Request.Message, Request.WaitTimeout, Response, Stop)
                   : SendRestRequest(Request.Address, Request.Port, Request.Message, Request.WaitTimeout, Response,
                                     Stop);
      }) {
  SetPluginID(ScreenFeedPluginId);
  SetDescription("Output plugin for COD. Main characteristics: Exports Orders in ELOG format. Stateful.");
  SetAuthor("Korva");
  SetCopyright("Korva");
  SetPluginVersion("1.0");
  SetOnInitialize([this](TObject*, bool& AllowLoad) { OnInitialize(AllowLoad); });
  SetOnConfigure([this](TObject*) { OnConfigure(); });
  SetOnPluginMessage([this](TObject*, int Code, const std::string& Text) { OnMessage(Code, Text); });
}

TCODPlugin::~TCODPlugin() {
  FSends.Stop();
  FSessionController.reset();
  FSettingsController = nullptr;
  SetHostPluginManager(nullptr);
  SetScreenFeedHostApplication(nullptr);
}

void TCODPlugin::OnInitialize(bool& AllowLoad) {
  AllowLoad = true;
  const IPtr<IPluginManager> manager = Supports<IPluginManager>(Manager() ? Manager()->Owner() : nullptr);
  if (!manager) throw Exception("The host's plug-in manager is not available");
  SetHostPluginManager(manager);
  SetScreenFeedHostApplication(HostApplication());
  FSessionController = std::make_unique<TSessionController>(manager, PluginID(), FClock);
  const IPtr<IMessageRegistry> registry = manager->GetMessageRegistry();
  if (registry) {
    FSendTcpMessageId = registry->GetMessageId(SendTcpMessageName);
    FSendRestMessageId = registry->GetMessageId(SendRESTMessageName);
  }
}

void TCODPlugin::OnConfigure() {
  CurrentLoggerManager()->SetRootPath(GetSharedFolder());
  try {
    Log()->LogInfo(LogTopic, "Starting plugin configuration");
    const IPtr<IPluginManager> manager = HostPluginManager();
    const IPtr<ISettingsController> settings = manager ? manager->GetSettingsController() : nullptr;
    FSettingsController = TPluginSettingsController::CurrentSettings();
    FSettingsController->Initialize(settings.get(), PluginID());
    if (FSessionController) FSessionController->InitializeSettings(settings.get(), PluginID());
    Log()->LogInfo(LogTopic, "Plugin configuration finished.");
  } catch (const std::exception& e) {
    Log()->LogError(LogTopic, e.what());
  }
}

void TCODPlugin::StartPlugin() {
  FSends.Start();
  if (FSessionController) FSessionController->Start();
}

// The sends first: a REST request of the server waits for its scan send.
void TCODPlugin::StopPlugin() {
  FSends.Stop();
  if (FSessionController) FSessionController->Stop();
}

bool TCODPlugin::IsStarted() { return FSessionController && FSessionController->IsActive(); }

bool TCODPlugin::IsEnabled() { return FSessionController && FSessionController->IsEnabled(); }

void TCODPlugin::OnMessage(int APluginMessage, const std::string& AMessageText) {
  if (!IsEnabled()) return;
  try {
    // Parsed when a handled message reads it: the document notification carries XML.
    std::optional<json> message;
    auto object = [&]() -> const json& {
      if (!message) {
        message.emplace();
        if (!ParseJsonText(AMessageText, *message) || !message->is_object()) *message = nullptr;
      }
      if (!message->is_object()) throw Exception("The message text is no JSON object");
      return *message;
    };
    if (APluginMessage == pnSensorRegistered) {
      const std::string key = NameMember(object(), "sensorkey", "sensor key");
      Log()->LogInfo(LogTopic, "Sensor registered. Key: " + key);
      Log()->LogInfo(LogTopic, "Start recording template configuration for sensor " + key);
      FSessionController->RecordSensorTemplate(key);
      Log()->LogInfo(LogTopic, "End recording template configuration for sensor " + key);
      Log()->LogInfo(LogTopic, "Adding sensor " + key + " to controller list.");
      FSessionController->AddSensor(key);
      Log()->LogInfo(LogTopic, "Sensor " + key + " added to controller list.");
    } else if (APluginMessage == pnSensorUnregistered) {
      const std::string key = NameMember(object(), "sensorkey", "sensor key");
      Log()->LogInfo(LogTopic, "Removing sensor " + key + " to controller list.");
      FSessionController->RemoveSensor(key);
      Log()->LogInfo(LogTopic, "Sensor " + key + " removed from controller list.");
    } else if (APluginMessage == pnSensorStatus) {
      const std::string key = NameMember(object(), "sensorkey", "sensor key");
      // Without the list of the channels written, nothing is pushed: an empty list would
      // tell the displays that no channel changed.
      if (!object().contains("channels") || !object()["channels"].is_array())
        throw Exception("Member channels is missing");
      std::string channels = ",";
      for (const json& id : object()["channels"]) channels += PlainText(id) + ",";
      FSessionController->QueueSensorDataChanged(key, channels);
    } else if (APluginMessage == pnOrderEntryChanged) {
      const std::string id = NameMember(object(), "workstationid", "workstation id");
      Log()->LogInfo(LogTopic, "Received order data for workstation " + id + ". Setting dirty flag for active sessions");
      FSessionController->OrderChanged(id);
      Log()->LogInfo(LogTopic, "Finished setting dirty flag for active sessions");
    } else if (APluginMessage == FSendTcpMessageId || APluginMessage == FSendRestMessageId) {
      TNP6IntegratorTCPMessage* record = PluginMessageRecord(AMessageText);
      if (!record) throw Exception("The send request carries no record");
      const bool tcp = APluginMessage == FSendTcpMessageId;
      try {
        FSends.Take({tcp, record->Address, record->Port, record->Message, record->WaitTimeout}, *record,
                    SendBound(tcp, record->WaitTimeout));
      } catch (const std::exception& e) {
        Log()->LogInfo(LogTopic, std::string(tcp ? "Exception on send TCP message:" : "Exception on send REST message:") +
                                     e.what());
      }
    } else {
      // Asked at every other message: the registry gives the name its id on first use.
      const IPtr<IPluginManager> manager = HostPluginManager();
      const IPtr<IMessageRegistry> registry = manager ? manager->GetMessageRegistry() : nullptr;
      if (registry && APluginMessage == registry->GetMessageId(ScanResponseMessageName)) {
        int id = -1;
        if (object().contains("messageId")) {
          const json& value = object()["messageId"];
          if (value.is_number_integer()) id = value.get<int>();
          else if (value.is_string()) id = ReadIntegerValue({"v=" + value.get<std::string>()}, "v", -1);
        }
        FSessionController->WriteScanResponseData(id, object());
      }
    }
  } catch (const std::exception& e) {
    Log()->LogError(LogTopic, e.what());
  }
}

bool TCODPlugin::SendTcpRequest(const std::string& Address, int Port, const std::string& Message, int WaitTimeout,
                                std::string& Response, const std::stop_token& Stop) {
  Response.clear();
  try {
    TTcpClient client;
    const std::stop_callback onStop(Stop, [&client] { client.Cancel(); });
    using TStep = ETcpClientError::TStep;
    try {
      client.Connect(Address, static_cast<uint16_t>(Port), TcpConnectTimeout);
    } catch (const ETcpClientError& e) {
      if (e.Step() == TStep::Cancelled) throw;
      // A connection that simply did not come within the wait is no socket error.
      if (e.Step() != TStep::TimedOut) LogSocketError(e.Step() == TStep::Lookup ? "eeLookup" : "eeConnect");
      return false;
    }
    try {
      // The whole text once; a failed write is not repeated (the peer may have part of it).
      client.Write(Utf8ToAnsi(Message), TcpConnectTimeout);
    } catch (const ETcpClientError& e) {
      if (e.Step() == TStep::Cancelled) throw;
      if (e.Step() != TStep::TimedOut) LogSocketError("eeSend");
      // Scan messages end with a NUL byte, which has no place in a log line.
      std::string text = Message;
      std::erase(text, '\0');
      Log()->LogInfo(LogTopic, "Message: " + PeerTextForLog(text) + " has not been sent! Max retries has been reached!");
      return false;
    }
    if (WaitTimeout > 0) {
      std::string reply;
      if (client.ReadSome(reply, 64 << 10, std::chrono::milliseconds(WaitTimeout)) == TTcpClient::TRead::Received)
        Response = AnsiToUtf8(reply);
    }
    return true;
  } catch (const std::exception& e) {
    Log()->LogInfo(LogTopic, std::string("Exception on send TCP message:") + e.what());
    Response.clear();
    return false;
  }
}

bool TCODPlugin::SendRestRequest(const std::string& URL, int Method, const std::string& Message, int WaitTimeout,
                                 std::string& Response, const std::stop_token& Stop) {
  Response.clear();
  THttpClientRequest request;
  request.Headers.emplace_back("Accept", "application/json");
  request.ContentType = "application/json";
  request.Timeout = RestTimeout(WaitTimeout);
  request.Stop = Stop;
  std::string url = URL;
  if (Method == 1) {
    request.Method = "POST";
    request.Body = Message;
    Log()->LogInfo(LogTopic, "POST call :" + PeerTextForLog(url) + " BODY:" + PeerTextForLog(Message));
  } else {
    request.Method = "GET";
    // A GET has no body, but carries the same content type as a POST.
    request.Headers.emplace_back("Content-Type", "application/json");
    json value;
    if (ParseLenientJsonText(Message, value)) url = WithQuery(url, JsonToQueryString(value));
    Log()->LogInfo(LogTopic, "GET call :" + PeerTextForLog(url));
  }
  request.Url = url;
  try {
    const THttpClientResponse response = HttpRequest(request);
    if (response.Status >= 400) {
      Log()->LogError(LogTopic, "REST call " + PeerTextForLog(url) + " answered " + std::to_string(response.Status) +
                                    " " + response.Reason);
      return false;
    }
    Response = response.Body;
    return true;
  } catch (const std::exception& e) {
    Log()->LogInfo(LogTopic, std::string("Exception on send REST message:") + e.what());
    return false;
  }
}

}  // namespace korva
