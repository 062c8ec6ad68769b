/*
 * Serves display applications over an HTTP/WebSocket server and keeps their client sessions, keyed
 * by application id, in FSessions under FSessionsSync. Counts kept alongside the table bound how
 * many sessions each address and each configured application may hold. Host notifications enter
 * through OrderChanged, SensorDataChanged (fed by the coalescing sensor pusher) and the
 * scan-message methods. These pick the affected sessions under a read lock, render or read once,
 * and push the text to the matching entries of FConnections under FConnectionsSync.
 * LoadConfiguration must run before Start, since a bad port or TLS set-up recorded there stops
 * Start.
 */
#include "plugins/screenfeed/SessionController.h"

#include <charconv>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <boost/asio/ssl/context.hpp>

#include "common/LoggerManager.h"
#include "common/platform/Admission.h"
#include "common/SensorConfig.h"
#include "common/SensorConfigReadGuard.h"
#include "common/TextUtils.h"
#include "common/XMLINIGroup.h"
#include "common/http/HttpRouter.h"
#include "common/platform/Clock.h"
#include "common/platform/Paths.h"
#include "plugins/screenfeed/OrderJson.h"
#include "plugins/screenfeed/ScreenFeedHost.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

constexpr char ApplicationsConfig[] = "Applications";

// Fetched on every call rather than stored, so the log worker of the drive lane can log after the
// controller's members are gone.
IPtr<ILogger> Log() { return CurrentLoggerManager(); }

// ASCII letters upper-cased, other bytes as they are.
std::string UpperCase(std::string Text) {
  // Only ASCII letters change, so "Kiosk-é" keeps its non-ASCII bytes and becomes "KIOSK-é".
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

}  // namespace

// A name exactly MaxPeerNameLength bytes long is accepted; one byte more throws ESessionException
// with code 400.
void CheckPeerName(const std::string& What, const std::string& Name) {
  if (Name.size() > MaxPeerNameLength)
    throw ESessionException(400, "The " + What + " is longer than " + std::to_string(MaxPeerNameLength) + " bytes");
}

// FTemplateWriter is given the static ReadSensorTemplate and a logger capturing only a copied
// topic, so neither touches the controller from the writer thread. AfterConstruction runs last,
// once every member exists.
TSessionController::TSessionController(IPtr<IPluginManager> Manager, std::string PluginId, IClock& Clock)
    : TBasePluginController(std::move(Manager), std::move(PluginId)),
      FClock(Clock),
      // The notifier's worker may log while the controller's own members go: it keeps its
      // own copy of the topic and reaches the logger through the base.
      FDriveLane([topic = FPluginId + "_"](const std::string& Line) {
        if (Line.starts_with("Drive lane notification"))
          Log()->LogError(topic, Line);
        else
          Log()->LogInfo(topic, Line);
      }),
      FLogTopic(FPluginId + "_"),
      FTemplateWriter(&ReadSensorTemplate,
                      [topic = FPluginId + "_"](const std::string& Line) { Log()->LogError(topic, Line); }) {
  TPluginSettingsController::Service().SetUnreadFileEffect(
      ", so no display application follows a workstation and no display is shown an order");
  AfterConstruction();
}

// The sensor pusher is shut down first, then the cleanup timer, then the server. This way no
// queued sensor change, CleanUp or WebSocket callback runs during the rest of destruction.
TSessionController::~TSessionController() {
  FSensorPusher.Shutdown();
  FCleanup.reset();
  if (FServer) FServer->Stop();
}

IPtr<IPluginSettingsController> TSessionController::Settings() { return TPluginSettingsController::CurrentSettings(); }

// With the id CODPlugin this is "<config folder>/CODPluginConfig_template.xml", the file the
// template writer also updates.
std::string TSessionController::TemplateFileName() {
  return CombinePath(Settings()->GetConfigFolder(), FPluginId + "Config_template.xml");
}

// Loads the existing template so its other configurations and sensor sections survive. The default
// keys are rewritten over whatever they held, and the file is saved once at the end.
void TSessionController::CreateDefaultConfiguration() {
  Log()->LogInfo(FLogTopic, "Creating the default configuration.");
  const std::string fileName = TemplateFileName();
  ForceDirectories(ExtractFilePath(fileName));
  TXMLINIGroup file;
  file.LoadFile(fileName);  // a missing file gives an empty one
  file.SetAutoSave(false);
  auto configuration = [&file](const std::string& Name) {
    TXmlINIFile* found = file.GetConfigByName(Name);
    return found ? found : file.AddNewConfiguration(Name);
  };
  TXmlINIFile* applications = configuration(ApplicationsConfig);
  applications->WriteString("GenericApp", "WorkstationId", "40");
  applications->WriteAttribute("GenericApp", "WorkstationId", "Desc",
                               "The Id of workstattion associated with this application.");
  applications->WriteString("GenericApp", "SilenceInterval", "30");
  applications->WriteAttribute("GenericApp", "SilenceInterval", "Desc",
                               "The maximum allowed silence interval (in seconds) before any client session is "
                               "automatically removed. Default is 30 seconds.");
  TXmlINIFile* workstations = configuration("Workstations");
  workstations->WriteString("Identifiers", "1", "Workstation1");
  workstations->WriteString("Workstation1", "HostName", "127.0.0.1");
  workstations->WriteAttribute("Workstation1", "HostName", "Desc", "The IP address/Hostname of workstation");
  workstations->WriteString("Workstation1", "MessagePort", "25500");
  workstations->WriteAttribute("Workstation1", "MessagePort", "Desc",
                               "The listener port of popup message server running on workstattion. For Ostrevo the "
                               "default port is 25500.");
  WriteSettingsTemplate(*configuration("Settings"));
  WriteDriveLaneTemplate(*configuration("Sensors"));
  file.SaveAs(fileName);
  Log()->LogInfo(FLogTopic, "Default configuration created.");
}

// Each SSL key is written with a Desc attribute. Every description except PlainKeyPasword's ends
// with the note that this value replaces the server's own setting.
void TSessionController::WriteSettingsTemplate(TXmlINIFile& Settings) {
  const auto write = [&Settings](const std::string& Key, const std::string& Value, const std::string& Desc) {
    Settings.WriteString("SSL", Key, Value);
    Settings.WriteAttribute("SSL", Key, "Desc", Desc);
  };
  const std::string replaces = " Read from the server's settings.xml (Settings/SSL) first; a value here replaces it.";
  write("Active", "0",
        "1: every connection on ListeningPort is TLS (https, wss), 0: plain HTTP and ws. Also the parameter "
        "SSLEnabled of the CODPlugin group." + replaces);
  write("Method", "sslvTLSv1",
        "sslvSSLv3, sslvTLSv1, sslvTLSv1_1 or sslvTLSv1_2: TLS 1.2 and 1.3 are spoken whichever is named; "
        "sslvSSLv2 and sslvSSLv23 are refused." + replaces);
  write("SSLFolder", "ssl", "The TLS folder, beside the program when relative." + replaces);
  write("CertFile", "servercert.crt",
        "The PEM server certificate (may hold the chain); a bare name lies in <SSLFolder>/cert/." + replaces);
  write("KeyFile", "serverkey.key", "The PEM private key; a bare name lies in <SSLFolder>/private/." + replaces);
  write("CAFile", "cafile.crt", "Loaded when present; a bare name lies in <SSLFolder>/CA/." + replaces);
  write("PlainKeyPasword", "",
        "The key's password in clear: the next start stores it encrypted under KeyPassword and removes it here.");
}

// The DriveLaneLoads section lives in the Sensors configuration, which is why the template writer
// leaves it out of the sensor count. Rules is written as a list tried in order.
void TSessionController::WriteDriveLaneTemplate(TXmlINIFile& Sensors) {
  const auto write = [&Sensors](const std::string& Key, const std::string& Value, const std::string& Desc) {
    Sensors.WriteString("DriveLaneLoads", Key, Value);
    Sensors.WriteAttribute("DriveLaneLoads", Key, "Desc", Desc);
  };
  write("SensorName", "",
        "The key of the sensor that measures the drive-through lane: the key RegisterSensor answered (or gave), "
        "not the sensor's SensorName. Empty: no drive lane.");
  write("Formula", "sum(*)",
        "Arithmetic over the sensor's channels: a channel name stands for its raw value, sum(*) for the sum of "
        "all its channels (a channel the sensor's last write left out counts 0).");
  Sensors.WriteStrings("DriveLaneLoads", "Rules", {"Full=Value>=3", "Heavy=Value>=2", "Low=Value>=0"});
  Sensors.WriteAttribute("DriveLaneLoads", "Rules", "Desc",
                         "One state per line, tried in order: the state's name = a condition in which Value stands "
                         "for the formula's result; the first above 0 names the state.");
  write("NotifyURL", "",
        "Receives a POST of {\"DriveThruBusyStatus\":\"True\"} (state Full or Heavy) or \"False\" when the "
        "state changes. Empty: no notification.");
}

// CheckSensorRoom throws for a sensor beyond the bound, so a refused sensor is never noted for the
// template.
void TSessionController::RecordSensorTemplate(const std::string& SensorKey) {
  CheckSensorRoom(SensorKey);
  FTemplateWriter.Record(TemplateFileName(), SensorKey);
}

// Called on the template writer's thread. It reads through the host's sensor manager and a read
// guard, and skips null channels. Any throw here makes the writer log and omit that sensor.
TSensorTemplateWriter::TSensor TSessionController::ReadSensorTemplate(const std::string& SensorKey) {
  const IPtr<IPluginManager> manager = HostPluginManager();
  const IPtr<IGlobalSensorManager> sensors =
      manager ? Supports<IGlobalSensorManager>(manager->GetSensorManager()) : IPtr<IGlobalSensorManager>();
  if (!sensors) throw Exception("The host's sensor manager is not available");
  TSensorTemplateWriter::TSensor sensor;
  const TSensorConfigReadGuard config(*sensors, SensorKey);
  if (!config) throw Exception("Sensor " + SensorKey + " is not registered");
  sensor.SensorName = config->SensorName();
  sensor.ChannelCount = config->ChannelCount();
  for (const auto& channel : config->Channels())
    if (channel) sensor.ChannelIds.push_back(channel->ChannelId());
  return sensor;
}

// A key already registered passes even at the bound. With FMaxSensors 2 and sensors a and b
// registered, "a" passes and "c" throws.
void TSessionController::CheckSensorRoom(const std::string& SensorKey) {
  TReadLock<TSharedMutex> lock(FSensorSync);
  if (FSensorStates.size() < FMaxSensors || FSensorStates.contains(SensorKey)) return;
  throw Exception("Sensor " + SensorKey + " refused: " + std::to_string(FMaxSensors) +
                  " sensors are registered, the bound (MaxSensors)");
}

// Each load clears the previous port and TLS errors, then re-reads the port, session flags, sensor
// bound, drive lane settings and TLS context. The recorded errors are what Start later refuses on.
void TSessionController::LoadConfiguration() {
  Log()->LogInfo(FLogTopic, "Starting plugin configuration");
  try {
    TBasePluginController::LoadConfiguration();
    const std::string port = ReadStringValue(FPluginConfiguration, "ListeningPort", "8000");
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    FPortError.clear();
    // Never another port than the one set: one that is none starts no server.
    if (error != std::errc() || end != port.data() + port.size() || value < MinListeningPort ||
        value > MaxListeningPort)
      FPortError = ReportInvalidListeningPort(FLogTopic, PluginId(), port);
    else
      FDefaultPort = value;
    FAutoStartSessions = ReadBoolValue(FPluginConfiguration, "AutoStartSessions", false);
    FKeepAliveSessions = ReadBoolValue(FPluginConfiguration, "KeepAliveSessions", false);
    const int maxSensors = ReadIntegerValue(FPluginConfiguration, "MaxSensors", DefaultMaxSensors);
    // A MaxSensors of 0 or below falls back to DefaultMaxSensors. The same bound is handed to the
    // template writer.
    FMaxSensors = static_cast<size_t>(maxSensors > 0 ? maxSensors : DefaultMaxSensors);
    FTemplateWriter.SetMaxSensors(FMaxSensors);
    LoadDriveLaneSettings();
    FTlsError.clear();
    // A fresh context each load, stored in FTls only once ConfigureSSL succeeds. A failed set-up
    // never leaves a half-configured context behind.
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    try {
      Settings()->ConfigureSSL(*tls);
      FTls = std::move(tls);
    } catch (const ESSLDisabled&) {
      FTls.reset();
      Log()->LogInfo(FLogTopic, "SSL is disabled Socket will run unencrypted.");
    } catch (const std::exception& e) {
      // TLS is wanted but cannot be set up: the server refuses to start (never plain HTTP).
      FTls.reset();
      FTlsError = e.what();
      Log()->LogError(FLogTopic, std::string("SSL configuration error: ") + e.what());
      // The displays stay dark for this cause, not for a port: the journal hears it as such.
      TellJournalOnce("TLS set-up: " + FTlsError,
                      "ScreenFeed: TLS is enabled but cannot be set up (" + FTlsError + "): the display port " +
                          std::to_string(FDefaultPort) +
                          " stays closed until the TLS files or settings are mended and the settings are reloaded "
                          "(SIGHUP).");
    }
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, std::string("SSL configuration error: ") + e.what());
  }
  Log()->LogInfo(FLogTopic, "Plugin configuration finished");
}

void TSessionController::AddRoutes(THttpRouter& Router) { FRest.AddRoutes(Router); }

// An empty SensorName leaves the lane unset; Formula defaults to sum(*). The settings are handed
// to FDriveLane as a whole.
void TSessionController::LoadDriveLaneSettings() {
  const IPtr<IPluginSettingsController> settings = Settings();
  TDriveLaneSettings lane;
  lane.SensorName = settings->ReadString("Sensors", "DriveLaneLoads", "SensorName", "");
  lane.Formula = settings->ReadString("Sensors", "DriveLaneLoads", "Formula", "sum(*)");
  settings->ReadStrings("Sensors", "DriveLaneLoads", "Rules", lane.Rules);
  lane.NotifyURL = settings->ReadString("Sensors", "DriveLaneLoads", "NotifyURL", "");
  FDriveLane.LoadDriveLaneSettings(lane);
}

// Returns false without the host's sensor manager. Otherwise it returns FDriveLane's answer, which
// SensorDataChanged treats as a lane change that every session must be pushed. The notification is
// only queued, never sent inline.
bool TSessionController::EvaluateDriveLane(const std::string& SensorKey) {
  const IPtr<IPluginManager> manager = HostPluginManager();
  const IPtr<IGlobalSensorManager> sensors =
      manager ? Supports<IGlobalSensorManager>(manager->GetSensorManager()) : IPtr<IGlobalSensorManager>();
  if (!sensors || !FDriveLane.EvaluateDriveLane(SensorKey, *sensors)) return false;
  // Posted by the lane's own worker: the state reaches the sessions whether or not the
  // receiver answers, and a silent receiver holds up no push.
  if (!FDriveLane.DriveLaneNotifyURL().empty()) FDriveLane.QueueBusyNotification(FDriveLane.DriveLaneState());
  return true;
}

// Does nothing but log when the server is already active. A recorded port or TLS error throws
// before any server is built. FServer is assigned only after Start returns, so a throwing server
// start leaves the previous state.
void TSessionController::Start() {
  Log()->LogInfo(FLogTopic, "Starting plugin");
  if (!IsActive()) {
    if (!FPortError.empty()) throw Exception(FPortError);
    if (!FTlsError.empty()) throw Exception("TLS is enabled but cannot be set up: " + FTlsError);
    THttpServerOptions options;
    options.Port = static_cast<uint16_t>(FDefaultPort);
    options.LogPrefix = FLogTopic;
    options.ThreadPrefix = "cod";
    options.Cors = true;
    // HandlerThreads is kept above the number of scan sends that may block handler threads, so
    // polls still find a free thread.
    options.MaxConnections = 4096;
    // Scan sends wait for their answer on handler threads (at most
    // TRestServerController::MaxScanSendsInFlight): enough threads stay for the polls.
    options.HandlerThreads = 8;
    options.Tls = FTls;
    options.WebSocketQueueLimit = SendQueueLimit;
    options.WebSocketSendTimeout = SendTimeout;
    options.WebSockets.OnOpen = [this](const std::shared_ptr<TWebSocketConnection>& Connection) {
      OnWebSocketOpen(Connection);
    };
    options.WebSockets.OnClose = [this](const std::shared_ptr<TWebSocketConnection>& Connection) {
      OnWebSocketClose(Connection);
    };
    options.Connections.OnConnect = [this](const std::string& Key, const std::string& RemoteAddress) {
      OnConnect(Key, RemoteAddress);
    };
    options.Connections.OnDisconnect = [this](const std::string& Key, const std::string& RemoteAddress) {
      OnDisconnect(Key, RemoteAddress, {});
    };
    // A port another program holds is taken once it is free: the displays get their
    // orders then, without a restart.
    const std::string port = std::to_string(options.Port);
    options.RetryPort = true;
    options.OnPortWait = [this, port](const std::string& Reason) {
      Log()->LogError(FLogTopic, "Display port " + port + " still cannot be listened on. Reason : " + Reason);
    };
    options.OnListening = [this](uint16_t Port, size_t Attempts) {
      Log()->LogInfo(FLogTopic, "Listening on display port " + std::to_string(Port) + " after " +
                                    std::to_string(Attempts) + " failed attempts");
    };
    THttpRouter router;
    AddRoutes(router);
    auto server = std::make_unique<THttpServer>(std::move(options), std::move(router));
    server->Start();
    FServer = std::move(server);
    // A port held by another program does not fail Start: the server keeps retrying. The journal
    // is told once per port.
    if (FServer->Waiting()) {
      const std::string text = "Display port " + port + " cannot be listened on (" + FServer->PortProblem() +
                               "): the displays get no orders until it is free; it is tried again until then.";
      Log()->LogError(FLogTopic, text);
      TellJournalOnce("display port " + port, "ScreenFeed: " + text);
    }
    {
      // Also with KeepAliveSessions: the sessions that nobody uses still expire.
      FCleanup = std::make_unique<TTimerThread>(CleanupInterval, "cod-clean", FClock);
      FCleanup->SetOnTimerEvent([this] { CleanUp(); });
      FCleanup->SetEnabled(true);
    }
  }
  Log()->LogInfo(FLogTopic, "Plugin started successfully");
}

// Lane notifications stop first, then the cleanup timer, so neither runs against a half-torn
// state. The server stops next, ending the WebSocket callbacks. Connections and sessions are then
// cleared, and the counts are reset so the bounds start empty on the next Start.
void TSessionController::Stop() {
  Log()->LogInfo(FLogTopic, "Stopping plugin");
  FDriveLane.StopNotifications();  // a receiver that never answers holds up no stop
  FCleanup.reset();
  if (FServer) {
    FServer->Stop();
    FServer.reset();
  }
  {
    TLockGuard lock(FConnectionsSync);
    FConnections.clear();
  }
  {
    TBasicLockGuard<TSharedMutex> lock(FSessionsSync);
    FSessions.clear();
    FUnnamed = 0;
    FUnnamedByAddress.clear();
    FNamedByApplication.clear();
  }
  Log()->LogInfo(FLogTopic, "Plugin stopped successfully");
}

// Only the exact text "1" enables; any other value, such as "true", reads as disabled.
bool TSessionController::IsEnabled() { return ReadStringValue(FPluginConfiguration, "Enabled", "1") == "1"; }

bool TSessionController::IsActive() { return FServer && FServer->Active(); }

uint16_t TSessionController::Port() const { return FServer ? FServer->Port() : 0; }

// A session past its silence interval expires. With KeepAliveSessions it also has to be unused, so
// a silent session that a display still uses stays.
bool TSessionController::Expired(IClientSession& Session, uint32_t Now) {
  // With KeepAliveSessions only the sessions that nobody uses go.
  auto& session = static_cast<TClientSession&>(Session);
  return session.ExpiredAt(Now) && (!FKeepAliveSessions || session.Unused());
}

// The next iterator is taken before erasing, because EraseLocked invalidates the current one. The
// caller holds FSessionsSync exclusively.
void TSessionController::EraseExpiredLocked() {
  const uint32_t now = FClock.Ticks();
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    const auto next = std::next(it);
    if (Expired(*it->second, now)) EraseLocked(it);
    it = next;
  }
}

// Named sessions are counted per upper-cased application id; unnamed ones in FUnnamed and per
// address key. EraseLocked undoes exactly these counts, so both must change together.
void TSessionController::AddLocked(const std::string& AppId, IPtr<TClientSession> Session) {
  if (Session->Named()) {
    ++FNamedByApplication[UpperCase(AppId)];
  } else {
    ++FUnnamed;
    ++FUnnamedByAddress[Session->AddressKey()];
  }
  FSessions.emplace(AppId, IPtr<IClientSession>(Session.get()));
}

void TSessionController::EraseLocked(std::map<std::string, IPtr<IClientSession>>::iterator At) {
  const auto* session = static_cast<const TClientSession*>(At->second.get());
  // One count down, and its entry gone with the last.
  const auto countDown = [](std::map<std::string, size_t>& Counts, const std::string& Key) {
    const auto found = Counts.find(Key);
    if (found != Counts.end() && --found->second == 0) Counts.erase(found);
  };
  if (session->Named()) {
    countDown(FNamedByApplication, UpperCase(At->first));
  } else {
    --FUnnamed;
    countDown(FUnnamedByAddress, session->AddressKey());
  }
  FSessions.erase(At);
}

// Runs on the cleanup timer's thread under the exclusive session lock. An exception is logged so
// the timer keeps running.
void TSessionController::CleanUp() {
  try {
    TBasicLockGuard<TSharedMutex> sessions(FSessionsSync);
    EraseExpiredLocked();
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, e.what());
  }
}

// Drops the leading '/', percent-decodes and upper-cases, so "/kiosk1" becomes "KIOSK1". An empty
// path gives the empty id.
std::string TSessionController::AppIdOfPath(const std::string& Path) {
  return UpperCase(PercentDecode(Path.empty() ? Path : Path.substr(1)));
}

IPtr<IClientSession> TSessionController::FindLocked(const std::string& AppId) {
  const auto found = FSessions.find(AppId);
  return found != FSessions.end() ? found->second : nullptr;
}

// An existing session is returned as it is. A new one is made from the application's settings
// section. It is named, and therefore outside the unnamed room bounds, only when the settings
// mention the id and fewer than MaxNamedSessionsPerApplication sessions already exist under its
// upper-cased spelling. Otherwise room is made first, which may drop another session or throw.
IPtr<IClientSession> TSessionController::FindOrCreateLocked(const std::string& AppId, const std::string& Address,
                                                            std::vector<std::string>& Dropped) {
  if (IPtr<IClientSession> found = FindLocked(AppId)) return found;
  CheckPeerName("application id", AppId);
  const IPtr<IPluginSettingsController> settings = Settings();
  std::vector<std::string> sensors;
  const bool sensorsSet = settings->ReadStrings(ApplicationsConfig, AppId, "Sensors", sensors);
  // Read with defaults no setting has, to tell an application the settings name.
  constexpr int UnsetNumber = std::numeric_limits<int>::min();
  constexpr char UnsetText[] = "\x01";
  const int silenceSet = settings->ReadInteger(ApplicationsConfig, AppId, "SilenceInterval", UnsetNumber);
  const std::string workstationsSet = settings->ReadString(ApplicationsConfig, AppId, "WorkstationId", UnsetText);
  const bool configured = sensorsSet || silenceSet != UnsetNumber || workstationsSet != UnsetText;
  // Sections match ignoring case: only a few spellings of one application count as it.
  const auto spellings = FNamedByApplication.find(UpperCase(AppId));
  const bool named = configured && (spellings == FNamedByApplication.end() ||
                                    spellings->second < MaxNamedSessionsPerApplication);
  const std::string addressKey = PeerShare(Address);
  if (!named) MakeRoomLocked(AppId, addressKey, Dropped);
  // Silence defaults to 30 seconds; a negative value counts as 0. A setting of 45 gives 45000 ms.
  const int silence = silenceSet == UnsetNumber ? 30 : silenceSet;
  const std::string workstations = workstationsSet == UnsetText ? "*" : workstationsSet;
  IPtr<TClientSession> session(new TClientSession(this, workstations, sensors,
                                                  static_cast<uint32_t>(std::max(silence, 0)) * 1000u, FClock));
  // Without the settings file, "*" would show every lane on every display: none instead.
  if (workstationsSet == UnsetText && TPluginSettingsController::Service().OwnFileUnread())
    session->FollowNoWorkstation();
  // Only an application the settings name has log files of its own.
  session->SetSessionKey(AppId, configured);
  // The new session starts with the current lane state and shares FWorkstationChanges, so it can
  // show the last changed order of its workstations before any push.
  session->SetLaneState(FDriveLane.DriveLaneState());
  session->SetWorkstationChanges(FWorkstationChanges);
  session->SetOrigin(addressKey, named);
  AddLocked(AppId, session);
  return IPtr<IClientSession>(session.get());
}

// Does nothing while the address and the table both have room. Otherwise it first erases expired
// sessions, then drops one unnamed session without listeners. When the address's own share is
// full, only its sessions are candidates. The drop is described in Dropped for logging after the
// lock is released.
void TSessionController::MakeRoomLocked(const std::string& AppId, const std::string& AddressKey,
                                        std::vector<std::string>& Dropped) {
  if (!RoomFullLocked(AddressKey)) return;
  EraseExpiredLocked();  // as the clean-up would
  if (!RoomFullLocked(AddressKey)) return;
  const bool shareFull = HeldByLocked(AddressKey) >= MaxSessionsPerAddress;
  // The address's own session silent longest, or, when the table is full, that of the
  // address that holds the most; all measured against one reading of the clock.
  const uint32_t now = FClock.Ticks();
  auto chosen = FSessions.end();
  std::pair<size_t, uint32_t> chosenRank{0, 0};
  for (auto it = FSessions.begin(); it != FSessions.end(); ++it) {
    auto* session = static_cast<TClientSession*>(it->second.get());
    if (session->Named() || (shareFull && session->AddressKey() != AddressKey) || session->HasListeners()) continue;
    // Ranks compare as pairs: the address holding more sessions wins, then the longer silence. If
    // A holds 3 and B holds 5, a session of B is dropped, namely B's one silent longest.
    const std::pair<size_t, uint32_t> rank{HeldByLocked(session->AddressKey()), session->SilentFor(now)};
    if (chosen == FSessions.end() || rank > chosenRank) {
      chosen = it;
      chosenRank = rank;
    }
  }
  // Every candidate is named or has a listener, so nothing can be dropped and the new session is
  // refused.
  if (chosen == FSessions.end()) throw Exception("Too many client sessions");
  const std::string key = static_cast<TClientSession*>(chosen->second.get())->AddressKey();
  Dropped.push_back(
      (shareFull ? "Address " + key + " holds " + std::to_string(MaxSessionsPerAddress) +
                       " sessions, its share of the session table"
                 : "The session table is full (" + std::to_string(MaxSessions) + " sessions)") +
      ": session " + PeerTextForLog(chosen->first) + " of " + key + " dropped to make room for " +
      PeerTextForLog(AppId));
  EraseLocked(chosen);
}

size_t TSessionController::HeldByLocked(const std::string& AddressKey) const {
  const auto found = FUnnamedByAddress.find(AddressKey);
  return found == FUnnamedByAddress.end() ? 0 : found->second;
}

// True when this address holds MaxSessionsPerAddress unnamed sessions or the table holds
// MaxSessions. Named sessions count toward neither.
bool TSessionController::RoomFullLocked(const std::string& AddressKey) const {
  return HeldByLocked(AddressKey) >= MaxSessionsPerAddress || FUnnamed >= MaxSessions;
}

// Drop messages are logged only after the exclusive lock is released.
void TSessionController::GetOrCreateSession(const std::string& AppId, const std::string& Address,
                                            IPtr<IClientSession>& Session) {
  std::vector<std::string> dropped;
  {
    TBasicLockGuard<TSharedMutex> lock(FSessionsSync);
    Session = FindOrCreateLocked(AppId, Address, dropped);
  }
  LogDropped(dropped);
}

IPtr<IClientSession> TSessionController::DisplaySession(const std::string& AppId, const std::string& Address,
                                                        const std::string& ListenerKey) {
  std::vector<std::string> dropped;
  IPtr<IClientSession> session;
  {
    TBasicLockGuard<TSharedMutex> lock(FSessionsSync);
    session = FindOrCreateLocked(AppId, Address, dropped);
    // The listener is added under the same exclusive lock as the creation. MakeRoomLocked skips
    // sessions with listeners, so no other thread can drop this session before the display is
    // attached.
    session->AddListener(ListenerKey);
  }
  LogDropped(dropped);
  return session;
}

void TSessionController::LogDropped(const std::vector<std::string>& Dropped) {
  for (const std::string& line : Dropped) Log()->LogError(FLogTopic, line);
}

// Holds the shared lock while looking up. On a miss with AutoStartSessions it releases the lock,
// creates the session under the exclusive lock and takes the shared lock again. The returned
// TSessionRead owns the held shared lock, and its session is null when none exists and auto-start
// is off.
TSessionRead TSessionController::ReadSession(const std::string& AppId, const std::string& Address) {
  FSessionsSync.lock_shared();
  IPtr<IClientSession> session = FindLocked(AppId);
  if (!session && FAutoStartSessions) {
    // No upgrade of the read lock: release it, create under the write lock, read again.
    FSessionsSync.unlock_shared();
    GetOrCreateSession(AppId, Address, session);  // when it throws, nothing is held
    FSessionsSync.lock_shared();
  }
  TSessionRead read(FSessionsSync, std::move(session));  // the lock passes to it
  return read;
}

// An unknown id throws ESessionException 101. The session's connections are gathered under
// FConnectionsSync and closed after it is released.
void TSessionController::RemoveSession(const std::string& AppId) {
  {
    TBasicLockGuard<TSharedMutex> lock(FSessionsSync);
    const auto found = FSessions.find(AppId);
    if (found == FSessions.end()) throw ESessionException(101, "Session does not exists");
    EraseLocked(found);
  }
  // Nothing is pushed to a session that is gone: its displays are closed, so they connect
  // again (and get a session anew) instead of waiting in silence.
  std::vector<std::shared_ptr<TWebSocketConnection>> connections;
  {
    TLockGuard lock(FConnectionsSync);
    const auto [begin, end] = FConnections.equal_range(AppId);
    for (auto it = begin; it != end; ++it) connections.push_back(it->second.Connection);
  }
  for (const auto& connection : connections) connection->Close();
}

// Throws when the bound is reached for a new key, or when the key is already registered.
void TSessionController::AddSensor(const std::string& SensorKey) {
  CheckSensorRoom(SensorKey);
  TBasicLockGuard<TSharedMutex> lock(FSensorSync);
  if (!FSensorStates.emplace(SensorKey, false).second) throw Exception("Duplicates not allowed");
}

// Removing a key that is not registered does nothing.
void TSessionController::RemoveSensor(const std::string& SensorKey) {
  TBasicLockGuard<TSharedMutex> lock(FSensorSync);
  FSensorStates.erase(SensorKey);
}

// Targets are gathered under FConnectionsSync and sent outside it. When the text carries lane
// state, each connection is marked so SendLaneState does not later send an older state over it.
void TSessionController::PushSensorData(const std::string& AppId, const std::shared_ptr<const std::string>& Text,
                                        bool WithLaneState) {
  std::vector<std::shared_ptr<TWebSocketConnection>> targets;
  {
    TLockGuard lock(FConnectionsSync);
    const auto [begin, end] = FConnections.equal_range(AppId);
    for (auto it = begin; it != end; ++it) {
      targets.push_back(it->second.Connection);
      if (WithLaneState) it->second.LaneStateSent = true;
    }
  }
  for (const auto& connection : targets) connection->Send(Text);
}

// Sending under the lock only posts. A connection already showing this rendering is skipped, so an
// order reached through two application ids, or pushed again, is sent to it once.
void TSessionController::PushOrder(const std::vector<std::string>& AppIds, const TRenderedOrderPtr& Shown) {
  const std::shared_ptr<const std::string> text = TextOf(Shown);
  // Queued under the lock (a send only posts): a display's first order (SendShownOrder)
  // is never queued after a newer push, and no connection is sent one order twice.
  TLockGuard lock(FConnectionsSync);
  for (const std::string& appId : AppIds) {
    const auto [begin, end] = FConnections.equal_range(appId);
    for (auto it = begin; it != end; ++it) {
      if (it->second.Shown == Shown) continue;
      it->second.Shown = Shown;
      it->second.Connection->Send(text);
    }
  }
}

std::string TSessionController::RenderOrder(const TOrder& Order) { return OrderJsonText(Order); }

// Renders each order entry once for all sessions. FRendered maps the entry's address to a weak
// pointer, so a rendering lives only while some session or connection holds it. Rendering runs
// outside the lock; expired entries are purged at each insert. A null entry or one without an
// order gives null.
TRenderedOrderPtr TSessionController::RenderedOrder(const IPtr<IOrderEntry>& Entry) {
  const TOrder* order = Entry ? Entry->GetOrder() : nullptr;
  if (!order) return nullptr;
  {
    TLockGuard lock(FRenderedSync);
    if (const auto found = FRendered.find(Entry.get()); found != FRendered.end())
      if (TRenderedOrderPtr rendered = found->second.lock()) return rendered;
  }
  auto rendered = std::make_shared<const TRenderedOrder>(TRenderedOrder{Entry, RenderOrder(*order)});
  TLockGuard lock(FRenderedSync);
  std::erase_if(FRendered, [](const auto& Item) { return Item.second.expired(); });
  // Two threads that rendered the same entry at once: the first one's is kept.
  const auto [at, added] = FRendered.emplace(Entry.get(), rendered);
  if (!added) {
    // Another thread stored a live rendering of the same entry meanwhile: that one is returned, so
    // all holders compare equal in PushOrder. A dead slot is replaced by this rendering.
    if (TRenderedOrderPtr kept = at->second.lock()) return kept;
    at->second = rendered;
  }
  return rendered;
}

// Records the change, collects the following sessions under a read lock and reads the
// workstation's entry once. It renders the entry once and pushes it to each follower whose
// TakeOrderChange accepts it. A render failure is logged, and the followers still take the change
// without a push.
void TSessionController::OrderChanged(const std::string& WorkstationId) {
  // Recorded whoever follows it now: a session made later shows the order of its
  // followed workstation that changed last, as the pushes would have.
  FWorkstationChanges->Record(WorkstationId);
  std::vector<std::pair<std::string, IPtr<IClientSession>>> followers;
  {
    TReadLock<TSharedMutex> lock(FSessionsSync);
    for (const auto& [appId, session] : FSessions)
      if (static_cast<TClientSession*>(session.get())->Follows(WorkstationId)) followers.emplace_back(appId, session);
  }
  if (followers.empty()) return;
  // The changed workstation's entry, read once: every follower records its state from it
  // and shows its rendering (rendered once, after the host's lock is released).
  IPtr<IOrderEntry> entry = ReadOrderEntry(*HostNP6Controller(), WorkstationId).Entry();
  TRenderedOrderPtr shown;
  try {
    shown = RenderedOrder(entry);
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, "Order push of workstation " + WorkstationId + " failed: " + e.what());
  }
  std::vector<std::string> targets;
  for (const auto& [appId, session] : followers) {
    auto* follower = static_cast<TClientSession*>(session.get());
    if (!follower->TakeOrderChange(WorkstationId, entry, shown)) continue;
    targets.push_back(appId);
    // Each session tells of the entry it is pushed, as when it rendered its own.
    if (entry) follower->LogOrderOfEntry();
  }
  // An entry without an order shows nothing: no push.
  if (shown) PushOrder(targets, shown);
}

// Sends only when the connection has been shown nothing yet. If PushOrder already sent a newer
// order to this connection, this older one is not sent after it.
void TSessionController::SendShownOrder(const std::shared_ptr<TWebSocketConnection>& Connection,
                                        const std::string& AppId, TClientSession& Session) {
  uint64_t changes = 0;
  TRenderedOrderPtr shown = Session.ShownOrder(changes);
  // A session that has taken no order change yet shows the newest followed order.
  if (!shown) shown = Session.ShowUnlessChanged(RenderedOrder(Session.CurrentEntry()), changes);
  if (!shown) return;
  TLockGuard lock(FConnectionsSync);
  const auto [begin, end] = FConnections.equal_range(AppId);
  for (auto it = begin; it != end; ++it)
    if (it->second.Connection == Connection && !it->second.Shown) {
      it->second.Shown = shown;
      Connection->Send(TextOf(shown));
    }
}

// Sends nothing when no lane sensor is set or the lane has no state yet. When the sensor's data
// cannot be read, a minimal message with the key, an empty channel list and the state is sent
// instead.
void TSessionController::SendLaneState(const std::shared_ptr<TWebSocketConnection>& Connection,
                                       const std::string& AppId) {
  const std::string laneSensor = FDriveLane.LaneSensorKey();
  const std::string state = FDriveLane.DriveLaneState();
  if (laneSensor.empty() || state.empty()) return;
  // The message a lane change pushes: the lane sensor's data with the state.
  json data;
  try {
    bool hasData = false;
    data = SensorDataJson(*HostSensorManager(), laneSensor, TChannelFilter(""), state, hasData);
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, "Lane state for " + PeerTextForLog(AppId) + ": the sensor's data cannot be read: " +
                                   e.what());
  }
  if (data.is_null()) data = json{{"sensorkey", laneSensor}, {"channels", json::array()}};
  data["DriveLaneState"] = state;
  // Compact output. Invalid UTF-8 in sensor text is replaced rather than making dump throw.
  const auto text = std::make_shared<const std::string>(data.dump(-1, ' ', false, json::error_handler_t::replace));
  // Not after a sensor push that reached the display meanwhile: that one carries a state
  // at least as new.
  TLockGuard lock(FConnectionsSync);
  const auto [begin, end] = FConnections.equal_range(AppId);
  for (auto it = begin; it != end; ++it)
    if (it->second.Connection == Connection && !it->second.LaneStateSent) {
      it->second.LaneStateSent = true;
      Connection->Send(text);
    }
}

// Changes queued for one sensor key coalesce into one element, so the queue holds at most one per
// sensor.
TQueueOptions<TSessionController::TSensorChange> TSessionController::SensorPusherOptions() {
  TQueueOptions<TSensorChange> options;
  options.MaxElements = DefaultMaxSensors;  // one per sensor: the changes of a sensor merge
  options.CoalesceKey = [](const TSensorChange& Change) { return Change.SensorKey; };
  // The channels of both, each once: a sensor that writes while its change waits adds no
  // id twice.
  options.Merge = [](const TSensorChange& Older, TSensorChange& Newer) {
    Newer.ChannelList = MergeChannelLists(Older.ChannelList, Newer.ChannelList);
  };
  options.ThreadName = "cod-sensor";
  return options;
}

// Only queues the change; the host is not read and no session is pushed on the caller's thread.
void TSessionController::QueueSensorDataChanged(const std::string& SensorKey, const std::string& ChannelList) {
  FSensorPusher.PushElement({SensorKey, ChannelList});
}

// Reads the lane sensor, then checks under FSensorSync whether this sensor and the lane sensor are
// registered. An unregistered sensor stops here after the lane notice. Otherwise it evaluates the
// lane and picks target sessions under a read lock. It builds the JSON once without any lock and
// pushes the same text to every target.
void TSessionController::SensorDataChanged(const std::string& SensorKey, const std::string& ChannelList) {
  // Only the table's answers are taken under its lock: the host's reads (the lane's
  // evaluation, the sensor's data) and the pushes run without it, so a slow read holds up
  // no registration and no other sensor's change.
  const std::string laneSensor = FDriveLane.LaneSensorKey();
  bool registered = false, laneRegistered = false;
  {
    TReadLock<TSharedMutex> sensorLock(FSensorSync);
    registered = FSensorStates.contains(SensorKey);
    laneRegistered = !laneSensor.empty() && FSensorStates.contains(laneSensor);
  }
  NoteLaneSensor(laneSensor, laneRegistered);
  if (!registered) return;
  const bool changed = EvaluateDriveLane(SensorKey);
  const std::string laneState = FDriveLane.DriveLaneState();
  std::vector<std::pair<std::string, IPtr<IClientSession>>> targets;
  {
    TReadLock<TSharedMutex> lock(FSessionsSync);
    for (const auto& [appId, session] : FSessions) {
      try {
        // A session is a target when SetSensorDirty answers true or the lane changed. One session
        // throwing is logged and does not stop the others.
        if (session->SetSensorDirty(SensorKey) || changed) targets.emplace_back(appId, session);
      } catch (const std::exception& e) {
        Log()->LogError(FLogTopic, "Sensor push to " + appId + " failed: " + e.what());
      }
    }
  }
  if (targets.empty()) return;
  // Read and written once for every session: they differ in nothing (each is given the
  // lane state first), so a sensor with many channels costs its size once per change.
  json data;
  bool hasData = false;
  try {
    // A read failure is logged once per target session and nothing is pushed.
    data = SensorDataJson(*HostSensorManager(), SensorKey, TChannelFilter(ChannelList), laneState, hasData);
  } catch (const std::exception& e) {
    for (const auto& [appId, session] : targets)
      Log()->LogError(FLogTopic, "Sensor push to " + appId + " failed: " + e.what());
    return;
  }
  // Null data means there is nothing to send for this sensor.
  if (data.is_null()) return;
  const auto text = std::make_shared<const std::string>(data.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string logged = PeerTextForLog(*text);
  for (const auto& [appId, session] : targets) {
    // The sensor stays dirty: the session's next incremental status lists it, as it lists
    // an order change that was pushed.
    static_cast<TClientSession*>(session.get())->SetLaneState(laneState);
    PushSensorData(appId, text, hasData);
    Log()->LogInfo(FLogTopic, "Send sensor data to " + appId + ". Data: " + logged + " ");
  }
}

// Logs only when the unmatched key changes. A match or an empty key clears the record, so a later
// mismatch of the same key is logged again.
void TSessionController::NoteLaneSensor(const std::string& LaneSensor, bool Registered) {
  {
    TLockGuard lock(FLaneNoticeSync);
    const std::string unmatched = LaneSensor.empty() || Registered ? std::string() : LaneSensor;
    if (unmatched == FLaneSensorUnmatched) return;
    FLaneSensorUnmatched = unmatched;
    if (unmatched.empty()) return;
  }
  Log()->LogInfo(FLogTopic, "The drive lane's sensor \"" + PeerTextForLog(LaneSensor) +
                                "\" (Sensors/DriveLaneLoads/SensorName) matches no registered sensor key: the lane "
                                "state does not change until a sensor registers under that key (SensorName is the "
                                "key the sensor registered with, not its SensorName)");
}

// An empty list means every channel, so merging with it stays empty. Otherwise ids are kept once
// each, in order of first appearance: "1,2" and "2,3" give ",1,2,3,".
std::string TSessionController::MergeChannelLists(const std::string& Older, const std::string& Newer) {
  // An empty list (every channel) stays empty.
  if (Older.empty() || Newer.empty()) return {};
  std::string merged = ",";
  std::unordered_set<std::string_view> seen;
  for (const std::string* list : {&Older, &Newer}) {
    const std::string_view text(*list);
    size_t from = 0;
    while (from < text.size()) {
      size_t comma = text.find(',', from);
      if (comma == std::string_view::npos) comma = text.size();
      const std::string_view id = text.substr(from, comma - from);
      if (!id.empty() && seen.insert(id).second) merged.append(id).push_back(',');
      from = comma + 1;
    }
  }
  return merged;
}

// Every session whose workstation id equals WorkstationId gets the message, under a read lock on
// the table.
void TSessionController::AddWorkstationMessage(const std::string& WorkstationId, const std::string& Name,
                                               const json& Data) {
  TReadLock<TSharedMutex> lock(FSessionsSync);
  for (const auto& [appId, session] : FSessions)
    if (session->GetWorkstationId() == WorkstationId) session->AddMessage(Name, Data);
}

int TSessionController::GetSequenceId() { return ++FLastSequenceId; }

// One message id per client key; a newer send replaces the older id.
void TSessionController::NewScanMessageSent(const std::string& aClientKey, int aMessageId) {
  TLockGuard lock(FScanSync);
  FScanMessages[aClientKey] = aMessageId;
}

// Finds the client key whose last scan message has this id, then, under a read lock, adds the
// response to each session with that session key.
void TSessionController::WriteScanResponseData(int MessageId, const json& Data) {
  std::string client;
  {
    TLockGuard lock(FScanSync);
    for (const auto& [key, id] : FScanMessages)
      if (id == MessageId) {
        client = key;
        break;
      }
  }
  TReadLock<TSharedMutex> lock(FSessionsSync);
  for (const auto& [appId, session] : FSessions)
    if (session->GetSessionKey() == client) session->AddMessage("scanmessage", Data);
}

void TSessionController::OnConnect(const std::string& Key, const std::string& RemoteAddress) {
  Log()->LogInfo(FLogTopic, "New COD connection detected from IP address " + RemoteAddress + ". The session key is : " + Key,
                 TVerbosityLevel::vlInformational);
}

// AppId is empty for plain HTTP connections. An id over the name bound is skipped because no
// session was ever made for it. Errors are logged, never thrown, since this runs from server
// callbacks.
void TSessionController::OnDisconnect(const std::string& Key, const std::string& RemoteAddress,
                                      const std::string& AppId) {
  try {
    // With AutoStartSessions, this makes the session of AppId (the empty one for a plain
    // HTTP connection) when there is none; an id over the name bound never had one.
    if (AppId.size() <= MaxPeerNameLength) {
      const TSessionRead session = ReadSession(AppId, RemoteAddress);
      if (session) session->RemoveListener(Key);
    }
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, std::string("Error on disconnect. Reason : ") + e.what());
  }
  Log()->LogInfo(FLogTopic,
                 "Client with key " + Key + " at address " + RemoteAddress + " is preparing to disconnect ",
                 TVerbosityLevel::vlInformational);
}

// Makes or finds the session with this connection as a listener and registers the connection. It
// then sends the current order and lane state, so a display reconnecting after a gap shows them at
// once.
void TSessionController::OnWebSocketOpen(const std::shared_ptr<TWebSocketConnection>& Connection) {
  const std::string appId = AppIdOfPath(Connection->Path());
  try {
    Log()->LogInfo(FLogTopic, "Connection upgraded to web socket for session key : " + Connection->Key());
    const IPtr<IClientSession> session = DisplaySession(appId, Connection->RemoteAddress(), Connection->Key());
    {
      TLockGuard lock(FConnectionsSync);
      FConnections.emplace(appId, TConnection{Connection, appId, nullptr, false});
    }
    Log()->LogInfo(FLogTopic, "WS connect. AppID: " + appId + " authorized");
    // The display shows its order and the lane's state at once, not from the next change
    // on: one that comes back after a disconnect has missed nothing.
    SendShownOrder(Connection, appId, *static_cast<TClientSession*>(session.get()));
    SendLaneState(Connection, appId);
  } catch (const std::exception& e) {
    Log()->LogError(FLogTopic, std::string("Error broadcasting socket upgrade. Reason : ") + e.what());
    // No session can ever serve an id over the name bound: the display is told so at once.
    if (appId.size() > MaxPeerNameLength) Connection->Close();
  }
}

// Only this connection's entry is removed; other displays of the same application keep theirs. The
// session then loses this connection as a listener through OnDisconnect.
void TSessionController::OnWebSocketClose(const std::shared_ptr<TWebSocketConnection>& Connection) {
  const std::string appId = AppIdOfPath(Connection->Path());
  {
    TLockGuard lock(FConnectionsSync);
    const auto [begin, end] = FConnections.equal_range(appId);
    for (auto it = begin; it != end; ++it)
      if (it->second.Connection == Connection) {
        FConnections.erase(it);
        break;
      }
  }
  OnDisconnect(Connection->Key(), Connection->RemoteAddress(), appId);
}

}  // namespace korva
