/*
 * Holds one display session's state and builds what its clients receive: the order JSON, ELOG
 * text, sensor JSON and status as JSON or XML, plus the helpers for lists, messages and channel
 * filters. Order changes are recorded under the order lock with a change counter, so a rendering
 * taken through ShownOrder is kept by ShowUnlessChanged only when no newer change came in
 * meanwhile. A status call copies the sensor keys under the sensor lock and reads each sensor
 * after releasing it. It then reads and clears the order's dirty flag and drains the messages.
 * Last, it stamps the access time and marks the session used, which keeps it from expiring.
 */
#include "plugins/screenfeed/ClientSession.h"

#include <charconv>
#include <cmath>

#include <pugixml.hpp>

#include "common/LoggerManager.h"
#include "common/SensorConfig.h"
#include "common/SensorConfigReadGuard.h"
#include "common/SensorManagerException.h"
#include "common/TextUtils.h"
#include "common/interfaces/INP6Controller.h"
#include "intake/Order.h"
#include "plugins/screenfeed/ElogCurrentOrderExporter.h"
#include "plugins/screenfeed/OrderJson.h"
#include "plugins/screenfeed/PluginXmlUtils.h"
#include "plugins/screenfeed/ScreenFeedHost.h"
#include "plugins/screenfeed/WorkstationChanges.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

// Thrown by the order text, the order object and the ELOG export when an entry carries no order.
constexpr char NoOrderInEntry[] = "Parsing error. Cannot import order prior to transform";



}  // namespace

// Example: the text a, "b c",,d gives "a", "b c" and "d". Separators inside quotes are kept and
// the quotes themselves are dropped.
std::vector<std::string> SplitDelimitedText(const std::string& Text) {
  std::vector<std::string> result;
  std::string current;
  bool inQuotes = false, any = false;
  for (const char c : Text) {
    if (c == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if (!inQuotes && (c == ',' || static_cast<unsigned char>(c) <= ' ')) {
      // The any flag, not an empty current, decides whether a field ends here: a quoted "" yields
      // one empty field, while runs of separators yield none.
      if (any) result.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) result.push_back(current);
  return result;
}

std::shared_ptr<const std::string> TextOf(const TRenderedOrderPtr& Rendered) {
  // The aliasing constructor shares ownership of Rendered while pointing at its Text, so the text
  // stays valid as long as the returned pointer lives.
  return Rendered ? std::shared_ptr<const std::string>(Rendered, &Rendered->Text) : nullptr;
}

size_t TJSONList::AddOrSetArrayElement(const std::string& KeyName, const json& AnObject) {
  // Invalid UTF-8 is replaced rather than thrown on, so any posted object can be stored as text.
  std::string text = AnObject.dump(-1, ' ', false, json::error_handler_t::replace);
  // The name is marked even when the message is rejected, so the next incremental AsJSON still
  // lists it with an empty array.
  FNames[KeyName] = true;
  // A text over the byte bound on its own is refused and counted as one drop; no older message is
  // evicted for it.
  if (text.size() > MaxMessageBytes) return 1;
  size_t dropped = 0;
  // Example: with 256 messages held, a new one evicts the oldest. With 1,000,000 bytes held and a
  // 100,000-byte text, the oldest are evicted until the total fits 1,048,576. The empty test ends
  // the loop, and an empty list always fits because the text passed the check above.
  while (!FMessages.empty() && (FMessages.size() >= MaxMessages || FBytes + text.size() > MaxMessageBytes)) {
    FBytes -= FMessages.front().Text.size();
    FMessages.pop_front();
    ++dropped;
  }
  FBytes += text.size();
  FMessages.push_back({KeyName, std::move(text)});
  return dropped;
}

// Incremental lists only the names with news; a full call lists every name ever used, with an
// empty array when it has no messages.
json TJSONList::AsJSON(bool Incremental) {
  json result = json::object();
  for (auto& [name, dirty] : FNames) {
    if (Incremental && !dirty) continue;
    result[name] = json::array();
    dirty = false;
  }
  // Every name with a message is listed: adding marks it, and only this call clears it.
  for (TMessage& message : FMessages) result[message.Name].push_back(json::parse(message.Text));
  // In both modes the messages are delivered exactly once.
  FMessages.clear();
  FBytes = 0;
  return result;
}

TClientSession::TClientSession(TObject* AOwner, const std::string& WorkstationId,
                               const std::vector<std::string>& SensorList, uint32_t SilenceInterval, IClock& Clock)
    : FOwner(AOwner),
      FClock(Clock),
      FWorkstationId(SplitDelimitedText(WorkstationId)),
      FLastAccessedTime(Clock.Ticks()),
      FSilenceInterval(SilenceInterval) {
  // An empty setting is the empty workstation.
  if (FWorkstationId.empty()) FWorkstationId.emplace_back();
  FOrderState.LastUpdate = FClock.Now();
  // With no sensor list, sensors are added on their first dirty report, in SetSensorDirtyState.
  FReadAllSensors = SensorList.empty();
  for (const std::string& line : SensorList) {
    const size_t equals = line.find('=');
    // Only lines whose value is exactly "1" are followed: "a=1" is kept, while "a=0", "a=10" and
    // "a" are skipped.
    if (equals == std::string::npos || line.substr(equals + 1) != "1") continue;
    const std::string name = line.substr(0, equals);
    // The duplicate test covers only followed names, so a repeated "a=0" line passes.
    if (!FSensors.emplace(name, false).second) throw Exception("Duplicates not allowed: sensor " + name);
  }
}

std::string TClientSession::LogTopic() {
  TLockGuard lock(FStateSync);
  return FLogTopic;
}

// Unsigned subtraction also survives tick wrap-around. Example: last 1000, Now 5000 gives 4000.
// Last 1000, Now 990 makes last - Now equal 10, so the result is 0.
uint32_t TClientSession::SilentFor(uint32_t Now) const {
  // A poll after Now was read would make the difference wrap to almost 2^32 ms; a last
  // access up to a minute ahead of Now is taken for such a poll.
  constexpr uint32_t PolledAfterNowMs = 60000;
  const uint32_t last = FLastAccessedTime.load();
  return last - Now < PolledAfterNowMs ? 0 : Now - last;
}

bool TClientSession::IsExpired() { return ExpiredAt(FClock.Ticks()); }

bool TClientSession::ExpiredAt(uint32_t Now) {
  const uint32_t elapsed = SilentFor(Now);
  // Example: with an interval of 600000 ms, an unused session expires after 120000 ms, and a used
  // one after 600000 ms.
  const uint32_t bound = Unused() ? std::min(FSilenceInterval, UnusedSessionSilence) : FSilenceInterval;
  if (elapsed <= bound) return false;
  // A session with a connected listener never expires, however long it has been silent.
  return !HasListeners();
}

bool TClientSession::SetSensorDirtyState(const std::string& SensorKey, bool Dirty) {
  // The topic is read before the sensor lock is taken, so the state lock is never taken while the
  // sensor lock is held.
  std::string topic = LogTopic();
  TLockGuard lock(FSensorSync);
  // In follow-all mode an unknown key is added; otherwise an unfollowed key returns false and
  // nothing is logged.
  if (FReadAllSensors && !FSensors.contains(SensorKey)) FSensors.emplace(SensorKey, false);
  const auto found = FSensors.find(SensorKey);
  if (found == FSensors.end()) return false;
  CurrentLoggerManager()->LogDebug(topic, "Sensor " + SensorKey + " set dirty. New state " + (Dirty ? "True" : "False"));
  found->second = Dirty;
  return true;
}

bool TClientSession::Follows(const std::string& WorkstationId) const {
  return std::any_of(FWorkstationId.begin(), FWorkstationId.end(),
                     [&](const std::string& Id) { return Id == "*" || SameText(Id, WorkstationId); });
}

// The controller reference lives only in the inner block, so it is dropped before TakeOrderChange
// takes the order lock.
bool TClientSession::OrderChanged(const std::string& WorkstationId) {
  if (!Follows(WorkstationId)) return false;
  IPtr<IOrderEntry> entry;
  {
    const IPtr<INP6Controller> controller = HostNP6Controller();
    entry = ReadOrderEntry(*controller, WorkstationId).Entry();
  }
  // Nothing rendered here: a display that connects later has its order rendered then.
  return TakeOrderChange(WorkstationId, entry, nullptr);
}

bool TClientSession::TakeOrderChange(const std::string& WorkstationId, const IPtr<IOrderEntry>& Entry,
                                     TRenderedOrderPtr Shown) {
  if (!Follows(WorkstationId)) return false;
  const TOrder* order = Entry ? Entry->GetOrder() : nullptr;
  // The order state is read before the lock is taken; an entry without an order leaves the state
  // empty.
  std::string state = order ? order->OrderState() : std::string();
  TLockGuard lock(FOrderSync);
  FOrderState.WorkstationId = WorkstationId;
  FOrderState.LastUpdate = FClock.Now();
  FOrderState.OrderState = std::move(state);
  FOrderState.OrderDirty = true;
  FShown = std::move(Shown);
  // The counter lets ShowUnlessChanged tell that a newer change arrived while a rendering was
  // being made.
  ++FOrderChanges;
  return true;
}

TRenderedOrderPtr TClientSession::ShownOrder(uint64_t& Changes) {
  TLockGuard lock(FOrderSync);
  Changes = FOrderChanges;
  return FShown;
}

// Example: ShownOrder gives 5, and a change then raises the count to 6 and sets FShown. A call
// with 5 keeps and returns that newer rendering.
TRenderedOrderPtr TClientSession::ShowUnlessChanged(TRenderedOrderPtr Shown, uint64_t Changes) {
  TLockGuard lock(FOrderSync);
  if (FOrderChanges == Changes) FShown = std::move(Shown);
  return FShown;
}

IPtr<IOrderEntry> TClientSession::CurrentEntry() {
  // After FollowNoWorkstation the session shows no order.
  if (FWorkstationId.empty()) return nullptr;
  std::string changed;
  {
    TLockGuard lock(FOrderSync);
    changed = FOrderState.WorkstationId;
  }
  // The order state's workstation stays empty until the first change is taken, so the change
  // record is consulted only before that.
  if (changed.empty() && FChanges) changed = FChanges->LastChanged(FWorkstationId);
  const IPtr<INP6Controller> controller = HostNP6Controller();
  if (!changed.empty()) return ReadOrderEntry(*controller, changed).Entry();
  return ReadLastOrderEntry(*controller, FWorkstationId).Entry();
}

std::string TClientSession::GetOrderText() {
  const IPtr<IOrderEntry> entry = CurrentEntry();
  if (!entry) return {};
  const TOrder* order = OrderOfEntry(*entry);
  if (!order) throw Exception(NoOrderInEntry);
  return OrderJsonText(*order);
}

TOrder* TClientSession::OrderOfEntry(IOrderEntry& Entry) {
  LogOrderOfEntry();
  return Entry.GetOrder();
}

void TClientSession::LogOrderOfEntry() {
  const std::string topic = LogTopic();
  CurrentLoggerManager()->LogDebug(topic, "Order entry obtained");
  CurrentLoggerManager()->LogDebug(topic, "order from Order entry obtained");
}

json TClientSession::GetOrderAsJSON() {
  const IPtr<IOrderEntry> entry = CurrentEntry();
  if (!entry) return nullptr;
  const TOrder* order = OrderOfEntry(*entry);
  if (!order) throw Exception(NoOrderInEntry);
  return OrderToJSONObject(*order);
}

void TClientSession::GetOrderAsELOG(std::string& Text) {
  Text.clear();
  const IPtr<IOrderEntry> entry = CurrentEntry();
  if (!entry) return;
  // Unlike the order text and object, this path writes no debug lines.
  TOrder* order = entry->GetOrder();
  if (!order) throw Exception(NoOrderInEntry);
  TElogCurrentOrderExporter exporter;
  exporter.SetOrder(order);
  Text = exporter.OrderAsString();
}

void TClientSession::AddMessage(const std::string& Name, const json& AnObject) {
  size_t dropped = 0, total = 0;
  {
    TLockGuard lock(FOCRSync);
    dropped = FOCRList.AddOrSetArrayElement(Name, AnObject);
    total = FDroppedMessages += dropped;
  }
  // The error is logged outside the message lock, and only when something was dropped; total
  // counts every drop of the session so far.
  if (dropped == 0) return;
  CurrentLoggerManager()->LogError(
      LogTopic(), "Messages of session " + PeerTextForLog(GetSessionKey()) + " over their bound (" +
                      std::to_string(TJSONList::MaxMessages) + " messages, " +
                      std::to_string(TJSONList::MaxMessageBytes) + " bytes): " + std::to_string(dropped) +
                      " dropped, oldest first (" + std::to_string(total) + " in all)");
}

std::string TClientSession::GetWorkstationId() {
  TLockGuard lock(FOrderSync);
  // Prefers the workstation of the last order change; otherwise it returns the first followed
  // workstation, or empty when none is followed.
  if (!FOrderState.WorkstationId.empty()) return FOrderState.WorkstationId;
  return FWorkstationId.empty() ? std::string() : FWorkstationId.front();
}

std::string TClientSession::GetSessionKey() {
  TLockGuard lock(FStateSync);
  return FSessionKey;
}

void TClientSession::SetSessionKey(const std::string& Key, bool OwnLogFiles) {
  TLockGuard lock(FStateSync);
  FSessionKey = Key;
  FLogTopic = OwnLogFiles ? "ClientSession_" + SanitizeFileNamePart(Key) + "_" : "ClientSession_";
}

void TClientSession::SetLaneState(const std::string& AState) {
  TLockGuard lock(FStateSync);
  FLastLaneState = AState;
}

std::string TClientSession::LaneState() {
  TLockGuard lock(FStateSync);
  return FLastLaneState;
}

void TClientSession::AddListener(const std::string& AGuid) {
  // Marking the session used here exempts it from the shorter unused bound. A repeated GUID is not
  // added twice.
  FUsed = true;
  TLockGuard lock(FListenersSync);
  if (std::find(FListeners.begin(), FListeners.end(), AGuid) == FListeners.end()) FListeners.push_back(AGuid);
}

void TClientSession::RemoveListener(const std::string& AGuid) {
  TLockGuard lock(FListenersSync);
  if (const auto found = std::find(FListeners.begin(), FListeners.end(), AGuid); found != FListeners.end())
    FListeners.erase(found);
}

bool TClientSession::HasListeners() {
  TLockGuard lock(FListenersSync);
  return !FListeners.empty();
}

// Example: the list ",2,07,x,65536,3" lists only 2. "07" has a leading zero, "x" is no number and
// 65536 is over range. "3" has no closing comma, so it is never read.
TChannelFilter::TChannelFilter(std::string_view List) : FAll(List.empty()) {
  if (FAll) return;
  // One entry per possible 16-bit id, so Contains indexes without a range check.
  FListed.assign(65536, false);
  // Each part between two commas that is a channel id as it is written (decimal, no sign,
  // no leading zero).
  for (size_t comma = List.find(','); comma != std::string_view::npos;) {
    const size_t next = List.find(',', comma + 1);
    if (next == std::string_view::npos) break;
    const std::string_view part = List.substr(comma + 1, next - comma - 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error == std::errc() && end == part.data() + part.size() && value <= 65535 &&
        (part.size() == 1 || part[0] != '0'))
      FListed[value] = true;
    comma = next;
  }
}

json SensorDataJson(IGlobalSensorManager& Manager, const std::string& SensorKey, const TChannelFilter& Channels,
                    const std::string& LaneState, bool& HasData) {
  HasData = false;
  std::vector<uint16_t> ids;
  std::vector<std::string> names;
  {
    // Ids and names are copied out while the guard is held, and values are read after its scope
    // ends.
    const TSensorConfigReadGuard config(Manager, SensorKey);
    if (!config) return nullptr;
    for (const auto& channel : config->Channels()) {
      if (!channel || !Channels.Contains(channel->ChannelId())) continue;
      ids.push_back(channel->ChannelId());
      names.push_back(channel->ChannelName());
    }
  }
  std::vector<uint32_t> values;
  try {
    values = Manager.ReadRawChannelValues(SensorKey, ids);
  } catch (const ESensorManagerException& e) {
    // Only this error code becomes the empty-channels answer with HasData false; every other error
    // propagates to the caller.
    if (e.ErrorCode() != 4) throw;
    return json{{"sensorkey", SensorKey}, {"channels", json::array()}};
  }
  json channels = json::array();
  for (size_t i = 0; i < ids.size(); ++i) {
    json object = json::object();
    object["channelid"] = ids[i];
    object["channelname"] = std::move(names[i]);
    // values[i] is taken as the reading of ids[i].
    object["channeldata"] = values[i];
    channels.push_back(std::move(object));
  }
  HasData = true;
  return json{{"sensorkey", SensorKey}, {"channels", std::move(channels)}, {"DriveLaneState", LaneState}};
}

json TClientSession::ReadSensorData(const std::string& SensorKey, const std::string& AChannelList) {
  bool hasData = false;
  json data = SensorDataJson(*HostSensorManager(), SensorKey, TChannelFilter(AChannelList), LaneState(), hasData);
  // Only a read with data clears the dirty flag; a sensor that is unregistered or has no reading
  // stays dirty and is listed again.
  if (hasData) SetSensorDirtyState(SensorKey, false);
  return data;
}

json TClientSession::GetStatusJSON(bool Incremental) {
  json result = json::object();
  std::vector<std::string> keys;
  {
    TLockGuard lock(FSensorSync);
    // The keys are copied so the sensor manager is called without the sensor lock.
    for (const auto& [key, dirty] : FSensors)
      if (dirty || !Incremental) keys.push_back(key);
  }
  json sensors = json::array();
  for (const std::string& key : keys) {
    json data = ReadSensorData(key, "");
    if (!data.is_null()) sensors.push_back(std::move(data));
  }
  result["sensors"] = std::move(sensors);
  {
    TLockGuard lock(FOrderSync);
    result["order"] = FOrderState.OrderDirty;
    // A TDateTime difference is in days; times 86400 gives seconds. The 1e-6 keeps a value like
    // 2.9999999 from flooring to 2.
    const double seconds = std::floor((FClock.Now() - FOrderState.LastUpdate) * 86400.0 + 1e-6);
    // A clock that moved back gives 0 rather than a negative value; the value is sent as a string.
    result["secondsSinceOrderUpdate"] = std::to_string(static_cast<long long>(std::max(0.0, seconds)));
    result["orderState"] = FOrderState.OrderState;
    // Reading the status clears the order's dirty flag, so the next poll reports false until
    // another change.
    FOrderState.OrderDirty = false;
  }
  {
    TLockGuard lock(FOCRSync);
    result["messages"] = FOCRList.AsJSON(Incremental);
  }
  result["lanestate"] = LaneState();
  // A poll resets the silence counted by SilentFor and marks the session used.
  FLastAccessedTime = FClock.Ticks();
  FUsed = true;
  return result;
}

std::string TClientSession::GetStatusXML() {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("OrderStatus");
  std::vector<std::string> keys;
  {
    TLockGuard lock(FSensorSync);
    // Unlike the JSON status, every followed sensor is listed, dirty or not.
    for (const auto& [key, dirty] : FSensors) keys.push_back(key);
  }
  {
    TLockGuard lock(FOrderSync);
    // GetSessionKey takes the state lock while the order lock is held, the lock order the members
    // declare.
    root.append_child("AppId").text() = GetSessionKey().c_str();
    root.append_child("Order").text() = FOrderState.OrderDirty ? "True" : "False";
    root.append_child("Status").text() = FOrderState.OrderState.c_str();
    const double seconds = std::floor((FClock.Now() - FOrderState.LastUpdate) * 86400.0 + 1e-6);
    root.append_child("Time").text() = static_cast<long long>(std::max(0.0, seconds));
    FOrderState.OrderDirty = false;
  }
  pugi::xml_node sensors = root.append_child("Sensors");
  for (const std::string& key : keys) {
    // A Sensor element is added even for an unregistered sensor and then left empty.
    pugi::xml_node sensor = sensors.append_child("Sensor");
    const json data = ReadSensorData(key, "");
    if (!data.is_null()) JsonToXmlNodes(data, sensor);
  }
  FLastAccessedTime = FClock.Ticks();
  FUsed = true;
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
  return out.str();
}

}  // namespace korva
