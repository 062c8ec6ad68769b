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
// handled; SQLite's locks (WAL, the store's busy waits) order the two connections' writes.
//
// "Written": a queued element counts as written once its transaction has committed.
// WaitForWrites tells a caller when everything it queued before has been handled; a
// committed write survives a crash of the process.
//
// Locks other programs hold (the sqlite3 tool in a transaction, an operator's prune): the
// writer waits for a lock as long as it is held, in short pauses, and keeps the element
// in hand, so nothing queued is lost to a lock; a synchronous operation waits at most
// CoreDataLockWaitMs and then raises "database is locked". Opening needs no lock while
// the tables exist. A stop ends every such wait after CoreDataStopLockGraceMs; what the
// writer could not write then (but readings whose callers were answered already) is kept
// and written first at the next start, or counted in an error line when the program ends.
//
// Answers: InsertSensorData returns once the reading is queued while the writer keeps
// up (and the queue has room for it: CoreDataWriterQueueBytes). Once the queue has held
// LargeDocumentBytes of readings, the writer gives the memory back to the system when it
// has written them all. Once the writer is failing (a write failed: a full disk, a file it cannot write)
// or slow (one write in progress for over CoreDataSlowWriteMs, as while a lock is held),
// a reading is not queued behind it: the call waits for the writer to move on and then
// for the reading's own commit, CoreDataConfirmTimeoutMs in all, and raises when the
// reading is not written. A reading whose wait ran out is withdrawn: the writer skips it,
// so a reading answered as not written is never written later. The readings queued when
// the first write failed are the only ones answered as queued and then lost; the failing
// state outlives a restart (the next writer starts from it) and ends only with a write
// that finds room on the disk (CoreDataRecoveryFreeBytes), so a restart while writes fail
// loses nothing more, also where the restart freed a little room.
//
// A store file deleted or replaced while open: the writer checks before and after each
// write that the path still names the file it has open. When it does not, it logs it,
// both connections close and the store is opened again at the path (a new file with the
// tables when it is gone), and the element in hand is written into it. Meanwhile
// readings wait for their commit as while the writer is slow; nothing answered as queued
// is lost to the file's loss (at a stop it is kept for the next start).
//
// Lifecycle: made unconnected by DefaultController; SetActive(true) checks that the file
// can be written, creates the schema when missing, opens both connections and starts the
// writer. When that fails (the file locked by another program before it was ever opened,
// read-only, on a missing folder) the failure is logged and opening is tried again on a
// timer thread ("core-data-open") after pauses growing from CoreDataOpenRetryFirstMs to
// CoreDataOpenRetryMaxMs, until it opens (logged) or the store is deactivated; GetActive
// is false meanwhile. SetActive(false) ends the retries and the lock waits, refuses new
// elements, lets the writer write what is queued (bounded by CoreDataWriterExitMs), stops
// it and closes the connections. It can be activated again. While inactive every
// operation but SetActive, GetActive and DoNothing raises
// EDatabaseError(CoreDataNotConnected).
//
// Locks: FCS guards activation, the retries and the synchronous connection (FModule).
// FWriterLock guards the writer thread pointer: shared while queuing, exclusive while it
// is swapped, so queuing never waits for a slow query. When both are held FCS comes
// first. Nothing waits for the writer while holding either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/interfaces/IDBController.h"
#include "common/interfaces/ILogger.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

class TDMCoreData;
class TTimerThread;

inline constexpr const char* CoreDataFileName = "coredata.db3";
inline constexpr const char* CoreDataLogPrefix = "CoreData_";
inline constexpr const char* CoreDataNotConnected = "Core data is not connected. Cannot perform opertaion.";
// The most elements the writer's queue holds; queuing beyond raises EDatabaseError.
inline constexpr int CoreDataWriterQueueLimit = 100000;
// The most bytes the readings in the writer's queue hold (their copies of the sensor's
// configuration and values, as ReadingBytes counts them). One peer (PeerShare of the SOAP
// caller's address) holds at most a fair share: the bound divided by the number of other
// peers with readings queued plus two, so the peer with the most queued is refused first
// and a newcomer always finds room. A reading beyond raises EDatabaseError
// (CoreDataQueueFull ...), which the SOAP service answers -1 ("not stored").
inline constexpr size_t CoreDataWriterQueueBytes = 32u << 20;
inline constexpr const char* CoreDataQueueFull = "Core data writer queue is full: ";
// Readings share the disk with the copies and the logs (DiskFloor.h): below the store
// disk's free-space floor a reading is refused (-1; said at most once a minute in the
// error log and on stderr), and as the floor nears, the readings of a peer that writes too
// much are refused with EDiskShareRefused (a SOAP fault; its line once a minute per peer).
// The bytes a reading adds to the store, about: a row, and one row per channel.
inline constexpr uint64_t CoreDataReadingRowBytes = 64;
inline constexpr uint64_t CoreDataChannelRowBytes = 16;
inline constexpr uint32_t CoreDataFloorReportMs = 60000;
// How long a reading waits for the writer and its own commit while the writer is failing
// or slow. Short enough that a stop, which waits for the SOAP calls in progress, ends in
// time.
inline constexpr uint32_t CoreDataConfirmTimeoutMs = 2000;
// A write in progress for longer than this makes the writer slow: readings then wait for
// their commit.
inline constexpr uint32_t CoreDataSlowWriteMs = 250;
// How long a synchronous operation (and an opening) waits for a lock another connection
// holds.
inline constexpr uint32_t CoreDataLockWaitMs = 2000;
// From a stop, waits for a lock another connection holds go on this much longer (a lock
// released just before the stop is still taken), then give up.
inline constexpr uint32_t CoreDataStopLockGraceMs = 500;
// After the writer has waited this long for a lock, it says so (and again when it goes on).
inline constexpr uint32_t CoreDataLockReportMs = 5000;
// The pauses between attempts to open a store that failed to open: the first, doubled
// after each failure up to the last.
inline constexpr uint32_t CoreDataOpenRetryFirstMs = 500;
inline constexpr uint32_t CoreDataOpenRetryMaxMs = 10000;
// The start of the error InsertSensorData raises while the writer is failing or slow.
inline constexpr const char* CoreDataCannotWrite = "Core data cannot write. Reason : ";
// While the store file is lost (deleted or replaced while open) and not open again, the
// writer tries to open it again after this pause.
inline constexpr uint32_t CoreDataReopenPauseMs = 100;
// Once a write failed, readings wait for their commit until a write succeeds with at least
// this much free on the store's disk above the free-space floor (DiskFloor.h): more than a
// write-ahead log holds (SQLite checkpoints it at about 4 MiB), so the room a restart frees
// by closing the store (its log checkpointed and removed) does not end the failing state.
inline constexpr uint64_t CoreDataRecoveryFreeBytes = 8ull << 20;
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

  // The database is CoreDataPath combined with coredata.db3; nothing is opened yet. The
  // pauses between attempts to open are waited on Clock.
  explicit TCoreDataController(const std::string& CoreDataPath, IClock& Clock = SystemClock());
  // Stops the retries and the writer (writing what is queued) and closes the connections.
  ~TCoreDataController() override;

  // Failures of activation are logged ("Error starting CoreData controller. Reason : ")
  // and leave the store inactive, to be opened by the retries; nothing is raised.
  // Deactivation also ends the retries.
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
  // or slow it waits for this reading's commit and raises EDatabaseError(CoreDataCannotWrite
  // + the reason) when the reading is not written.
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
  // The bytes of the readings queued or in hand.
  size_t WriterQueueBytes() const;
  // True from a failed write to the next successful one that found room, across restarts.
  bool WriterFailing();
  // True while one write has been in progress for over CoreDataSlowWriteMs.
  bool WriterSlow() const;
  // True while opening failed and is tried again.
  bool Retrying();
  const std::string& DatabaseFileName() const { return FDatabaseFileName; }

 private:
  class TLockWaits;
  class TWriterProgress;
  class TQueuedBytes;

  void Activate() REQUIRES(FCS);
  // Activate; on failure logs it and has the retries go on (or begin). True when open.
  bool TryActivate() REQUIRES(FCS);
  void RetryOpen() EXCLUDES(FCS);
  void Deactivate() REQUIRES(FCS);
  // On the writer thread, when the store's path no longer names the file it has open:
  // closes both connections and opens the store at the path again (a new file when it is
  // gone). False when FCS is held elsewhere (tried again later) or opening failed
  // (Failure says why); the connections stay closed then.
  bool ReopenLostStore(TWriterThread& Writer, std::string& Failure) EXCLUDES(FCS);
  void EnsureSchema() REQUIRES(FCS);
  // FModule, or EDatabaseError(CoreDataNotConnected) when inactive.
  TDMCoreData& Module() REQUIRES(FCS);
  // EDatabaseError(CoreDataNotConnected) when inactive, without waiting for FCS.
  void CheckActive() const;
  // Raises when a reading of Bytes from Peer may not be written on the store's disk (see
  // CoreDataReadingRowBytes), after saying so when due.
  void CheckDiskRoom(const std::string& Peer, uint64_t Bytes) EXCLUDES(FFloorLock);
  // Queues Element for the writer, taking it over (Element is left empty); when it
  // raises, Element keeps the object.
  void Queue(std::unique_ptr<TObject>& Element) EXCLUDES(FWriterLock);

  const std::string FDatabaseFileName;
  IClock& FClock;
  IPtr<ILogger> FLogger;
  std::atomic<bool> FActive{false};
  std::atomic<int64_t> FNextSequenceID{0};  // the last SensorData id handed out
  const std::unique_ptr<TLockWaits> FLockWaits;  // of every connection; cancelled by a stop
  const std::unique_ptr<TWriterProgress> FProgress;  // of the writer, whichever runs
  // The readings' bytes in the queue, by peer; outlives every element (declared before them).
  const std::unique_ptr<TQueuedBytes> FQueuedBytes;

  TMutex FCS ACQUIRED_BEFORE(FWriterLock);  // guards FModule, activation and the retries
  std::unique_ptr<TDMCoreData> FModule GUARDED_BY(FCS);
  // The retries of a failed opening: the timer exists from the first failure to the stop.
  std::unique_ptr<TTimerThread> FOpenRetry GUARDED_BY(FCS);
  bool FRetrying GUARDED_BY(FCS) = false;
  uint32_t FRetryPauseMs GUARDED_BY(FCS) = CoreDataOpenRetryFirstMs;
  int FFailedOpenings GUARDED_BY(FCS) = 0;  // since the last opening
  std::string FLastOpenFailure GUARDED_BY(FCS);
  // What the last writer could not write before a stop, for the next one.
  std::vector<std::unique_ptr<TObject>> FLeftOver GUARDED_BY(FCS);

  TMutex FFloorLock;  // guards the fields below: readings refused below the free-space floor
  uint64_t FBelowFloor GUARDED_BY(FFloorLock) = 0;  // since the last line
  bool FFloorReported GUARDED_BY(FFloorLock) = false;  // at FLastFloorReport
  uint32_t FLastFloorReport GUARDED_BY(FFloorLock) = 0;  // ticks

  TSharedMutex FWriterLock;  // guards FWriterThread
  std::unique_ptr<TWriterThread> FWriterThread GUARDED_BY(FWriterLock);
};

}  // namespace korva
