// TGlobalSensorManager: the server's registry of drive-lane sensors, behind the SOAP
// sensor service. It validates and keeps each registered sensor's configuration and its
// latest readings, records status changes and every reading in the core data store, and
// announces them on the message bus:
//   1  sensor registered      {"sensorkey":"K", "channels": [ids], "statuscode":1}
//   2  sensor unregistered    {"sensorkey":"K", "channels": [], "statuscode":2}
//   4  sensor data written    {"sensorkey":"K", "channels": [changed ids], "statuscode":4}
//   32 sensor data            the GetSensorData text of the changed channels
// Which of 4 and 32 are sent is the setting SensorManager/SoapSensors/NotificationType
// (bit 0: 4, bit 1: 32; default 1), read again by every SetActive. Plug-ins read the
// sensors back through IGlobalSensorManager.
//
// Bounds (settings of SensorManager/SoapSensors, read again by every SetActive): at most
// MaxSensors sensors are registered and each has at most MaxChannels channels. Each
// sensor records the peer that registered it (the SOAP client's address, the thread's
// TLogPeerScope). A new sensor while MaxSensors are registered takes the place of the
// sensor updated (registered or written) longest ago of the peer that holds the most, and
// only if that peer holds more than the newcomer's would (TPeerShares, PeerShares.h):
// that sensor is unregistered (message 2) with an error line that counts against its
// peer's log share. Otherwise the new sensor is refused (ESoapValueError, a client fault
// over SOAP) and logged. One peer's registrations thus never evict a quieter peer's. A
// sensor of more channels is refused (ESoapValueError, a client fault over SOAP) and
// logged, and a write of more readings than MaxChannels is refused (-1, logged).
//
// Ownership: one manager per server, made by DefaultSensorManager on first use (reference
// counted; the module keeps one reference). The stored configurations and readings are
// the manager's own deep copies; callers keep what they pass in.
//
// Threads: SOAP requests (HTTP server threads), plug-in threads and the main thread
// (SetActive) call it concurrently. A write and the readers of a whole sensor work in
// time linear in its channels (lookups by id go through an index made for the call), so
// a sensor with many channels holds the locks no longer than its size needs.
//
// Locks (both writer-preferring, TReadWriteSync), each taken once at the public entry:
// - FSync guards FSensors. Registration and removal hold it for writing throughout
//   (including the core data call and the message), writes and readers for reading.
// - FDataSync guards FSensorData and FShares. Writes hold it for writing, readers for
//   reading.
// When both are held, FSync is taken first. Messages are published while the locks are
// held, so subscribers see the changes in the order they happened; bus subscribers only
// queue and must not call back into the manager. A write records its readings in the
// core data store after both locks are released, as that call may wait for the store's
// commit (CoreDataController.h).
// BeginReadSensorConfig returns holding FSync for reading (use TSensorConfigReadGuard);
// until EndReadSensorConfig the same thread may call the reading operations and
// WriteSensorData, but RegisterSensor/UnregisterSensor fail instead of deadlocking.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/ReadWriteSync.h"
#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/interfaces/IController.h"
#include "common/interfaces/IDBController.h"
#include "common/PluginMessages.h"
#include "common/interfaces/ILogger.h"
#include "common/interfaces/ISensorManager.h"
#include "common/interfaces/ISettings.h"
#include "common/platform/PeerShares.h"

namespace korva {

// The defaults of the settings MaxSensors and MaxChannels: far above a drive lane's few
// sensors of a few channels each. The sensors are as many as the display plug-in lists
// (its own MaxSensors).
constexpr size_t DefaultMaxRegisteredSensors = 4096;
constexpr size_t DefaultMaxSensorChannels = 256;

// What the manager needs from the server around it. An empty provider takes the default:
// TSettingsController::DefaultController and the server's core data store.
struct TGlobalSensorManagerServices {
  std::function<IPtr<ISettingsController>()> Settings;
  std::function<IPtr<ICoreDataController>()> CoreData;
};

class TGlobalSensorManager final
    : public TInterfacedObject<Answers<IGlobalSensorManager, ISensorManager, IController>, IGlobalSensorManager,
                               IController> {
 public:
  TGlobalSensorManager();
  ~TGlobalSensorManager() override;

  // The server's manager, made inactive on the first call.
  static IPtr<ISensorManager> DefaultSensorManager();
  // Drops the module's reference (the end of the program).
  static void FreeDefaultSensorManager();

  void SetServices(TGlobalSensorManagerServices Services);

  // IController
  bool GetActive() override;
  // Re-reads the notification setting and the bounds; False also removes every reading
  // and registration.
  void SetActive(bool Value) override;

  // ISensorManager. RegisterSensor writes a new key into an empty SensorKey of the
  // caller's object and throws the manager's exceptions; the other two return 0 or the
  // error code (WriteSensorData: -1 for any other failure, logged).
  std::string RegisterSensor(TSensorConfig* SensorConfig) override;
  int UnregisterSensor(const std::string& SensorKey) override;
  int WriteSensorData(const std::string& SensorKey, TSensorData* SensorData) override;

  // IGlobalSensorManager. The readers throw the manager's exceptions.
  TSensorConfig* BeginReadSensorConfig(const std::string& SensorKey) override ACQUIRE_SHARED(FSync);
  void EndReadSensorConfig() override RELEASE_SHARED(FSync);
  double ReadChannelData(const std::string& SensorKey, uint16_t ChannelID) override;
  uint32_t ReadRawChannelData(const std::string& SensorKey, uint16_t ChannelId) override;
  nlohmann::ordered_json GetSensorList() override;
  std::string GetSensorConfig(const std::string& SensorKey) override;
  std::string GetSensorData(const std::string& SensorKey, const std::vector<uint16_t>& ChannelList) override;
  std::string RegisterSensorEx(const pugi::xml_document& AXMLSensorConfig) override;
  int WriteSensorDataEx(const std::string& SensorKey, const pugi::xml_document& AXMLSensorData) override;
  std::vector<uint32_t> ReadRawChannelValues(const std::string& SensorKey,
                                             const std::vector<uint16_t>& ChannelIds) override;

  // The first non-empty channel of the configuration with that id; null when none.
  static TChannelConfig* GetChannelConfig(const TSensorConfig* SensorConfig, uint16_t ChannelId);

  std::string ClassName() const override { return "TGlobalSensorManager"; }

 private:
  class TReadLock;

  void CheckActive() const;
  // Throws (and logs) when Config has more channels than MaxChannels.
  void CheckBoundsLocked(const TSensorConfig& Config) const REQUIRES(FSync);
  // Unregisters, with an error line against the log share of the peer that made it, the
  // sensor that gives its place to Newcomer of Peer (TPeerShares); throws ESoapValueError
  // (logged) when the newcomer is refused.
  void GiveWayLocked(const std::string& Newcomer, const std::string& Peer) REQUIRES(FSync);
  bool HoldsConfigRead() const;
  void CheckNotReading() const;
  int UnregisterSensorLocked(const std::string& SensorKey) REQUIRES(FSync);
  // What a write gives the core data store once the locks are released: copies of the
  // sensor's configuration and of the stored readings.
  struct TReadingRecord {
    TSensorConfig Config;
    TSensorData Data;
  };
  // Stores and announces the readings; Record gets what is to be recorded.
  void WriteSensorDataLocked(const std::string& SensorKey, TSensorData* SensorData,
                             std::optional<TReadingRecord>& Record) REQUIRES_SHARED(FSync);
  const TSensorConfig& RegisteredLocked(const std::string& SensorKey) const REQUIRES_SHARED(FSync);
  uint32_t ReadRawChannelDataLocked(const std::string& SensorKey, uint16_t ChannelId) const
      REQUIRES_SHARED(FDataSync);
  std::string GetSensorDataLocked(const std::string& SensorKey, const std::vector<uint16_t>& ChannelList) const
      REQUIRES_SHARED(FSync, FDataSync);
  void Publish(int Code, const std::string& Text);
  void PublishSensorMessage(int Code, const std::string& SensorKey, const std::vector<uint16_t>& Channels);
  // Calls the core data store; a failure is logged and the operation goes on. False when
  // the call failed.
  bool Record(const std::function<void(ICoreDataController&)>& Call);
  IPtr<ISettingsController> Settings();

  mutable TReadWriteSync FSync ACQUIRED_BEFORE(FDataSync);  // guards FSensors
  mutable TReadWriteSync FDataSync;                          // guards FSensorData
  std::map<std::string, std::unique_ptr<TSensorConfig>> FSensors GUARDED_BY(FSync);
  std::map<std::string, std::unique_ptr<TSensorData>> FSensorData GUARDED_BY(FDataSync);
  // Which peer registered each sensor, and when each was last registered or written.
  TPeerShares FShares GUARDED_BY(FDataSync);
  const std::string FLogName = "GlobalSensorManager_";
  std::atomic<bool> FActive{false};
  std::atomic<int> FNotificationType{1};
  std::atomic<size_t> FMaxSensors{DefaultMaxRegisteredSensors};
  std::atomic<size_t> FMaxChannels{DefaultMaxSensorChannels};
  IPtr<ILogger> FLogger;
  TMutex FServicesLock;  // guards FServices
  TGlobalSensorManagerServices FServices GUARDED_BY(FServicesLock);
};

}  // namespace korva
