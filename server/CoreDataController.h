// TCoreDataController: the server's core data store, Data/coredata.db3 below the data
// folder (SQLite). The global sensor manager records there every sensor's status, its
// status history and every reading; plug-ins may store orders and run scripts, queries
// and metadata requests whose results come back as XML data packets (DataPacket.h).
//
// Two connections to the file, never shared between threads:
// - the synchronous one, used under FCS on the caller's thread by GetOrderGUID,
//   SetSensorStatus, ExecuteScript, ExecuteQuery and GetMetadata;
// - the writer thread's own, on which orders and sensor readings are written in the
//   order they were queued (InsertOrder, InsertSensorData only queue and return).
// Every write is one transaction of its own, committed before the next element is
// handled; SQLite's locks (WAL, busy timeout) order the two connections' writes.
//
// "Written": a queued element counts as written once its transaction has committed.
// WaitForWrites tells a caller when everything it queued before has been handled; a
// committed write survives a crash of the process. InsertSensorData returns once the
// reading is queued, so a caller learns of a failed write only while the writer is
// failing: after a write failed (a full disk, a file it cannot write), every reading
// waits for its own commit (at most CoreDataConfirmTimeoutMs) and InsertSensorData
// raises when it fails, until a write succeeds again. The readings queued when the
// first write failed are the only ones answered as queued and then lost.
//
// Lifecycle: made unconnected by DefaultController; SetActive(true) creates the schema
// when missing, opens both connections and starts the writer; SetActive(false) refuses
// new elements, lets the writer write what is queued (bounded by the queue thread's exit
// bound), stops it and closes the connections. It can be activated again. While
// inactive every operation but SetActive, GetActive and DoNothing raises
// EDatabaseError(CoreDataNotConnected).
//
// Locks: FCS guards activation and the synchronous connection (FModule). FWriterLock
// guards the writer thread pointer: shared while queuing, exclusive while it is swapped,
// so queuing never waits for a slow query. When both are held FCS comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Interface.h"
#include "common/interfaces/IDBController.h"
#include "common/interfaces/ILogger.h"
#include "common/platform/Mutex.h"

namespace korva {

class TDMCoreData;

inline constexpr const char* CoreDataFileName = "coredata.db3";
inline constexpr const char* CoreDataLogPrefix = "CoreData_";
inline constexpr const char* CoreDataNotConnected = "Core data is not connected. Cannot perform opertaion.";
// The most elements the writer's queue holds; queuing beyond raises EDatabaseError.
inline constexpr int CoreDataWriterQueueLimit = 100000;
// How long a reading waits for its commit while the writer is failing.
inline constexpr int CoreDataConfirmTimeoutMs = 5000;
// The start of the error InsertSensorData raises while the writer is failing.
inline constexpr const char* CoreDataCannotWrite = "Core data cannot write. Reason : ";
// At a stop the writer writes what is queued for at most this long; the rest is dropped
// and counted in an error line, so a stop ends in time whatever is queued.
inline constexpr uint32_t CoreDataWriterExitMs = 3000;

class TCoreDataController final
    : public TInterfacedObject<Answers<ICoreDataController>, ICoreDataController> {
 public:
  class TWriterThread;

  // The process's store, made on the first call for <data folder>/Data (created when
  // missing). Not activated.
  static IPtr<ICoreDataController> DefaultController();
  // Drops the process's reference (the end of the program).
  static void FreeDefaultController();

  // The database is CoreDataPath combined with coredata.db3; nothing is opened yet.
  explicit TCoreDataController(const std::string& CoreDataPath);
  // Stops the writer (writing what is queued) and closes the connections.
  ~TCoreDataController() override;

  // Failures of activation are logged ("Error starting CoreData controller. Reason : ")
  // and leave the store inactive; nothing is raised.
  void SetActive(bool Value) override;
  bool GetActive() override;
  // The empty GUID when no order has that number and start time.
  void GetOrderGUID(const std::string& OrderNumber, TGUID& OrderGUID, TDateTime OrderStartTime) override;
  // Takes ownership of Order when it is a TOrder and the call returns normally; any other
  // object, and an order given while the call raises, stays the caller's.
  void UpdateOrder(TObject* Order) override;
  void InsertOrder(TObject* Order) override;
  void DoNothing() override {}
  // Queues deep copies of both; the caller keeps its objects. While the writer is failing
  // it waits for this reading's commit and raises EDatabaseError(CoreDataCannotWrite +
  // the reason) when the reading is not written.
  void InsertSensorData(TSensorConfig* SensorConfig, TSensorData* SensorData) override;
  void SetSensorStatus(const std::string& SensorKey, bool Status) override;
  // Raises EDatabaseError("Metadata type not implemented") for kinds without support.
  std::unique_ptr<pugi::xml_document> GetMetadata(int MetadataType, const std::string& Name) override;
  // Runs every statement of SQL in one transaction: all of it is committed or none.
  void ExecuteScript(const std::string& SQL) override;
  // SQL must be one statement; its rows come back as a data packet.
  std::unique_ptr<pugi::xml_document> ExecuteQuery(const std::string& SQL) override;

  // Waits until every element queued before the call has been handled by the writer, or
  // Timeout has passed. False on time-out or when the store is inactive.
  bool WaitForWrites(std::chrono::milliseconds Timeout);
  // Elements waiting in the writer's queue (0 while inactive).
  int WriterQueueSize();
  // True while the writer's last write failed.
  bool WriterFailing();
  const std::string& DatabaseFileName() const { return FDatabaseFileName; }

 private:
  void Activate() REQUIRES(FCS);
  void Deactivate() REQUIRES(FCS);
  void EnsureSchema() REQUIRES(FCS);
  // FModule, or EDatabaseError(CoreDataNotConnected) when inactive.
  TDMCoreData& Module() REQUIRES(FCS);
  // Queues Element for the writer, taking it over (Element is left empty); when it
  // raises, Element keeps the object.
  void Queue(std::unique_ptr<TObject>& Element) EXCLUDES(FWriterLock);

  const std::string FDatabaseFileName;
  IPtr<ILogger> FLogger;
  std::atomic<bool> FActive{false};
  std::atomic<int64_t> FNextSequenceID{0};  // the last SensorData id handed out

  TMutex FCS ACQUIRED_BEFORE(FWriterLock);  // guards FModule and activation
  std::unique_ptr<TDMCoreData> FModule GUARDED_BY(FCS);

  TSharedMutex FWriterLock;  // guards FWriterThread
  std::unique_ptr<TWriterThread> FWriterThread GUARDED_BY(FWriterLock);
};

}  // namespace korva
