// TSessionController: the working core of the display plug-in. It owns
//   - the HTTP and websocket server on the listening port (the one HTTP layer,
//     common/http/HttpServer.h): a websocket upgrade on any path makes a display
//     connection of the application id the path names (percent-decoded, upper-cased:
//     /genericapp -> GENERICAPP); every other request goes to the REST routes;
//   - the session registry: one TClientSession per application id, made from the section
//     of that id in the "Applications" configuration of the plug-in's settings, removed by
//     the clean-up thread when it has expired;
//   - the registered sensors and the drive-lane state;
//   - which application sent the scan message with a given id;
//   - the template file of the plug-in's configuration (written at construction; the
//     sensors that register are written into it by TSensorTemplateWriter, off the host's
//     notification thread).
// It pushes each followed workstation's order JSON and each followed sensor's data to the
// websocket connections of the sessions concerned. An order change reads the changed
// workstation's entry once (under the host's read lock, released at once), renders it
// once outside every lock, and has every session that follows the workstation record its
// state from that entry and keep the rendering, of which the same bytes are queued on
// every connection; a display that connects is sent its session's kept order, and the
// lane state, at once. A session that follows several workstations shows the order of the
// one that changed last (FWorkstationChanges), on every road. A
// rendering is shared by whoever shows its entry (FRendered), so an entry is rendered once
// however many sessions and displays show it. Queuing never blocks, so a display that
// stops reading delays nobody (its connection is closed when its queue overflows or a
// send takes longer than 2000 ms).
//
// Threads: notifications (OrderChanged, sensors, scan answers) on the host's notification
// thread; a sensor's data changes on the sensor pusher ("cod-sensor"), which the
// notification thread hands them to; Initialize, Start, Stop on the host's main thread; the
// websocket events on the server's I/O threads; REST calls on its handler threads; the
// clean-up on a thread of its own. Locks, in order: sensors, then sessions, then
// connections; none is held while a websocket connection is written (sends only queue,
// under the connections' lock so that a display's first order and the pushes reach it in
// order). The scan table's lock, the renderings' lock and the lane notice's lock are taken
// alone; no lock is held while an order is rendered or the host's entries or sensors are
// read (the sensor lock only while the table is looked up). Each is declared with the
// annotated types of common/platform/Mutex.h, so clang checks every access.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/MessageThread.h"
#include "common/TimerThread.h"
#include "common/http/HttpServer.h"
#include "common/platform/Mutex.h"
#include "plugins/screenfeed/ClientSession.h"
#include "plugins/screenfeed/DriveLane.h"
#include "plugins/screenfeed/PluginSettingsController.h"
#include "plugins/screenfeed/RestServerController.h"
#include "plugins/screenfeed/SensorTemplateWriter.h"
#include "plugins/screenfeed/WorkstationChanges.h"

namespace korva {

// RemoveSession of an unknown id: ErrorCode 101.
class ESessionException : public Exception {
 public:
  ESessionException(int Code, const std::string& Message) : Exception(Message), FErrorCode(Code) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Refuses a name a peer gave (What: "application id", "workstation id", "sensor key")
// when it is longer than MaxPeerNameLength bytes: ESessionException 400 "The <What> is
// longer than 128 bytes".
void CheckPeerName(const std::string& What, const std::string& Name);

// A session read from the display plug-in's registry together with the registry's read
// lock, so that no caller can forget the release: the lock goes with this object (or at
// Release), exactly once, on the thread that took it; the session reference goes just
// before it. While it is held no session is added or removed (RemoveSession, the clean-up
// and Stop wait), so read what you need and let it go. Move-only: a moved-from object
// holds nothing.
//
// Not a scoped capability: clang's analysis cannot follow a lock out of the function that
// took it (the caller's release would read as "releasing a mutex that was not held").
// TSessionController::ReadSession takes the lock under the analysis and hands it over
// through the private constructor, which the analysis counts as the end of its hold.
class TSessionRead {
 public:
  TSessionRead(TSessionRead&& Other) noexcept
      : FLock(std::exchange(Other.FLock, nullptr)), FSession(std::move(Other.FSession)) {}
  TSessionRead& operator=(TSessionRead&&) = delete;
  TSessionRead(const TSessionRead&) = delete;
  TSessionRead& operator=(const TSessionRead&) = delete;
  ~TSessionRead() { Release(); }

  // The registered session; null when there is none.
  IClientSession* Session() const { return FSession.get(); }
  IClientSession* operator->() const { return FSession.get(); }
  explicit operator bool() const { return static_cast<bool>(FSession); }
  // Whether this object still holds the registry's read lock.
  bool Holds() const { return FLock != nullptr; }
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    FSession = nullptr;
    if (FLock) std::exchange(FLock, nullptr)->unlock_shared();
  }

 private:
  friend class TSessionController;
  // Takes over the read lock of Lock that the caller holds.
  TSessionRead(TSharedMutex& Lock, IPtr<IClientSession> Session) RELEASE_SHARED(Lock) NO_THREAD_SAFETY_ANALYSIS
      : FLock(&Lock), FSession(std::move(Session)) {}

  TSharedMutex* FLock;
  IPtr<IClientSession> FSession;
};

class TSessionController : public TBasePluginController, public TObject {
 public:
  // How long a display connection may wait on one send, and how many messages may wait
  // for it.
  static constexpr std::chrono::milliseconds SendTimeout{2000};
  static constexpr size_t SendQueueLimit = 256;
  // The interval of the clean-up passes.
  static constexpr uint32_t CleanupInterval = 1000;
  // Sessions of application ids the settings do not name, registered at once: clients
  // choose such ids, so they never hold more than this. A session of an application the
  // settings name is never refused for want of room and takes no place of these (up to
  // MaxNamedSessionsPerApplication ids that differ only in case: a display's path gives
  // the upper-case id, a REST client the id as it writes it).
  //
  // Room, when a new id needs it: expired sessions go first (also before the clean-up
  // would take them). One address (an IPv6 peer counts by its /64) holds at most
  // MaxSessionsPerAddress: beyond, its own session silent longest goes. When the table is
  // full, the session silent longest of the address that holds the most goes. A session
  // with a display connection never goes; when no other can, the new id is refused
  // ("Too many client sessions").
  static constexpr size_t MaxSessions = 4096;
  static constexpr size_t MaxSessionsPerAddress = MaxSessions / 4;
  static constexpr size_t MaxNamedSessionsPerApplication = 4;
  // Registered sensors at most, unless the parameter MaxSensors sets another bound: a
  // registration beyond it is refused (logged) and not written into the template.
  static constexpr int DefaultMaxSensors = 4096;

  // Clock: what the clean-up and the sessions' silence read (common/platform/Clock.h).
  TSessionController(IPtr<IPluginManager> Manager, std::string PluginId, IClock& Clock = SystemClock());
  ~TSessionController() override;

  // TBasePluginController
  void LoadConfiguration() override;
  void CreateDefaultConfiguration() override;
  void Start() override;
  void Stop() override EXCLUDES(FConnectionsSync, FSessionsSync);
  bool IsEnabled() override;
  bool IsActive() override;

  // Has the template writer record the sensor (throws beyond the sensor bound); returns
  // before its configuration is read from the host and the file is written (a sensor the
  // host no longer knows by then is logged and not recorded).
  void RecordSensorTemplate(const std::string& SensorKey);
  // The session of AppId with the registry's read lock (see TSessionRead): the registered
  // one, or a new one with AutoStartSessions, or none. When it throws (a session that
  // cannot be made, an id over the name bound), it holds nothing.
  // Address: the peer that asks, whose share of the table a new session takes.
  TSessionRead ReadSession(const std::string& AppId, const std::string& Address = {}) EXCLUDES(FSessionsSync);
  void GetOrCreateSession(const std::string& AppId, IPtr<IClientSession>& Session) EXCLUDES(FSessionsSync) {
    GetOrCreateSession(AppId, {}, Session);
  }
  void GetOrCreateSession(const std::string& AppId, const std::string& Address, IPtr<IClientSession>& Session)
      EXCLUDES(FSessionsSync);
  // Removes the session of AppId (ESessionException 101 when there is none) and closes the
  // websocket connections of that id.
  void RemoveSession(const std::string& AppId) EXCLUDES(FSessionsSync, FConnectionsSync);
  void AddSensor(const std::string& SensorKey) EXCLUDES(FSensorSync);
  void RemoveSensor(const std::string& SensorKey) EXCLUDES(FSensorSync);
  // ChannelList: ",id,id," of the channels just written (empty: every channel). Evaluates
  // the lane and pushes the sensor's data to the sessions concerned, on the caller's thread.
  // The sensor table's lock is held only to look the sensor up: the host's reads and the
  // pushes run without it, so registrations never wait for them. Each session keeps the
  // sensor dirty until a status call reports it. Logs once when the lane's sensor key
  // matches no registered sensor (NoteLaneSensor).
  void SensorDataChanged(const std::string& SensorKey, const std::string& ChannelList)
      EXCLUDES(FSensorSync, FSessionsSync, FConnectionsSync);
  // The same, handed to the sensor pusher ("cod-sensor", a thread of the controller's own)
  // and returned at once: a sensor's data, which grows with its channels, is read, built
  // and pushed there, so the host's notification thread, and the orders queued behind a
  // sensor's notification, never wait for it. Changes of one sensor waiting there become
  // one that names each channel of them once (MergeChannelLists).
  void QueueSensorDataChanged(const std::string& SensorKey, const std::string& ChannelList);
  // The channel lists ",id,...," of two changes of one sensor as one, each id once, in
  // the order first written; empty (every channel) when either is empty.
  static std::string MergeChannelLists(const std::string& Older, const std::string& Newer);
  void OrderChanged(const std::string& WorkstationId) EXCLUDES(FSessionsSync, FConnectionsSync);
  void AddWorkstationMessage(const std::string& WorkstationId, const std::string& Name,
                             const nlohmann::ordered_json& Data) EXCLUDES(FSessionsSync);
  int GetSequenceId();
  void WriteScanResponseData(int MessageId, const nlohmann::ordered_json& Data) EXCLUDES(FScanSync, FSessionsSync);
  void NewScanMessageSent(const std::string& aClientKey, int aMessageId) EXCLUDES(FScanSync);

  // The port the server listens on while active.
  uint16_t Port() const;
  const std::string& LogTopic() const { return FLogTopic; }
  std::string TemplateFileName();
  // The application id of a websocket path: percent-decoded, without its first
  // character, ASCII letters upper-cased.
  static std::string AppIdOfPath(const std::string& Path);

 protected:
  // The drive-lane evaluation: true when SensorKey is the lane's sensor and the lane
  // state changed (FDriveLane then holds the new state; its busy notification is queued).
  virtual bool EvaluateDriveLane(const std::string& SensorKey);
  // Reads configuration "Sensors", section "DriveLaneLoads" into FDriveLane.
  void LoadDriveLaneSettings();
  // Adds the REST routes (RestServerController.h) to Router; unmatched requests answer 404.
  virtual void AddRoutes(THttpRouter& Router);
  // The rendering of Entry: the one that a session or display still holds, or a new one.
  // Null for an empty entry or one without an order. Renders outside every lock.
  TRenderedOrderPtr RenderedOrder(const IPtr<IOrderEntry>& Entry) EXCLUDES(FRenderedSync);
  // The order JSON text of Order (OrderJson.h); tests hold a render here.
  virtual std::string RenderOrder(const TOrder& Order);

  IClock& FClock;
  TDriveLane FDriveLane;  // lane settings and state, guarded inside; its notifier logs

 private:
  struct TConnection {
    std::shared_ptr<TWebSocketConnection> Connection;
    std::string AppId;
    TRenderedOrderPtr Shown;  // the order last queued on it
    bool LaneStateSent;       // a sensor message with the lane state was queued on it
  };

  // Every connection of the server, REST requests included, is logged when it comes and
  // when it ends; its end releases its listener key in the session of AppId (empty for a
  // connection that never became a websocket).
  void OnConnect(const std::string& Key, const std::string& RemoteAddress);
  void OnDisconnect(const std::string& Key, const std::string& RemoteAddress, const std::string& AppId)
      EXCLUDES(FSessionsSync);
  void OnWebSocketOpen(const std::shared_ptr<TWebSocketConnection>& Connection)
      EXCLUDES(FSessionsSync, FConnectionsSync);
  void OnWebSocketClose(const std::shared_ptr<TWebSocketConnection>& Connection)
      EXCLUDES(FSessionsSync, FConnectionsSync);
  // A new session of AppId is made for the peer at Address, with room made for it (see
  // MaxSessions); the lines that tell of the sessions dropped for it (expired ones aside)
  // are added to Dropped, to be logged once the lock is released.
  IPtr<IClientSession> FindOrCreateLocked(const std::string& AppId, const std::string& Address,
                                          std::vector<std::string>& Dropped) REQUIRES(FSessionsSync);
  // Drops a session of an unnamed application to make room for AppId from AddressKey, when
  // the address's share or the table is full; throws when none can go.
  void MakeRoomLocked(const std::string& AppId, const std::string& AddressKey, std::vector<std::string>& Dropped)
      REQUIRES(FSessionsSync);
  // The sessions of unnamed applications that AddressKey holds.
  size_t HeldByLocked(const std::string& AddressKey) const REQUIRES_SHARED(FSessionsSync);
  // Whether a new unnamed session of AddressKey needs room: its share or the table is full.
  bool RoomFullLocked(const std::string& AddressKey) const REQUIRES_SHARED(FSessionsSync);
  void AddLocked(const std::string& AppId, IPtr<TClientSession> Session) REQUIRES(FSessionsSync);
  void EraseLocked(std::map<std::string, IPtr<IClientSession>>::iterator At) REQUIRES(FSessionsSync);
  // The registered session of AppId, or null.
  IPtr<IClientSession> FindLocked(const std::string& AppId) REQUIRES_SHARED(FSessionsSync);
  // The session of a display's connection, found or made (ForDisplay), with the
  // connection's key added as its listener under the registry's lock, so that no other
  // display takes its place in between.
  IPtr<IClientSession> DisplaySession(const std::string& AppId, const std::string& Address,
                                      const std::string& ListenerKey) EXCLUDES(FSessionsSync);
  void LogDropped(const std::vector<std::string>& Dropped);
  // The layouts of the template's configuration "Settings", section "SSL" (the TLS keys),
  // and of configuration "Sensors", section "DriveLaneLoads" (the drive lane), with the
  // defaults and a "Desc" of each key.
  static void WriteSettingsTemplate(TXmlINIFile& Settings);
  static void WriteDriveLaneTemplate(TXmlINIFile& Sensors);
  // Throws when SensorKey is not registered and the sensor table is at its bound.
  void CheckSensorRoom(const std::string& SensorKey) EXCLUDES(FSensorSync);
  // The template's record of a sensor, read from the host's sensor manager.
  static TSensorTemplateWriter::TSensor ReadSensorTemplate(const std::string& SensorKey);
  // Queues the sensor message Text on every websocket connection of AppId; WithLaneState:
  // it carries the lane state ("DriveLaneState").
  void PushSensorData(const std::string& AppId, const std::shared_ptr<const std::string>& Text, bool WithLaneState)
      EXCLUDES(FConnectionsSync);
  // Sends a display that has just connected the lane state, as the message of the lane's
  // sensor that a lane change pushes, unless a sensor message reached it first. Nothing
  // without a lane sensor or before the first evaluation.
  void SendLaneState(const std::shared_ptr<TWebSocketConnection>& Connection, const std::string& AppId)
      EXCLUDES(FConnectionsSync);
  // Logs once, at a sensor write, that the lane's sensor key LaneSensor matches no
  // registered sensor (Registered false), and again only after it matched or changed.
  void NoteLaneSensor(const std::string& LaneSensor, bool Registered) EXCLUDES(FLaneNoticeSync);
  // Queues the order Shown on every websocket connection of the AppIds that does not show
  // it already.
  void PushOrder(const std::vector<std::string>& AppIds, const TRenderedOrderPtr& Shown) EXCLUDES(FConnectionsSync);
  // Sends a display that has just connected the order its session shows, unless a push of
  // an order change reached it first.
  void SendShownOrder(const std::shared_ptr<TWebSocketConnection>& Connection, const std::string& AppId,
                      TClientSession& Session) EXCLUDES(FConnectionsSync, FRenderedSync);
  // A clean-up pass: the expired sessions go.
  void CleanUp() EXCLUDES(FSessionsSync);
  // Whether a clean-up takes Session: expired at Now (one reading of FClock for the whole
  // pass), and with KeepAliveSessions also unused.
  bool Expired(IClientSession& Session, uint32_t Now);
  // Removes the sessions a clean-up takes.
  void EraseExpiredLocked() REQUIRES(FSessionsSync);
  IPtr<IPluginSettingsController> Settings();

  const std::string FLogTopic;
  TSharedMutex FSensorSync ACQUIRED_BEFORE(FSessionsSync);  // guards FSensorStates
  std::map<std::string, bool> FSensorStates GUARDED_BY(FSensorSync);
  std::atomic<size_t> FMaxSensors{DefaultMaxSensors};
  TSensorTemplateWriter FTemplateWriter;
  TSharedMutex FSessionsSync ACQUIRED_BEFORE(FConnectionsSync);  // guards FSessions
  std::map<std::string, IPtr<IClientSession>> FSessions GUARDED_BY(FSessionsSync);
  // The sessions of unnamed applications: in all and by address key; the named ones by
  // their id upper-cased.
  size_t FUnnamed GUARDED_BY(FSessionsSync) = 0;
  std::map<std::string, size_t> FUnnamedByAddress GUARDED_BY(FSessionsSync);
  std::map<std::string, size_t> FNamedByApplication GUARDED_BY(FSessionsSync);
  TMutex FConnectionsSync;  // guards FConnections
  std::multimap<std::string, TConnection> FConnections GUARDED_BY(FConnectionsSync);  // by application id
  TMutex FRenderedSync;  // guards FRendered
  // The renderings in use, by entry: each one holds its entry, so an address here is that
  // entry's until the rendering goes (an expired one is made anew).
  std::map<const IOrderEntry*, std::weak_ptr<const TRenderedOrder>> FRendered GUARDED_BY(FRenderedSync);
  // Which workstation's order changed last: what sessions that follow several show.
  const std::shared_ptr<TWorkstationChanges> FWorkstationChanges = std::make_shared<TWorkstationChanges>();
  TMutex FLaneNoticeSync;  // guards FLaneSensorUnmatched
  // The lane sensor key last logged as matching no registered sensor; empty: none.
  std::string FLaneSensorUnmatched GUARDED_BY(FLaneNoticeSync);
  TMutex FScanSync;  // guards FScanMessages
  std::map<std::string, int> FScanMessages GUARDED_BY(FScanSync);
  std::atomic<int> FLastSequenceId{0};
  std::atomic<bool> FAutoStartSessions{false};
  std::atomic<bool> FKeepAliveSessions{false};
  int FDefaultPort = 8000;
  std::string FPortError;  // why ListeningPort is no port; the server is then not started
  std::shared_ptr<boost::asio::ssl::context> FTls;  // set when TLS is configured
  std::string FTlsError;                             // why TLS is on but unusable

  TRestServerController FRest{*this};  // before FServer: its routes serve until the server goes
  std::unique_ptr<THttpServer> FServer;
  // The clean-up passes, every CleanupInterval on FClock while sessions may expire; its
  // thread ends before the rest goes.
  std::unique_ptr<TTimerThread> FCleanup;
  // A sensor's written channels, waiting for the sensor pusher.
  struct TSensorChange {
    std::string SensorKey;
    std::string ChannelList;
  };
  static TQueueOptions<TSensorChange> SensorPusherOptions();
  // The sensor pusher (QueueSensorDataChanged); last: its thread ends first, dropping
  // what waits.
  TMessageThread<TSensorChange> FSensorPusher{
      "TSessionController.TSensorPusher",
      [this](TSensorChange& Change) { SensorDataChanged(Change.SensorKey, Change.ChannelList); },
      TExitMode::DisposeQueued, TWakeMode::OnPush, SensorPusherOptions()};
};

}  // namespace korva
