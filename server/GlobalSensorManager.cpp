/*
 * Keeps the server's registered sensors and each one's latest reading in memory, records them
 * through the core data store and announces them on the message bus. Two reader-writer locks split
 * the state: FSync guards FSensors (the configurations), and FDataSync guards FSensorData and
 * FShares. Where both are held, FSync is taken first and FDataSync inside it.
 * BeginReadSensorConfig keeps FSync read-locked across calls, and the thread-local tConfigReads
 * records that hold. TReadLock then does not take FSync again, and register or unregister calls
 * from that thread are refused. WriteSensorData calls the store after releasing both locks, while
 * registration calls it with FSync still held for writing.
 */
#include "server/GlobalSensorManager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/DiskFloor.h"
#include "common/LogBudget.h"
#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/SensorManagerException.h"
#include "common/SensorSoap.h"
#include "common/Singleton.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "server/CoreDataController.h"
#include "server/SettingsController.h"

namespace korva {

namespace {

// The process-wide default manager, created on its first Get and released by
// FreeDefaultSensorManager.
TSingleton<TGlobalSensorManager> gDefaultSensorManager(TSingletonOrder::Component, [] {
  return IPtr<TGlobalSensorManager>(new TGlobalSensorManager());
});

// The server's core data store, as the sensor manager records through it unless its
// services name another.
IPtr<ICoreDataController> ServerCoreDataStore() { return TCoreDataController::DefaultController(); }

// The raw values of Data by channel id (the first reading of an id that occurs twice).
std::unordered_map<uint16_t, uint32_t> ValueIndex(const TSensorData& Data) {
  // Null readings are skipped, and try_emplace keeps the first value of a repeated channel id.
  std::unordered_map<uint16_t, uint32_t> index;
  index.reserve(Data.Channels().size());
  for (const auto& reading : Data.Channels())
    if (reading) index.try_emplace(reading->ChannelID(), reading->ChannelData());
  return index;
}

// The managers whose FSync this thread holds for reading between BeginReadSensorConfig
// and EndReadSensorConfig (one entry per open read).
thread_local std::vector<const TGlobalSensorManager*> tConfigReads;

}  // namespace

// FSync for reading, unless this thread already holds it through BeginReadSensorConfig
// (taking it again could deadlock behind a waiting writer).
// To the analysis it holds FSync for reading throughout, which is true either way.
class SCOPED_CAPABILITY TGlobalSensorManager::TReadLock {
 public:
  // FTaken is false when this thread already has a config read open; the destructor then releases
  // nothing and leaves the outer read to EndReadSensorConfig.
  explicit TReadLock(const TGlobalSensorManager& Manager) ACQUIRE_SHARED(Manager.FSync) NO_THREAD_SAFETY_ANALYSIS
      : FSync(Manager.FSync),
        FTaken(!Manager.HoldsConfigRead()) {
    if (FTaken) FSync.BeginRead();
  }
  ~TReadLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (FTaken) FSync.EndRead();
  }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TReadWriteSync& FSync;
  bool FTaken;
};

TGlobalSensorManager::TGlobalSensorManager() : FLogger(CurrentLoggerManager()) {}

TGlobalSensorManager::~TGlobalSensorManager() {
  // The write lock makes any reader still inside a call finish before the map empties.
  TBasicLockGuard<TReadWriteSync> lock(FSync);
  FSensors.clear();
}

IPtr<ISensorManager> TGlobalSensorManager::DefaultSensorManager() {
  return IPtr<ISensorManager>(static_cast<IGlobalSensorManager*>(gDefaultSensorManager.Get().get()));
}

void TGlobalSensorManager::FreeDefaultSensorManager() { gDefaultSensorManager.Free(); }

void TGlobalSensorManager::SetServices(TGlobalSensorManagerServices Services) {
  TLockGuard lock(FServicesLock);
  FServices = std::move(Services);
}

IPtr<ISettingsController> TGlobalSensorManager::Settings() {
  // The provider is copied out under the lock and called after it, so FServicesLock is never held
  // while a provider runs.
  std::function<IPtr<ISettingsController>()> provider;
  {
    TLockGuard lock(FServicesLock);
    provider = FServices.Settings;
  }
  return provider ? provider() : TSettingsController::DefaultController();
}

// Returns false only when the call threw an exception other than EDiskShareRefused, which is
// logged. A null store counts as success and records nothing. EDiskShareRefused is passed up to
// the caller.
bool TGlobalSensorManager::Record(const std::function<void(ICoreDataController&)>& Call) {
  try {
    std::function<IPtr<ICoreDataController>()> provider;
    {
      TLockGuard lock(FServicesLock);
      provider = FServices.CoreData;
    }
    const IPtr<ICoreDataController> store = provider ? provider() : ServerCoreDataStore();
    if (store) Call(*store);
    return true;
  } catch (const EDiskShareRefused&) {
    throw;  // the caller's fault, told by the store once a minute
  } catch (const std::exception& e) {
    FLogger->LogError(FLogName, std::string("Error recording sensor data. Reason : ") + e.what());
    return false;
  }
}

bool TGlobalSensorManager::GetActive() { return FActive; }

// FActive changes first, so calls that begin afterwards see the new state. The bounds and
// notification type are read again on every call. When one read throws, the values read before it
// are kept and the rest stay at their defaults.
void TGlobalSensorManager::SetActive(bool Value) {
  FActive = Value;
  int notificationType = 1;
  int maxSensors = static_cast<int>(DefaultMaxRegisteredSensors);
  int maxChannels = static_cast<int>(DefaultMaxSensorChannels);
  try {
    if (const IPtr<ISettingsController> settings = Settings()) {
      notificationType = settings->ReadInteger("SensorManager", "SoapSensors", "NotificationType", 1);
      maxSensors = settings->ReadInteger("SensorManager", "SoapSensors", "MaxSensors", maxSensors);
      maxChannels = settings->ReadInteger("SensorManager", "SoapSensors", "MaxChannels", maxChannels);
    }
  } catch (const std::exception& e) {
    FLogger->LogError(FLogName, std::string("Error reading the notification type. Reason : ") + e.what());
  }
  FNotificationType = notificationType;
  // A bound that is not a positive number takes its default.
  FMaxSensors = maxSensors > 0 ? static_cast<size_t>(maxSensors) : DefaultMaxRegisteredSensors;
  FMaxChannels = maxChannels > 0 ? static_cast<size_t>(maxChannels) : DefaultMaxSensorChannels;
  // Deactivating drops every reading, share and sensor, with no store status update or
  // unregistered message for them.
  if (Value) return;
  {
    TBasicLockGuard<TReadWriteSync> lock(FDataSync);
    FSensorData.clear();
    FShares.Clear();
  }
  // FDataSync is released before FSync is taken, so the two are never held together here.
  TBasicLockGuard<TReadWriteSync> lock(FSync);
  FSensors.clear();
}

void TGlobalSensorManager::CheckActive() const {
  if (!FActive) throw ESensorManagerNotActive();
}

bool TGlobalSensorManager::HoldsConfigRead() const {
  return std::find(tConfigReads.begin(), tConfigReads.end(), this) != tConfigReads.end();
}

// A thread that holds FSync for reading would wait on its own read if it asked for the write lock,
// so it is refused before taking the lock.
void TGlobalSensorManager::CheckNotReading() const {
  if (HoldsConfigRead())
    throw Exception("Sensors cannot be registered or unregistered while a sensor configuration is being read");
}

std::string TGlobalSensorManager::RegisterSensor(TSensorConfig* SensorConfig) {
  CheckNotReading();
  TBasicLockGuard<TReadWriteSync> lock(FSync);
  CheckActive();
  if (!SensorConfig) throw Exception("No sensor configuration given");
  // The new key is written into the caller's configuration as well, so the caller learns it from
  // its object and from the return value.
  if (SensorConfig->SensorKey().empty()) SensorConfig->SetSensorKey(NewGUIDString());
  CheckBoundsLocked(*SensorConfig);
  const std::string key = SensorConfig->SensorKey();
  // Registering a key that is already registered replaces it: the old one is unregistered first,
  // with its store update and message.
  if (FSensors.count(key)) UnregisterSensorLocked(key);
  const std::string peer = PeerShare(CurrentLogPeer());
  while (FSensors.size() >= FMaxSensors) GiveWayLocked(key, peer);

  // The manager keeps its own clone; the caller still owns SensorConfig.
  auto copy = SensorConfig->Clone();
  std::vector<uint16_t> channels;
  for (const auto& channel : copy->Channels())
    if (channel) channels.push_back(channel->ChannelId());
  FSensors[key] = std::move(copy);
  {
    TBasicLockGuard<TReadWriteSync> dataLock(FDataSync);
    // The place is held for the peer of the current log scope, the one registering.
    FShares.Hold(key, peer);
  }
  // Runs with FSync still write-locked. A failed store call is logged, and the sensor stays
  // registered.
  Record([&](ICoreDataController& store) { store.SetSensorStatus(key, true); });
  PublishSensorMessage(pnSensorRegistered, key, channels);
  return key;
}

// Only the channel count is checked. With MaxChannels set to 64, a configuration of 70 channels is
// logged and thrown as ESoapValueError.
void TGlobalSensorManager::CheckBoundsLocked(const TSensorConfig& Config) const {
  std::string refusal;
  const size_t channels = Config.Channels().size();
  if (channels > FMaxChannels)
    refusal = "it has " + std::to_string(channels) + " channels, more than the " +
              std::to_string(FMaxChannels.load()) + " a sensor may have (MaxChannels)";
  if (refusal.empty()) return;
  refusal = "Sensor " + PeerTextForLog(Config.SensorKey()) + " refused: " + refusal;
  FLogger->LogError(FLogName, refusal);
  throw ESoapValueError(refusal);
}

// FShares names the sensor to remove. The newcomer is refused when there is none, or when the
// named key is no longer registered.
void TGlobalSensorManager::GiveWayLocked(const std::string& Newcomer, const std::string& Peer) {
  TPeerShares::TPlace place;
  {
    korva::TReadLock<TReadWriteSync> dataLock(FDataSync);
    place = FShares.PlaceFor(Peer, "sensors");
  }
  const std::string registered = std::to_string(FSensors.size()) +
                                 " sensors are registered, the most this server keeps (MaxSensors)";
  if (!place || !FSensors.contains(place.Key)) {
    const std::string refusal = "Sensor " + PeerTextForLog(Newcomer) + " refused: " + registered + ": " +
                                (place.Refusal.empty() ? std::string("no sensor may give its place") : place.Refusal);
    FLogger->LogError(FLogName, refusal);
    throw ESoapValueError(refusal);
  }
  {
    // Scoped to the losing peer, so the line counts against that peer rather than the newcomer's.
    const TLogPeerScope loser(place.Peer);  // the line counts against the peer that lost the place
    FLogger->LogError(FLogName, "Sensor " + PeerTextForLog(place.Key) + " gives its place to sensor " +
                                    PeerTextForLog(Newcomer) + ": " + registered +
                                    ", and it was updated longest ago of those of " + place.Peer +
                                    ", the peer that holds the most");
  }
  UnregisterSensorLocked(place.Key);
}

std::string TGlobalSensorManager::RegisterSensorEx(const pugi::xml_document& AXMLSensorConfig) {
  // The parsed configuration lives only until return; RegisterSensor keeps its own clone.
  const std::unique_ptr<TSensorConfig> config = SensorConfigFromXml(AXMLSensorConfig);
  return RegisterSensor(config.get());
}

int TGlobalSensorManager::UnregisterSensor(const std::string& SensorKey) {
  CheckNotReading();
  TBasicLockGuard<TReadWriteSync> lock(FSync);
  // Manager errors come back as their error code. Other exceptions propagate, as does
  // CheckNotReading's refusal, which is thrown before this try.
  try {
    return UnregisterSensorLocked(SensorKey);
  } catch (const ESensorManagerException& e) {
    return e.ErrorCode();
  }
}

// Needs FSync held for writing. It removes the configuration, then the reading and share under
// FDataSync, then records the status and publishes, in that order.
int TGlobalSensorManager::UnregisterSensorLocked(const std::string& SensorKey) {
  CheckActive();
  const auto found = FSensors.find(SensorKey);
  if (found == FSensors.end()) throw ESensorNotFound(SensorKey);
  FSensors.erase(found);
  {
    TBasicLockGuard<TReadWriteSync> dataLock(FDataSync);
    FSensorData.erase(SensorKey);
    FShares.Release(SensorKey);
  }
  Record([&](ICoreDataController& store) { store.SetSensorStatus(SensorKey, false); });
  PublishSensorMessage(pnSensorUnregistered, SensorKey, {});
  return 0;
}

// Returns 0 when the reading is stored, -1 when the store failed or a general exception was
// logged, and a manager error's code otherwise.
int TGlobalSensorManager::WriteSensorData(const std::string& SensorKey, TSensorData* SensorData) {
  try {
    std::optional<TReadingRecord> record;
    {
      // FSync is taken only for reading, so writes for different sensors run side by side; each
      // takes FDataSync for writing inside.
      TReadLock lock(*this);
      WriteSensorDataLocked(SensorKey, SensorData, record);
    }
    // The store may wait for the reading's commit (a full disk, a lock another program
    // holds): never while the sensors' readers (the displays' lane) wait behind the locks.
    // A reading the store cannot record is still kept and announced, but the caller is
    // told (-1, logged) that it was not stored.
    const bool recorded =
        Record([&](ICoreDataController& store) { store.InsertSensorData(&record->Config, &record->Data); });
    return recorded ? 0 : -1;
  } catch (const ESensorManagerException& e) {
    return e.ErrorCode();
  } catch (const EDiskShareRefused&) {
    throw;
  } catch (const std::exception& e) {
    FLogger->LogError(FLogName, e.what());
    return -1;
  }
}

// An XML that does not parse is logged and gives -1 before anything is locked.
int TGlobalSensorManager::WriteSensorDataEx(const std::string& SensorKey, const pugi::xml_document& AXMLSensorData) {
  std::unique_ptr<TSensorData> data;
  try {
    data = SensorDataFromXml(AXMLSensorData);
  } catch (const std::exception& e) {
    FLogger->LogError(FLogName, e.what());
    return -1;
  }
  return WriteSensorData(SensorKey, data.get());
}

void TGlobalSensorManager::WriteSensorDataLocked(const std::string& SensorKey, TSensorData* SensorData,
                                                 std::optional<TReadingRecord>& Record) {
  // The reference stays valid while the caller's read of FSync is held.
  const TSensorConfig& config = RegisteredLocked(SensorKey);
  auto copy = std::make_unique<TSensorData>();
  if (SensorData) {
    if (SensorData->Channels().size() > FMaxChannels)
      throw Exception("Sensor " + PeerTextForLog(SensorKey) + ": a write of " +
                      std::to_string(SensorData->Channels().size()) + " readings refused, more than the " +
                      std::to_string(FMaxChannels.load()) + " channels a sensor may have (MaxChannels)");
    // One unknown channel refuses the whole write before anything is stored, and null readings are
    // dropped.
    const auto channels = config.ChannelIndex();
    for (const auto& reading : SensorData->Channels()) {
      if (!reading) continue;
      if (!channels.contains(reading->ChannelID())) throw EInvalidChannel(SensorKey, reading->ChannelID());
      copy->AddChannel(reading->ChannelID(), reading->ChannelData());
    }
  }

  TBasicLockGuard<TReadWriteSync> dataLock(FDataSync);
  std::vector<uint16_t> changed;
  const auto earlier = FSensorData.find(SensorKey);
  const auto before = earlier == FSensorData.end() ? std::unordered_map<uint16_t, uint32_t>()
                                                    : ValueIndex(*earlier->second);
  // With an earlier reading {1:10, 2:20} and a new one {1:10, 2:21, 3:5}, changed is [2, 3].
  for (const auto& reading : copy->Channels()) {
    // Compared with the earlier reading's first value of the channel.
    const auto found = before.find(reading->ChannelID());
    if (found == before.end() || found->second != reading->ChannelData()) changed.push_back(reading->ChannelID());
  }
  Record.emplace(TReadingRecord{config, *copy});
  FSensorData[SensorKey] = std::move(copy);
  FShares.Touch(SensorKey);

  // Bit 2 publishes the changed channels' values and bit 1 a short status message; both, either or
  // neither may be set. When no channel changed, the data message lists every channel, because an
  // empty list means all of them.
  const int notificationType = FNotificationType;
  if (notificationType & 2) Publish(pnSensorData, GetSensorDataLocked(SensorKey, changed));
  if (notificationType & 1) PublishSensorMessage(pnSensorStatus, SensorKey, changed);
}

const TSensorConfig& TGlobalSensorManager::RegisteredLocked(const std::string& SensorKey) const {
  CheckActive();
  const auto found = FSensors.find(SensorKey);
  if (found == FSensors.end()) throw ESensorNotFound(SensorKey);
  return *found->second;
}

// Takes FSync only when this thread holds no read of it yet: beyond the analysis.
TSensorConfig* TGlobalSensorManager::BeginReadSensorConfig(const std::string& SensorKey) NO_THREAD_SAFETY_ANALYSIS {
  if (!HoldsConfigRead()) FSync.BeginRead();
  tConfigReads.push_back(this);
  if (!FActive) {
    EndReadSensorConfig();
    throw ESensorManagerNotActive();
  }
  const auto found = FSensors.find(SensorKey);
  return found == FSensors.end() ? nullptr : found->second.get();
}

void TGlobalSensorManager::EndReadSensorConfig() NO_THREAD_SAFETY_ANALYSIS {
  // Removes this thread's latest entry for this manager and unlocks FSync only when none is left.
  // An extra call finds nothing and returns.
  const auto found = std::find(tConfigReads.rbegin(), tConfigReads.rend(), this);
  if (found == tConfigReads.rend()) return;  // no read open on this thread: nothing to end
  tConfigReads.erase(std::next(found).base());
  if (!HoldsConfigRead()) FSync.EndRead();
}

uint32_t TGlobalSensorManager::ReadRawChannelData(const std::string& SensorKey, uint16_t ChannelId) {
  korva::TReadLock<TReadWriteSync> dataLock(FDataSync);
  return ReadRawChannelDataLocked(SensorKey, ChannelId);
}

// Throws when the sensor has no reading yet; a channel missing from the last reading gives 0. The
// key is not checked against the registered sensors.
uint32_t TGlobalSensorManager::ReadRawChannelDataLocked(const std::string& SensorKey, uint16_t ChannelId) const {
  CheckActive();
  const auto found = FSensorData.find(SensorKey);
  if (found == FSensorData.end()) throw EChannelDataUnavailable(SensorKey, ChannelId);
  const TChannelData* reading = found->second->GetChannelData(ChannelId);
  return reading ? reading->ChannelData() : 0;
}

std::vector<uint32_t> TGlobalSensorManager::ReadRawChannelValues(const std::string& SensorKey,
                                                                 const std::vector<uint16_t>& ChannelIds) {
  korva::TReadLock<TReadWriteSync> dataLock(FDataSync);
  CheckActive();
  const auto found = FSensorData.find(SensorKey);
  if (found == FSensorData.end())
    throw EChannelDataUnavailable(SensorKey, ChannelIds.empty() ? 0 : ChannelIds.front());
  const auto values = ValueIndex(*found->second);
  std::vector<uint32_t> result;
  result.reserve(ChannelIds.size());
  // Results follow ChannelIds in order; a repeated id repeats its value, and a missing one gives
  // 0.
  for (const uint16_t id : ChannelIds) {
    const auto value = values.find(id);
    result.push_back(value == values.end() ? 0 : value->second);
  }
  return result;
}

double TGlobalSensorManager::ReadChannelData(const std::string& SensorKey, uint16_t ChannelID) {
  TReadLock lock(*this);
  const TChannelConfig* channel = GetChannelConfig(&RegisteredLocked(SensorKey), ChannelID);
  // A channel absent from the configuration gives 0 without reading any data.
  if (!channel) return 0;
  // FDataSync is taken inside FSync, the order used throughout.
  korva::TReadLock<TReadWriteSync> dataLock(FDataSync);
  return channel->ScaledValue(ReadRawChannelDataLocked(SensorKey, ChannelID));
}

std::string TGlobalSensorManager::GetSensorConfig(const std::string& SensorKey) {
  TReadLock lock(*this);
  const TSensorConfig& config = RegisteredLocked(SensorKey);
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto& channel : config.Channels()) {
    if (!channel) continue;
    channels.push_back({{"channelname", channel->ChannelName()},
                        {"channelid", channel->ChannelId()},
                        {"minvalue", channel->MinValue()},
                        {"maxvalue", channel->MaxValue()},
                        {"scale", channel->Scale()},
                        {"offset", channel->Offset()}});
  }
  const nlohmann::ordered_json result = {{"sensorkey", config.SensorKey()},
                                         {"sensorname", config.SensorName()},
                                         {"channelCount", std::to_string(config.ChannelCount())},
                                         {"channels", std::move(channels)}};
  // The replace handler writes invalid UTF-8 in names and keys as U+FFFD instead of throwing.
  return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string TGlobalSensorManager::GetSensorData(const std::string& SensorKey,
                                                const std::vector<uint16_t>& ChannelList) {
  TReadLock lock(*this);
  korva::TReadLock<TReadWriteSync> dataLock(FDataSync);
  return GetSensorDataLocked(SensorKey, ChannelList);
}

std::string TGlobalSensorManager::GetSensorDataLocked(const std::string& SensorKey,
                                                      const std::vector<uint16_t>& ChannelList) const {
  // Needs FSync and FDataSync both held by the caller. An empty ChannelList selects every channel,
  // in the reading's own order.
  const TSensorConfig& config = RegisteredLocked(SensorKey);
  const auto found = FSensorData.find(SensorKey);
  if (found == FSensorData.end()) throw ESensorDataUnavailable(SensorKey);
  const auto index = config.ChannelIndex();
  const std::unordered_set<uint16_t> listed(ChannelList.begin(), ChannelList.end());
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto& reading : found->second->Channels()) {
    const uint16_t id = reading->ChannelID();
    if (!ChannelList.empty() && !listed.contains(id)) continue;
    const auto configured = index.find(id);
    // A reading whose channel has no configuration gets channeldata 0.0.
    const TChannelConfig* channel = configured == index.end() ? nullptr : configured->second;
    channels.push_back({{"channelid", id},
                        {"rawchanneldata", reading->ChannelData()},
                        {"channeldata", channel ? channel->ScaledValue(reading->ChannelData()) : 0.0}});
  }
  const size_t count = channels.size();
  const nlohmann::ordered_json result = {
      {"sensorkey", SensorKey}, {"channels", std::move(channels)}, {"channelcount", std::to_string(count)}};
  return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json TGlobalSensorManager::GetSensorList() {
  TReadLock lock(*this);
  CheckActive();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& [key, config] : FSensors)
    items.push_back(
        {{"SensorName", config->SensorName()}, {"SensorKey", key}, {"ChannelCount", config->ChannelCount()}});
  return {{"items", std::move(items)}};
}

TChannelConfig* TGlobalSensorManager::GetChannelConfig(const TSensorConfig* SensorConfig, uint16_t ChannelId) {
  return SensorConfig ? SensorConfig->GetChannelConfig(ChannelId) : nullptr;
}

void TGlobalSensorManager::Publish(int Code, const std::string& Text) {
  // Publishes on the default bus with this manager as sender.
  TMessageBus::Default().Publish(this, {Code, Text});
}

// {"sensorkey":"K", "channels": [1,2], "statuscode":N}, spaced as the plug-ins have always
// received it; the key goes through the JSON writer, so any key keeps the text valid.
void TGlobalSensorManager::PublishSensorMessage(int Code, const std::string& SensorKey,
                                                const std::vector<uint16_t>& Channels) {
  const auto text = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  Publish(Code, "{\"sensorkey\":" + text(SensorKey) + ", \"channels\": " + text(Channels) +
                    ", \"statuscode\":" + std::to_string(Code) + "}");
}

}  // namespace korva
