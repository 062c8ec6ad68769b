// TClientSession: the display plug-in's state of one display application (its application
// id is the session key): which workstations and sensors it follows, whether the followed
// order and sensors changed since it last asked (dirty flags), the messages posted for it,
// the drive-lane state, the websocket connections serving it (listeners) and when it was
// last polled. From this it builds what the clients receive: the order JSON
// (OrderJson.h), the sensor JSON and the status as JSON or XML.
//
// Orders are read from the host's NP6 controller and sensors from the host's global
// sensor manager, both through HostPluginManager (ScreenFeedHost.h).
//
// Threads: used at once by the host's notification thread (order and sensor changes), the
// REST and websocket threads and the clean-up thread. Each part of the state has its own
// lock (order, sensors, messages, listeners, lane state), declared with the annotated types
// of common/platform/Mutex.h so clang checks every access; the last access time is atomic.
// Lock order: the order lock may be held while the state lock is taken (GetStatusXML); the
// sensor lock is never held while the sensor manager is called. No lock is held across
// another session's call. The host's NP6 controller is read once per order (its read lock
// taken and released around the read alone) and the order is rendered after the release,
// from the entry read: entries never change once stored, so a store never waits for a
// render and what a session records and shows of an order come from one entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DateTime.h"
#include "common/Interface.h"
#include "common/platform/Clock.h"
#include "common/interfaces/ISensorManager.h"
#include "common/interfaces/Messages.h"
#include "common/platform/Mutex.h"

namespace korva {

class TOrder;
class TWorkstationChanges;

// An order entry with its order JSON (the text form of OrderJson.h), rendered once and
// shared by every session and display connection that shows that entry. Holding it keeps
// the entry (entries never change once stored), so the text is always that entry's.
struct TRenderedOrder {
  IPtr<IOrderEntry> Entry;
  std::string Text;
};
using TRenderedOrderPtr = std::shared_ptr<const TRenderedOrder>;

// The text of Rendered for a websocket send; it keeps Rendered alive. Null for null.
std::shared_ptr<const std::string> TextOf(const TRenderedOrderPtr& Rendered);

// The channels a sensor JSON lists: every one for an empty list text, else those whose id,
// written in decimal, stands between two commas of the text (",2,7," lists 2 and 7). The
// text is read once, so a test per channel costs no search of it.
class TChannelFilter {
 public:
  explicit TChannelFilter(std::string_view List);
  bool Contains(uint16_t ChannelId) const { return FAll || FListed[ChannelId]; }

 private:
  bool FAll = true;
  std::vector<bool> FListed;  // by channel id, when not FAll
};

// The sensor JSON of SensorKey for the channels Channels lists:
// {"sensorkey","channels":[{"channelid","channelname","channeldata"}...],"DriveLaneState"}.
// Null when the sensor is not registered; {"sensorkey","channels":[]} (and HasData false)
// when it has sent no reading. Reads the configuration and then every value at once, so
// it costs time linear in the sensor's channels.
nlohmann::ordered_json SensorDataJson(IGlobalSensorManager& Manager, const std::string& SensorKey,
                                      const TChannelFilter& Channels, const std::string& LaneState, bool& HasData);

class IClientSessionV0 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{5C848326-10EF-4237-8D8D-0F911F172399}");
  virtual bool IsExpired() = 0;
  virtual nlohmann::ordered_json GetStatusJSON(bool Incremental) = 0;
  virtual void GetOrderAsELOG(std::string& Text) = 0;
  virtual bool SetSensorDirty(const std::string& SensorKey) = 0;
  virtual bool OrderChanged(const std::string& WorkstationId) = 0;
  virtual void AddMessage(const std::string& Name, const nlohmann::ordered_json& AnObject) = 0;
  virtual std::string GetWorkstationId() = 0;

 protected:
  ~IClientSessionV0() = default;
};

class IClientSessionV1 : public IClientSessionV0 {
 public:
  static constexpr TGUID IID = MakeGUID("{DFBDF244-8FF8-4C67-869D-AF11EA8732F7}");
  // The object form of the order JSON; null without an order entry.
  virtual nlohmann::ordered_json GetOrderAsJSON() = 0;

 protected:
  ~IClientSessionV1() = default;
};

class IClientSession : public IClientSessionV1 {
 public:
  static constexpr TGUID IID = MakeGUID("{774C68E3-849E-4FC9-902E-93C3B2D1CD06}");
  virtual std::string GetSessionKey() = 0;
  virtual void SetSessionKey(const std::string& Key) = 0;
  virtual void SetLaneState(const std::string& AState) = 0;
  // The text form of the order JSON of the session's order (TClientSession::CurrentEntry:
  // that of the followed workstation that changed last); empty without an entry;
  // an entry without an order throws "Parsing error. Cannot import order prior to transform".
  virtual std::string GetOrderText() = 0;
  virtual void AddListener(const std::string& AGuid) = 0;
  virtual void RemoveListener(const std::string& AGuid) = 0;
  virtual bool HasListeners() = 0;
  virtual std::string GetStatusXML() = 0;
  // {"sensorkey","channels":[{"channelid","channelname","channeldata"}...],"DriveLaneState"};
  // only the channels whose ",id," occurs in AChannelList when it is not empty. Null when
  // the sensor is not registered.
  virtual nlohmann::ordered_json ReadSensorData(const std::string& SensorKey, const std::string& AChannelList) = 0;

 protected:
  ~IClientSession() = default;
};

// The messages posted to a session, by name; each name's array is delivered (and emptied)
// by one status call. Peers post them and a session that is never polled never empties
// them, so the list holds at most MaxMessages messages of at most MaxMessageBytes of
// JSON text together: a new message beyond either bound drops the oldest ones (of any
// name). Messages are kept as their JSON text, so the bytes bound is what they cost.
class TJSONList {
 public:
  static constexpr size_t MaxMessages = 256;
  static constexpr size_t MaxMessageBytes = 1 << 20;

  // Returns how many messages were dropped to keep the bounds: the oldest ones, and the
  // new one itself when its text alone is over MaxMessageBytes.
  size_t AddOrSetArrayElement(const std::string& KeyName, const nlohmann::ordered_json& AnObject);
  nlohmann::ordered_json AsJSON(bool Incremental);
  size_t Count() const { return FMessages.size(); }

 private:
  struct TMessage {
    std::string Name;
    std::string Text;
  };
  std::deque<TMessage> FMessages;  // oldest first
  size_t FBytes = 0;               // text bytes of FMessages
  std::map<std::string, bool> FNames;  // every name ever used -> has undelivered news
};

class TClientSession final
    : public TInterfacedObject<Answers<IClientSessionV0, IClientSessionV1, IClientSession>, IClientSession> {
 public:
  // A session that no status call has polled and no display connection has held (one a
  // REST call made and left) expires once it has been silent this long, whatever its
  // silence interval (and with KeepAliveSessions too): peers cannot keep such sessions for
  // hours.
  static constexpr uint32_t UnusedSessionSilence = 120000;  // ms

  // WorkstationId: a delimited list (commas, blanks; "*" = all; empty = the empty
  // workstation). SensorList: name=value lines, followed when the value is 1; an empty
  // list follows every sensor. SilenceInterval in ms of Clock, which also gives the times
  // of the order state.
  TClientSession(TObject* AOwner, const std::string& WorkstationId, const std::vector<std::string>& SensorList,
                 uint32_t SilenceInterval, IClock& Clock = SystemClock());

  bool IsExpired() override EXCLUDES(FListenersSync);
  nlohmann::ordered_json GetStatusJSON(bool Incremental) override
      EXCLUDES(FSensorSync, FOrderSync, FOCRSync, FStateSync);
  void GetOrderAsELOG(std::string& Text) override EXCLUDES(FStateSync);
  bool SetSensorDirty(const std::string& SensorKey) override EXCLUDES(FSensorSync, FStateSync) {
    return SetSensorDirtyState(SensorKey, true);
  }
  bool OrderChanged(const std::string& WorkstationId) override EXCLUDES(FOrderSync);
  void AddMessage(const std::string& Name, const nlohmann::ordered_json& AnObject) override
      EXCLUDES(FOCRSync, FStateSync);
  std::string GetWorkstationId() override EXCLUDES(FOrderSync);
  nlohmann::ordered_json GetOrderAsJSON() override;
  std::string GetSessionKey() override EXCLUDES(FStateSync);
  // The log prefix becomes "ClientSession_<key>_": the session's own log files.
  void SetSessionKey(const std::string& Key) override EXCLUDES(FStateSync) { SetSessionKey(Key, true); }
  // OwnLogFiles false (an application the settings do not name, so any peer can make one):
  // the prefix stays "ClientSession_", one set of log files for all such sessions.
  void SetSessionKey(const std::string& Key, bool OwnLogFiles) EXCLUDES(FStateSync);
  void SetLaneState(const std::string& AState) override EXCLUDES(FStateSync);
  std::string GetOrderText() override EXCLUDES(FStateSync);
  void AddListener(const std::string& AGuid) override EXCLUDES(FListenersSync);
  void RemoveListener(const std::string& AGuid) override EXCLUDES(FListenersSync);
  bool HasListeners() override EXCLUDES(FListenersSync);
  std::string GetStatusXML() override EXCLUDES(FSensorSync, FOrderSync, FStateSync);
  nlohmann::ordered_json ReadSensorData(const std::string& SensorKey, const std::string& AChannelList) override
      EXCLUDES(FSensorSync, FStateSync);

  // Whether the session follows WorkstationId: it names it (ignoring case) or "*".
  bool Follows(const std::string& WorkstationId) const;
  // From now on the session follows no workstation: it takes no order change and shows no
  // order (its application's settings could not be read). Called before it is registered.
  void FollowNoWorkstation() { FWorkstationId.clear(); }
  // Records an order change of WorkstationId, whose current entry is Entry (empty when it
  // has none) and Shown its rendering (null when there is none): the order state is
  // Entry's order's, the order is dirty, and Shown is what a display of the session that
  // connects later is shown at once. False, and nothing changes, when the session does not
  // follow WorkstationId.
  bool TakeOrderChange(const std::string& WorkstationId, const IPtr<IOrderEntry>& Entry, TRenderedOrderPtr Shown)
      EXCLUDES(FOrderSync);
  // What the session's displays were last shown (null before the first order change), and
  // in Changes the count of order changes taken so far, for ShowUnlessChanged.
  TRenderedOrderPtr ShownOrder(uint64_t& Changes) EXCLUDES(FOrderSync);
  // Keeps Shown as what the displays are shown unless an order change was taken since
  // ShownOrder gave Changes (that change's rendering is newer); returns what is shown then.
  TRenderedOrderPtr ShowUnlessChanged(TRenderedOrderPtr Shown, uint64_t Changes) EXCLUDES(FOrderSync);
  // The two debug lines of a session that takes the order of an entry ("Order entry
  // obtained", "order from Order entry obtained"): written by the order text, and for each
  // session an order change is pushed to, which shares one rendering.
  void LogOrderOfEntry() EXCLUDES(FStateSync);
  // The current entry of the followed workstation whose order changed last (the order
  // the session's pushes carry): the one of its last order change, else the one the
  // controller's record of changes names (Changes, given before the session is
  // registered). When neither knows of a change of a followed workstation (none since the
  // plug-in was loaded), the newest entry of the followed workstations by sale time, as
  // the host gives it. Read under the host's read lock, which is released before this
  // returns. Empty when there is none. Every road that shows the session's order (the
  // order text, its object form, the ELOG document, a display's first order) takes this.
  IPtr<IOrderEntry> CurrentEntry() EXCLUDES(FOrderSync);
  void SetWorkstationChanges(std::shared_ptr<const TWorkstationChanges> Changes) { FChanges = std::move(Changes); }
  const std::vector<std::string>& Workstations() const { return FWorkstationId; }
  // Milliseconds from the session's making or last poll to Now (a reading of the session
  // controller's clock); 0 when it was polled after Now was read. A caller that compares
  // sessions reads Now once for all of them: a clock read per session moves on while the
  // caller works, and a session looked at later would seem the more silent.
  uint32_t SilentFor(uint32_t Now) const;
  // IsExpired against a reading Now of the controller's clock: a pass over every session
  // reads the clock once for all of them, as SilentFor says.
  bool ExpiredAt(uint32_t Now) EXCLUDES(FListenersSync);
  // No status call has polled the session and no display connection has held it.
  bool Unused() const { return !FUsed.load(); }
  // Who made the session: the key of the peer's address (PeerShare) and whether it
  // counts as an application the settings name. Set once, before the session is
  // registered; read under the registry's lock.
  void SetOrigin(std::string AddressKey, bool Named) {
    FAddressKey = std::move(AddressKey);
    FNamed = Named;
  }
  const std::string& AddressKey() const { return FAddressKey; }
  bool Named() const { return FNamed; }
  std::string LogTopic() EXCLUDES(FStateSync);

 private:
  struct TOrderState {
    std::string WorkstationId;
    bool OrderDirty = false;
    std::string OrderState = "-1";
    TDateTime LastUpdate = 0;
  };

  bool SetSensorDirtyState(const std::string& SensorKey, bool Dirty) EXCLUDES(FSensorSync, FStateSync);
  // The order of the entry the order text is made from, with the debug lines of that step.
  TOrder* OrderOfEntry(IOrderEntry& Entry) EXCLUDES(FStateSync);
  std::string LaneState() EXCLUDES(FStateSync);

  TObject* const FOwner;
  IClock& FClock;
  std::vector<std::string> FWorkstationId;  // set before registration, then only read; empty: none
  std::shared_ptr<const TWorkstationChanges> FChanges;  // set before registration; may be null
  TMutex FOCRSync;                          // guards FOCRList, FDroppedMessages
  TJSONList FOCRList GUARDED_BY(FOCRSync);
  size_t FDroppedMessages GUARDED_BY(FOCRSync) = 0;  // dropped over the list's bounds, for the log
  TMutex FOrderSync ACQUIRED_BEFORE(FStateSync);     // guards FOrderState, FShown, FOrderChanges
  TOrderState FOrderState GUARDED_BY(FOrderSync);
  TRenderedOrderPtr FShown GUARDED_BY(FOrderSync);  // what the displays were last shown
  uint64_t FOrderChanges GUARDED_BY(FOrderSync) = 0;  // order changes taken
  std::atomic<uint32_t> FLastAccessedTime;
  std::atomic<bool> FUsed{false};  // polled by a status call or held by a display connection
  const uint32_t FSilenceInterval;
  TMutex FSensorSync;  // guards FSensors, FReadAllSensors
  std::map<std::string, bool> FSensors GUARDED_BY(FSensorSync);  // key -> dirty
  bool FReadAllSensors GUARDED_BY(FSensorSync) = false;
  TMutex FStateSync;  // guards FLastLaneState, FSessionKey, FLogTopic
  std::string FLastLaneState GUARDED_BY(FStateSync);
  std::string FLogTopic GUARDED_BY(FStateSync) = "ClientSession_";
  std::string FSessionKey GUARDED_BY(FStateSync);
  std::string FAddressKey;  // see SetOrigin
  bool FNamed = false;
  TMutex FListenersSync;  // guards FListeners
  std::vector<std::string> FListeners GUARDED_BY(FListenersSync);
};

// Splits a delimited list: commas, blanks and control characters separate; double quotes
// group.
std::vector<std::string> SplitDelimitedText(const std::string& Text);

}  // namespace korva
