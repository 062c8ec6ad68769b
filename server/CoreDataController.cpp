#include "server/CoreDataController.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/DateTime.h"
#include "common/DiskFloor.h"
#include "common/LogBudget.h"
#include "common/LoggerManager.h"
#include "common/MessageThread.h"
#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/Singleton.h"
#include "common/TimerThread.h"
#include "common/Utilities.h"
#include "common/platform/Admission.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Memory.h"
#include "common/platform/Paths.h"
#include "common/platform/SQLite.h"
#include "intake/Order.h"
#include "server/DataPacket.h"
#include "server/SQLProcessor.h"
#include "server/SQLiteCoreAdapter.h"

namespace korva {

namespace {

// Created when the marker table Orders is missing.
constexpr const char* OrdersDDL =
    "CREATE TABLE Orders (\r\n"
    "  OrderGUID VARCHAR (48) not null,\r\n"
    "  OrderNumber VARCHAR (32) not null,\r\n"
    "  BusinessDate DATETIME not null,\r\n"
    "  OrderStartTime DATETIME not null,\r\n"
    "  OrderSaleTime DATETIME,\r\n"
    "  OrderStoreTime DATETIME,\r\n"
    "  OrderRecallTime DATETIME,\r\n"
    "  OrderTotalTIme DATETIME,\r\n"
    "  OrderPaidTime DATETIME,\r\n"
    "  OrderDrawerClosedTime DATETIME,\r\n"
    "  OrderServedTime DATETIME,\r\n"
    "  OrderStartUndoTime DATETIME,\r\n"
    "  OrderEndUndoTime DATETIME,\r\n"
    "  OrderStartHeldTime DATETIME,\r\n"
    "  OrderEndHeldTime DATETIME,\r\n"
    "  OrderInitServeTime DATETIME,\r\n"
    "  OrderInitUndoTime DATETIME,\r\n"
    "  OrderDualBumpPrepTime DATETIME,\r\n"
    "  OrderBackFromTotalTime DATETIME,\r\n"
    "  OrderPreparedTime DATETIME,\r\n"
    "  OrderDeliveredTime DATETIME,\r\n"
    "  OrderClearOrderTime DATETIME,\r\n"
    "  OrderExternalMergeTime DATETIME,\r\n"
    "  OrderExternalCashierTime DATETIME,\r\n"
    "  OrderExternalExpoTime DATETIME,\r\n"
    "  OrderCYTStartTime DATETIME,\r\n"
    "  OrderStatus VARCHAR (16),\r\n"
    "  OrderState VARCHAR (16),\r\n"
    "  OrderTaker VARCHAR (32),\r\n"
    "  MultiOrder VARCHAR (16),\r\n"
    "  SaleType VARCHAR (16),\r\n"
    "  WorkStation VARCHAR (16),\r\n"
    "  DeviceType VARCHAR (32),\r\n"
    "  Queue VARCHAR (32),\r\n"
    "  TotalValue FLOAT,\r\n"
    "  TotalTax FLOAT,\r\n"
    "  PRIMARY KEY (OrderGuid)\r\n"
    ");\r\n"
    "CREATE UNIQUE INDEX orders_n1 ON Orders (OrderNumber, OrderStartTime);\r\n"
    "CREATE TABLE OrderLines (\r\n"
    "  OrderGUID VARCHAR (48),\r\n"
    "  ItemType INTEGER,\r\n"
    "  OfType VARCHAR (16),\r\n"
    "  Position INTEGER,\r\n"
    "  Level INTEGER,\r\n"
    "  ItemCode VARCHAR (32),\r\n"
    "  Quantity FLOAT,\r\n"
    "  VoidedQuantity FLOAT,\r\n"
    "  PromoQuantity FLOAT,\r\n"
    "  UnitPrice FLOAT,\r\n"
    "  TotalPrice FLOAT,\r\n"
    "  Name VARCHAR (128),\r\n"
    "  ShortName VARCHAR (32),\r\n"
    "  PRIMARY KEY (OrderGUID, Position),\r\n"
    "  FOREIGN KEY (OrderGUID) REFERENCES Orders (OrderGUID)\r\n"
    ");";

// Created when the marker table SensorData is missing.
constexpr const char* SensorsDDL =
    "CREATE TABLE SensorStatus (\r\n"
    "  SensorKey varchar(48),\r\n"
    "  LastChange DateTime,\r\n"
    "  Status integer,\r\n"
    "  PRIMARY KEY (SensorKey)\r\n"
    ");\r\n"
    "CREATE TABLE SensorHistory (\r\n"
    "  ID integer,\r\n"
    "  SensorKey varchar(48),\r\n"
    "  CreationDate DateTime,\r\n"
    "  Status integer,\r\n"
    "  PRIMARY KEY (ID)\r\n"
    ");\r\n"
    "CREATE TABLE SensorData (\r\n"
    "  ID integer,\r\n"
    "  SensorKey varchar(48),\r\n"
    "  Timestamp DateTime,\r\n"
    "  SensorName varchar(128),\r\n"
    "  PRIMARY KEY (ID)\r\n"
    ");\r\n"
    "CREATE TABLE ChannelData (\r\n"
    "  ID integer,\r\n"
    "  Channel integer,\r\n"
    "  RawValue integer,\r\n"
    "  Value float,\r\n"
    "  PRIMARY KEY (ID, Channel),\r\n"
    "  FOREIGN KEY (ID) REFERENCES SensorData (ID)\r\n"
    ");";

constexpr const char* GetOrderGUIDSQL =
    "select OrderGUID from Orders \r\nwhere OrderNumber=:OrderNumber\r\nand OrderStartTime=:OrderStartTime;";
constexpr const char* DeleteOrderLinesSQL = "DELETE FROM OrderLines\r\nWHERE \r\nOrderGUID=:OrderGUID;";
constexpr const char* InitSensorSequenceSQL = "select ifnull(max(id), 0) sqvalue from SensorData";

// The metadata kinds, numbered as callers pass them.
enum TMetadataType {
  mdProcedures = 0,
  mdTables = 2,
  mdSchemas = 3,
  mdCatalogs = 4,
  mdColumns = 6,
  mdPrimaryKeys = 11,
  mdTriggers = 16,
  mdIndexInfo = 17,
  mdSequences = 18,
};

// Parameter ?1 (when present) is the name filter: empty for all, else a LIKE pattern. It
// names what each kind lists, except that primary keys are filtered by the type name of
// their columns and index info takes no filter.
const char* MetadataSQL(int MetadataType, bool HaveSequenceTable) {
  switch (MetadataType) {
    case mdProcedures:
      return "SELECT NULL AS PROCEDURE_CAT, NULL AS PROCEDURE_SCHEM, NULL AS PROCEDURE_NAME, "
             "NULL AS REMARKS, NULL AS PROCEDURE_TYPE WHERE 0";
    case mdTables:
      return "SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, name AS TABLE_NAME, upper(type) AS TABLE_TYPE, "
             "NULL AS REMARKS FROM sqlite_schema WHERE type IN ('table', 'view') "
             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND (?1 = '' OR name LIKE ?1) ORDER BY type, name";
    case mdSchemas:
      return "SELECT name AS TABLE_SCHEM, NULL AS TABLE_CATALOG FROM pragma_database_list "
             "WHERE ?1 = '' OR name LIKE ?1 ORDER BY seq";
    case mdCatalogs:
      return "SELECT name AS TABLE_CAT FROM pragma_database_list WHERE ?1 = '' OR name LIKE ?1 ORDER BY seq";
    case mdColumns:
      return "SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, m.name AS TABLE_NAME, c.name AS COLUMN_NAME, "
             "c.type AS TYPE_NAME, 1 - (c.\"notnull\" <> 0) AS NULLABLE, c.dflt_value AS COLUMN_DEF, "
             "c.cid + 1 AS ORDINAL_POSITION, CASE c.\"notnull\" WHEN 0 THEN 'YES' ELSE 'NO' END AS IS_NULLABLE "
             "FROM sqlite_schema m JOIN pragma_table_info(m.name) c "
             "WHERE m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
             "AND (?1 = '' OR c.name LIKE ?1) ORDER BY m.name, c.cid";
    case mdPrimaryKeys:
      return "SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, m.name AS TABLE_NAME, c.name AS COLUMN_NAME, "
             "c.pk AS KEY_SEQ, NULL AS PK_NAME FROM sqlite_schema m JOIN pragma_table_info(m.name) c "
             "WHERE m.type = 'table' AND c.pk > 0 AND (?1 = '' OR c.type LIKE ?1) ORDER BY m.name, c.pk";
    case mdTriggers:
      return "SELECT NULL AS TRIGGER_CAT, 'main' AS TRIGGER_SCHEM, name AS TRIGGER_NAME, "
             "tbl_name AS TRIGGER_RELATION, sql AS TRIGGER_SOURCE FROM sqlite_schema "
             "WHERE type = 'trigger' AND (?1 = '' OR name LIKE ?1) ORDER BY name";
    case mdIndexInfo:
      return "SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, m.name AS TABLE_NAME, "
             "1 - il.\"unique\" AS NON_UNIQUE, il.name AS INDEX_NAME, ii.seqno + 1 AS ORDINAL_POSITION, "
             "ii.name AS COLUMN_NAME FROM sqlite_schema m JOIN pragma_index_list(m.name) il "
             "JOIN pragma_index_info(il.name) ii WHERE m.type = 'table' ORDER BY m.name, il.name, ii.seqno";
    case mdSequences:
      if (HaveSequenceTable)
        return "SELECT NULL AS SEQUENCE_CAT, 'main' AS SEQUENCE_SCHEM, name AS SEQUENCE_NAME, "
               "seq AS SEQUENCE_VALUE FROM sqlite_sequence WHERE ?1 = '' OR name LIKE ?1 ORDER BY name";
      return "SELECT NULL AS SEQUENCE_CAT, NULL AS SEQUENCE_SCHEM, NULL AS SEQUENCE_NAME, "
             "NULL AS SEQUENCE_VALUE WHERE 0";
    default:
      throw EDatabaseError("Metadata type not implemented");
  }
}

bool TableExists(TSQLiteConnection& Connection, const std::string& Name) {
  return !TSQLiteCoreAdapter::ReadColumns(Connection, Name).empty();
}

TGUID ParseGUID(const std::string& Text) {
  try {
    return MakeGUID(Text);
  } catch (const char*) {
    throw EDatabaseError("Invalid order GUID stored: " + Text);
  }
}

// Signals the waiter of WaitForWrites when the writer disposes of it, that is once every
// element queued before it has been handled (or when the writer drops it unprocessed).
class TWriteBarrier final : public TObject {
 public:
  std::future<void> Done() { return FDone.get_future(); }
  ~TWriteBarrier() override { FDone.set_value(); }

 private:
  std::promise<void> FDone;
};

}  // namespace

// The answer a caller of InsertSensorData waits for. The writer claims the reading once it
// holds the store's lock, just before writing it; a caller whose wait ran out first
// withdraws it, and the writer then skips it: a reading answered as not written is never
// written later.
class TWriteTicket {
 public:
  TWriteTicket() : FAnswer(FOutcome.get_future()) {}

  // The writer's: false when the caller withdrew the reading (true again when the writer
  // claimed it already).
  bool Claim() { return Move(kQueued, kClaimed) || FState.load() == kClaimed; }
  // The writer's: the reading is in hand no more (the file it went to was lost), so its
  // caller may withdraw it again.
  void Unclaim() { Move(kClaimed, kQueued); }
  // The caller's: false when the writer has it in hand already.
  bool Withdraw() { return Move(kQueued, kWithdrawn); }
  // The writer's, once: empty when written, else why not.
  void Report(const std::string& Failure) {
    if (!FReported.exchange(true)) FOutcome.set_value(Failure);
  }
  // The report, when it came within TimeoutMs.
  std::optional<std::string> Wait(uint32_t TimeoutMs) {
    if (FAnswer.wait_for(std::chrono::milliseconds(TimeoutMs)) != std::future_status::ready) return std::nullopt;
    return FAnswer.get();
  }

 private:
  static constexpr int kQueued = 0, kClaimed = 1, kWithdrawn = 2;
  bool Move(int From, int To) { return FState.compare_exchange_strong(From, To); }

  std::atomic<int> FState{kQueued};
  std::atomic<bool> FReported{false};
  std::promise<std::string> FOutcome;
  std::future<std::string> FAnswer;
};

// One queued sensor reading: when it was queued and owned copies of the sensor's
// configuration and readings; the ticket of the caller that waits for it, if one does.
class TSensorInfo final : public TObject {
 public:
  TSensorInfo(TDateTime Timestamp, const TSensorConfig& Config, const TSensorData& Data)
      : FTimestamp(Timestamp), FSensorConfig(Config), FSensorData(Data) {}
  ~TSensorInfo() override {
    Report("the reading was dropped unwritten");
    if (FRelease) FRelease();
  }
  // Called when the reading goes (written, withdrawn or dropped): its bytes leave the queue.
  void SetRelease(std::function<void()> Release) { FRelease = std::move(Release); }
  TDateTime Timestamp() const { return FTimestamp; }
  const TSensorConfig& SensorConfig() const { return FSensorConfig; }
  const TSensorData& SensorData() const { return FSensorData; }

  std::shared_ptr<TWriteTicket> Ticket() {
    if (!FTicket) FTicket = std::make_shared<TWriteTicket>();
    return FTicket;
  }
  // True when the reading is to be written (nobody waits, or its caller still does).
  bool Claim() { return !FTicket || FTicket->Claim(); }
  void Unclaim() {
    if (FTicket) FTicket->Unclaim();
  }
  bool HasTicket() const { return FTicket != nullptr; }
  void Report(const std::string& Failure) {
    if (FTicket) FTicket->Report(Failure);
  }

 private:
  TDateTime FTimestamp;
  TSensorConfig FSensorConfig;
  TSensorData FSensorData;
  std::shared_ptr<TWriteTicket> FTicket;
  std::function<void()> FRelease;
};

namespace {

// What a queued reading holds, close enough for the queue's byte bound: its copies of the
// sensor's configuration and values, every channel an object of its own (with the heap's
// overhead of a block and the pointer to it).
size_t ReadingBytes(const TSensorConfig& Config, const TSensorData& Data) {
  constexpr size_t kBlock = 32;
  size_t bytes = sizeof(TSensorInfo) + Config.SensorKey().size() + Config.SensorName().size();
  for (const auto& channel : Config.Channels())
    if (channel) bytes += sizeof(TChannelConfig) + channel->ChannelName().size() + kBlock;
  return bytes + Data.Channels().size() * (sizeof(TChannelData) + kBlock);
}

}  // namespace

// One connection to the store and its prepared statements. Used by one thread at a time.
class TDMCoreData {
 public:
  TDMCoreData(const std::string& FileName, ICoreAdapter& Adapter, TSQLiteBusyWait BusyWait)
      : ZCoreData(FileName, std::move(BusyWait)),
        ZQGetOrderGUID(ZCoreData),
        ZSQLInsertOrder(ZCoreData),
        ZSQLInsertOrderLine(ZCoreData),
        ZSQLUpdateOrder(ZCoreData),
        ZSQLDeleteOrderLines(ZCoreData),
        ZSQLUpdateOrderLine(ZCoreData),
        ZSQLInsertSensorData(ZCoreData),
        ZSQLInsertChannelData(ZCoreData),
        ZSQLInsertSensorStatus(ZCoreData),
        ZSQLInsertSensorHistory(ZCoreData) {
    ZQGetOrderGUID.SetScript(GetOrderGUIDSQL);
    ZQGetOrderGUID.ParamByName("OrderStartTime").DataType = TFieldType::ftDateTime;
    ZSQLDeleteOrderLines.SetScript(DeleteOrderLinesSQL);
    Adapter.PrepareInsert("Orders", ZSQLInsertOrder);
    Adapter.PrepareInsert("OrderLines", ZSQLInsertOrderLine);
    Adapter.PrepareUpdate("Orders", ZSQLUpdateOrder);
    Adapter.PrepareUpdate("OrderLines", ZSQLUpdateOrderLine);
    Adapter.PrepareInsert("SensorHistory", ZSQLInsertSensorHistory);
    Adapter.PrepareInsert("SensorStatus", ZSQLInsertSensorStatus);
    Adapter.PrepareInsert("SensorData", ZSQLInsertSensorData);
    Adapter.PrepareInsert("ChannelData", ZSQLInsertChannelData);
  }

  // The stored GUID text of the order with that number and start time; empty when none.
  std::string LookupOrderGUID(const std::string& OrderNumber, TDateTime OrderStartTime) {
    ZQGetOrderGUID.ParamByName("OrderNumber").SetString(OrderNumber);
    ZQGetOrderGUID.ParamByName("OrderStartTime").SetDateTime(OrderStartTime);
    std::string guid;
    bool found = false;
    ZQGetOrderGUID.Open([&](const TSQLiteStatement& Row) {
      if (!found) guid = Row.ColumnText(0);
      found = true;
    });
    return guid;
  }

  int64_t InitSensorSequence() {
    TSQLiteStatement query = ZCoreData.Prepare(InitSensorSequenceSQL);
    return query.Step() ? query.ColumnInt64(0) : 0;
  }

  TSQLiteConnection ZCoreData;
  TSQLProcessor ZQGetOrderGUID;
  TSQLProcessor ZSQLInsertOrder;
  TSQLProcessor ZSQLInsertOrderLine;
  TSQLProcessor ZSQLUpdateOrder;
  TSQLProcessor ZSQLDeleteOrderLines;
  TSQLProcessor ZSQLUpdateOrderLine;
  TSQLProcessor ZSQLInsertSensorData;
  TSQLProcessor ZSQLInsertChannelData;
  TSQLProcessor ZSQLInsertSensorStatus;
  TSQLProcessor ZSQLInsertSensorHistory;
};

// The store's waits for locks that other connections or programs hold: in short pauses,
// each connection up to its own bound (or as long as the lock lasts). From a stop (Stop)
// every wait gives up once CoreDataStopLockGraceMs have passed, until Resume. Any thread.
class TCoreDataController::TLockWaits {
 public:
  void Stop() {
    {
      TLockGuard lock(FLock);
      FStopping = true;
      FStopStart = GetTickCount();
    }
    FWake.notify_all();
  }
  void Resume() {
    TLockGuard lock(FLock);
    FStopping = false;
  }
  // Pauses for Ms, less when a stop's grace ends first; false when it has ended.
  bool Wait(uint32_t Ms) { return Pause(Ms); }
  // True once a stop's grace has passed: a wait then gives up at once.
  bool GivenUp() const {
    TLockGuard lock(FLock);
    return GivenUpLocked();
  }

  // A connection's busy wait: it gives up once BoundMs have passed (never when 0) or a
  // stop's grace has. Waited, when given, is told how long the wait has lasted at each
  // pause.
  TSQLiteBusyWait BusyWait(uint32_t BoundMs, std::function<void(uint32_t)> Waited = {}) {
    return [this, BoundMs, Waited = std::move(Waited), start = uint32_t{0}](int Count) mutable {
      if (Count == 0) start = GetTickCount();
      const uint32_t waited = TicksSince(start);
      if (Waited) Waited(waited);
      if (BoundMs != 0 && waited >= BoundMs) return false;
      // As SQLite's own busy time-out: quick first tries, then a lock freed is seen
      // within 50 ms.
      static constexpr std::array<uint32_t, 6> kPausesMs{1, 2, 5, 10, 20, 50};
      uint32_t pause = kPausesMs[std::min<size_t>(static_cast<size_t>(Count), kPausesMs.size() - 1)];
      if (BoundMs != 0) pause = std::min(pause, BoundMs - waited);
      return Pause(pause);
    };
  }

 private:
  bool GivenUpLocked() const REQUIRES(FLock) {
    return FStopping && TicksSince(FStopStart) >= CoreDataStopLockGraceMs;
  }
  // Pauses for Ms, less when a stop's grace ends first; false when it has ended.
  bool Pause(uint32_t Ms) {
    TUniqueLock lock(FLock);
    if (FStopping) {
      const uint32_t since = TicksSince(FStopStart);
      Ms = std::min(Ms, since >= CoreDataStopLockGraceMs ? 0 : CoreDataStopLockGraceMs - since);
    }
    if (Ms > 0) FWake.wait_for(lock.native(), std::chrono::milliseconds(Ms));
    return !GivenUpLocked();
  }

  mutable TMutex FLock;  // guards FStopping, FStopStart
  std::condition_variable FWake;  // a stop began
  bool FStopping GUARDED_BY(FLock) = false;
  uint32_t FStopStart GUARDED_BY(FLock) = 0;
};

// Whether the writer is inside a write, and since when, and whether its last write failed:
// callers of InsertSensorData tell a slow or failing writer by it and wait for it to move
// on. It belongs to the store, not to one writer, so a restart's new writer starts from
// what the last one knew: the readings after a failure wait for their commit across
// restarts too. The writer begins, ends and reports; any thread asks and waits.
class TCoreDataController::TWriterProgress {
 public:
  void SetFailing(bool Value) { FFailing = Value; }
  bool Failing() const { return FFailing; }
  void Begin() {
    FSince = GetTickCount();
    FWriting = true;
  }
  void End() {
    {
      std::lock_guard lock(FLock);
      FWriting = false;
    }
    FMoved.notify_all();
  }
  bool Slow() const { return FWriting && TicksSince(FSince) > CoreDataSlowWriteMs; }
  // Waits until the writer is not slow, at most TimeoutMs; true when it is not.
  bool WaitWhileSlow(uint32_t TimeoutMs) {
    std::unique_lock lock(FLock);
    return FMoved.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return !Slow(); });
  }

 private:
  std::mutex FLock;  // taken to end a write, so a waiter cannot miss the end
  std::condition_variable FMoved;
  std::atomic<bool> FWriting{false};
  std::atomic<uint32_t> FSince{0};
  std::atomic<bool> FFailing{false};  // from a failed write to the next successful one
};

// The bytes of the readings queued (and in hand), by peer: a reading is charged when it is
// queued and released when it goes. Any thread.
class TCoreDataController::TQueuedBytes {
 public:
  // Charges Bytes to Peer; false (nothing charged) beyond CoreDataWriterQueueBytes or
  // Peer's fair share of it, with Why telling which.
  bool Charge(const std::string& Peer, size_t Bytes, std::string& Why) {
    TLockGuard lock(FLock);
    const auto held = FByPeer.find(Peer);
    const size_t peerBytes = held == FByPeer.end() ? 0 : held->second;
    const size_t parts = FByPeer.size() - (held == FByPeer.end() ? 0 : 1) + 2;
    if (FTotal + Bytes > CoreDataWriterQueueBytes) {
      Why = std::to_string(FTotal) + " bytes of readings wait to be written, the most it holds (" +
            std::to_string(CoreDataWriterQueueBytes) + " bytes)";
      return false;
    }
    if (peerBytes + Bytes > CoreDataWriterQueueBytes / parts) {
      Why = std::to_string(peerBytes) + " bytes of readings from " + Peer + " wait to be written, its share of " +
            std::to_string(CoreDataWriterQueueBytes) + " bytes";
      return false;
    }
    FByPeer[Peer] = peerBytes + Bytes;
    FTotal += Bytes;
    FHeldSinceGiveBack = std::max(FHeldSinceGiveBack, FTotal);
    return true;
  }
  void Release(const std::string& Peer, size_t Bytes) {
    TLockGuard lock(FLock);
    FTotal -= Bytes;
    const auto held = FByPeer.find(Peer);
    if (held == FByPeer.end()) return;
    held->second -= Bytes;
    if (held->second == 0) FByPeer.erase(held);
  }
  size_t Total() const {
    TLockGuard lock(FLock);
    return FTotal;
  }
  // True when the queue has held LargeDocumentBytes or more since the last time this was
  // true: its memory is worth giving back once it is empty.
  bool GiveBackDue() {
    TLockGuard lock(FLock);
    if (FHeldSinceGiveBack < LargeDocumentBytes) return false;
    FHeldSinceGiveBack = FTotal;
    return true;
  }

 private:
  mutable TMutex FLock;  // guards the fields below
  std::unordered_map<std::string, size_t> FByPeer GUARDED_BY(FLock);
  size_t FTotal GUARDED_BY(FLock) = 0;
  size_t FHeldSinceGiveBack GUARDED_BY(FLock) = 0;  // the most held since the last give-back
};

// The writer: orders and sensor readings, each in a transaction of its own, in queue
// order, on a connection of its own. A failing element is rolled back, written to the
// thread's error file and dropped. A lock another program holds is waited for as long as
// it lasts, until the store stops: what the writer could not write then is counted, not
// raised. At shutdown what is still queued is written first.
//
// Before and after each write the writer checks that the store's path still names the file
// it opened. When it does not (the file was deleted or replaced while open), what it wrote
// went to a file nobody will read: it logs it, has the store opened again at the path
// (ReopenLostStore) and writes the element again, so nothing answered as queued is lost.
// Until the store is open again the element stays in hand (readings then wait for their
// commit, as while a lock is held); a stop keeps it for the next start.
class TCoreDataController::TWriterThread {
 public:
  TWriterThread(TCoreDataController& Owner, IPtr<ICoreAdapter> Adapter)
      : FOwner(Owner),
        FAdapter(std::move(Adapter)),
        FLogger(Owner.FLogger),
        FNextSequenceID(Owner.FNextSequenceID),
        FLockWaits(*Owner.FLockWaits),
        FProgress(*Owner.FProgress),
        FFileName(Owner.FDatabaseFileName) {
    OpenStore();
  }

  void PushElement(std::unique_ptr<TObject> Element) { FQueue.PushElement(std::move(Element)); }
  int QueueSize() const { return FQueue.QueueSize(); }
  // Ends the thread (writing what is queued, within its exit bound); returns the elements
  // it could not write because the store stopped while they waited for a lock, in queue
  // order, but for readings whose callers were answered already.
  std::vector<std::unique_ptr<TObject>> Stop() {
    FQueue.Shutdown();
    return std::move(FLeftOver);
  }

  // Under the store's FCS, from ReopenLostStore on the writer thread.
  void CloseStore() { FModule.reset(); }
  void OpenStore() {
    FModule = std::make_unique<TDMCoreData>(FFileName, *FAdapter,
                                            FLockWaits.BusyWait(0, [this](uint32_t Ms) { LockWaited(Ms); }));
    FIdentity = FileIdentityOf(FFileName);
  }
  ICoreAdapter& Adapter() { return *FAdapter; }

  // The queue thread's, each time it has written what was queued: a backlog's memory goes
  // back to the system.
  void QueueEmptied() {
    if (FOwner.FQueuedBytes->GiveBackDue()) ReturnFreeMemory();
  }

  // The queue thread's handler. A failure is raised on to the queue thread, which writes
  // it to its error file and drops the element.
  std::string ClassName() const { return "TCoreDataController.TWriterThread"; }
  void ProcessElement(std::unique_ptr<TObject>& Element) {
    auto* order = dynamic_cast<TOrder*>(Element.get());
    auto* info = dynamic_cast<TSensorInfo*>(Element.get());
    if (!order && !info) return;
    FProgress.Begin();
    struct TEnd {
      TWriterThread& Writer;
      ~TEnd() { Writer.WriteEnded(); }
    } end{*this};
    try {
      for (;;) {
        if (!EnsureStoreNamed()) {  // a stop came first: kept for the next start
          if (info) info->Report("the store file was deleted and no new store could be opened");
          if (!info || !info->HasTicket()) FLeftOver.push_back(std::move(Element));
          return;
        }
        if (order) {
          FLogger->LogDebug(CoreDataLogPrefix, "Start order insert for order " + order->OrderNumber());
          WriteOrder(*order);
          FLogger->LogInfo(CoreDataLogPrefix, "Finished order insert for order " + order->OrderNumber());
        } else {
          WriteSensorInfo(*info);
        }
        if (StoreNamed()) break;
        // Committed to a file that lost its name meanwhile: written again into the new one.
        if (info) info->Unclaim();
      }
    } catch (const std::exception& e) {
      if (info) info->Report(e.what());
      if (FLockWaits.GivenUp()) {  // the stop ended its wait: kept for the next start
        if (!info || !info->HasTicket()) FLeftOver.push_back(std::move(Element));
        return;
      }
      FProgress.SetFailing(true);
      throw;
    }
    if (FProgress.Failing() && RoomToRecover()) FProgress.SetFailing(false);
    if (info) info->Report({});
  }

 private:
  // Whether the store's path names the file this writer's connection has open.
  bool StoreNamed() const { return FModule && FIdentity && FileIdentityOf(FFileName) == FIdentity; }

  // True when the store's path names the open file, at once or once the store was opened
  // again; false when a stop came first.
  bool EnsureStoreNamed() {
    if (StoreNamed()) return true;
    FLogger->LogError(CoreDataLogPrefix, "The store file " + FFileName +
                                             " was deleted or replaced while open: a new store is opened there, "
                                             "and what was written since goes into it.");
    std::string lastFailure;
    for (;;) {
      std::string failure;
      if (FOwner.ReopenLostStore(*this, failure)) break;
      if (!failure.empty() && failure != lastFailure)
        FLogger->LogError(CoreDataLogPrefix, "Error starting CoreData controller. Reason : " + failure);
      if (!failure.empty()) lastFailure = failure;
      if (!FLockWaits.Wait(CoreDataReopenPauseMs)) return false;
    }
    FLogger->LogInfo(CoreDataLogPrefix, "A new store is open at " + FFileName + ": readings are recorded again.");
    return true;
  }

  // Whether the store's disk has room enough to end the failing state (unknown counts as
  // room).
  bool RoomToRecover() const {
    const std::optional<TDiskSpace> space = DiskSpaceOf(ExtractFilePath(FFileName));
    return !space || space->Free >= MinFreeBytesOf(*space) + CoreDataRecoveryFreeBytes;
  }

  // On the writer thread, from the busy wait: says once when a lock has held it up long.
  void LockWaited(uint32_t Ms) {
    FLockWaitMs = Ms;
    if (FLockReported || Ms < CoreDataLockReportMs) return;
    FLockReported = true;
    FLogger->LogError(CoreDataLogPrefix, "Writes wait for a lock another connection holds on the store (" +
                                             std::to_string(Ms) + " ms so far); they go on once it is released.");
  }

  void WriteEnded() {
    FProgress.End();
    if (!FLockReported) return;
    FLockReported = false;
    FLogger->LogInfo(CoreDataLogPrefix, "Writes go on: the lock on the store was held for " +
                                            std::to_string(FLockWaitMs) + " ms.");
  }

  void WriteOrder(const TOrder& Order) {
    TDMCoreData& m = *FModule;
    TSQLiteTransaction transaction(m.ZCoreData);
    std::string guid = m.LookupOrderGUID(Order.OrderNumber(), Order.OrderStartTime());
    if (guid.empty()) guid = NewGUIDString();
    m.ZSQLInsertOrder.ParamByName("OrderGUID").SetString(guid);
    FAdapter->SetParams(m.ZSQLInsertOrder, &Order);
    m.ZSQLInsertOrder.Execute();
    m.ZSQLDeleteOrderLines.ParamByName("OrderGUID").SetString(guid);
    m.ZSQLDeleteOrderLines.Execute();
    const auto& lines = Order.Items();
    for (size_t index = 0; index < lines.size(); ++index) {
      if (!lines[index]) continue;
      m.ZSQLInsertOrderLine.ParamByName("OrderGUID").SetString(guid);
      FAdapter->SetParams(m.ZSQLInsertOrderLine, lines[index].get());
      m.ZSQLInsertOrderLine.ParamByName("Position").SetInteger(static_cast<int64_t>(index));
      m.ZSQLInsertOrderLine.Execute();
    }
    transaction.Commit();
  }

  void WriteSensorInfo(TSensorInfo& Info) {
    TDMCoreData& m = *FModule;
    const TSensorConfig& config = Info.SensorConfig();
    TSQLiteTransaction transaction(m.ZCoreData);  // waits for the lock
    if (!Info.Claim()) return;  // its caller was answered already: not written
    const int64_t id = ++FNextSequenceID;
    TSQLProcessor& sensor = m.ZSQLInsertSensorData;
    sensor.ParamByName("ID").SetInteger(id);
    sensor.ParamByName("SensorKey").SetString(config.SensorKey());
    sensor.ParamByName("SensorName").SetString(config.SensorName());
    sensor.ParamByName("Timestamp").SetDateTime(Info.Timestamp());
    sensor.Execute();
    TSQLProcessor& channel = m.ZSQLInsertChannelData;
    // Looked up by an index made once: a sensor of many channels costs its size, not its square.
    const auto channels = config.ChannelIndex();
    for (const auto& reading : Info.SensorData().Channels()) {
      if (!reading) continue;
      const auto found = channels.find(reading->ChannelID());
      const TChannelConfig* channelConfig = found == channels.end() ? nullptr : found->second;
      channel.ParamByName("ID").SetInteger(id);
      channel.ParamByName("Channel").SetInteger(reading->ChannelID());
      channel.ParamByName("RawValue").SetInteger(reading->ChannelData());
      channel.ParamByName("Value").SetFloat(channelConfig ? channelConfig->ScaledValue(reading->ChannelData()) : 0.0);
      channel.Execute();
    }
    transaction.Commit();
  }

  static TQueueOptions<std::unique_ptr<TObject>> QueueOptions() {
    TQueueOptions<std::unique_ptr<TObject>> options;
    options.MaxElements = CoreDataWriterQueueLimit;  // Queue refuses beyond it: nothing is dropped
    options.MaxBytes = SIZE_MAX;
    options.ExitProcessMs = CoreDataWriterExitMs;
    options.ThreadName = "core-data";
    return options;
  }

  TCoreDataController& FOwner;
  IPtr<ICoreAdapter> FAdapter;
  IPtr<ILogger> FLogger;
  std::atomic<int64_t>& FNextSequenceID;
  TLockWaits& FLockWaits;
  TWriterProgress& FProgress;
  const std::string FFileName;
  // The writer thread's own (and ReopenLostStore's, on the writer thread).
  std::unique_ptr<TDMCoreData> FModule;  // its connection calls LockWaited; none while a lost store is not open again
  std::optional<TFileIdentity> FIdentity;  // of the file FModule opened
  // The writer thread's own.
  uint32_t FLockWaitMs = 0;
  bool FLockReported = false;
  std::vector<std::unique_ptr<TObject>> FLeftOver;  // taken by Stop once the thread has ended
  TMessageThread<std::unique_ptr<TObject>> FQueue{*this, TExitMode::ProcessQueued, TWakeMode::OnPush,
                                                   QueueOptions()};  // last
};

// ---- the process's store

namespace {
TSingleton<ICoreDataController> gDefault(TSingletonOrder::Component, [] {
  const std::string path = CombinePath(GetSharedFolder(), "Data");
  ForceDirectories(path);
  return IPtr<ICoreDataController>(new TCoreDataController(path));
});
}  // namespace

IPtr<ICoreDataController> TCoreDataController::DefaultController() { return gDefault.Get(); }

void TCoreDataController::FreeDefaultController() { gDefault.Free(); }

// ---- TCoreDataController

TCoreDataController::TCoreDataController(const std::string& CoreDataPath, IClock& Clock)
    : FDatabaseFileName(CombinePath(CoreDataPath, CoreDataFileName)),
      FClock(Clock),
      FLogger(CurrentLoggerManager()),
      FLockWaits(std::make_unique<TLockWaits>()),
      FProgress(std::make_unique<TWriterProgress>()),
      FQueuedBytes(std::make_unique<TQueuedBytes>()) {}

TCoreDataController::~TCoreDataController() {
  SetActive(false);
  TLockGuard lock(FCS);
  if (FLeftOver.empty()) return;
  FLogger->LogError(CoreDataLogPrefix, std::to_string(FLeftOver.size()) +
                                           " reading(s) or order(s) not written: the program ended while another "
                                           "connection held a lock on the store.");
  FLeftOver.clear();
}

bool TCoreDataController::GetActive() { return FActive.load(); }

void TCoreDataController::SetActive(bool Value) {
  // Ends the lock waits in progress (a retry's opening, a synchronous operation, the
  // writer's) after a short grace, before FCS is taken: a stop never waits long for
  // another program's lock, but a lock just released is still taken.
  if (!Value) FLockWaits->Stop();
  std::unique_ptr<TTimerThread> retry;  // joined once FCS is released: its event takes FCS
  {
    TLockGuard lock(FCS);
    if (Value) {
      if (!FActive.load() && TryActivate()) retry = std::move(FOpenRetry);
      return;
    }
    FRetrying = false;
    retry = std::move(FOpenRetry);
    try {
      if (FActive.load()) Deactivate();
    } catch (const std::exception& e) {
      FLogger->LogError(CoreDataLogPrefix, std::string("Error starting CoreData controller. Reason : ") + e.what());
    }
    FLockWaits->Resume();
  }
}

bool TCoreDataController::Retrying() {
  TLockGuard lock(FCS);
  return FRetrying;
}

bool TCoreDataController::TryActivate() {
  try {
    Activate();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    ++FFailedOpenings;
    if (reason != FLastOpenFailure)
      FLogger->LogError(CoreDataLogPrefix, "Error starting CoreData controller. Reason : " + reason);
    FLastOpenFailure = reason;
    if (!FRetrying) {
      FRetrying = true;
      FRetryPauseMs = CoreDataOpenRetryFirstMs;
      FLogger->LogInfo(CoreDataLogPrefix, "Opening the store is tried again in " + std::to_string(FRetryPauseMs) +
                                              " ms, then at intervals growing up to " +
                                              std::to_string(CoreDataOpenRetryMaxMs) + " ms.");
      FOpenRetry = std::make_unique<TTimerThread>(FRetryPauseMs, "core-data-open", FClock);
      FOpenRetry->SetOnTimerEvent([this] { RetryOpen(); });
      FOpenRetry->SetEnabled(true);
    } else {
      FRetryPauseMs = std::min(FRetryPauseMs * 2, CoreDataOpenRetryMaxMs);
      FOpenRetry->SetInterval(FRetryPauseMs);
    }
    return false;
  }
  if (FFailedOpenings > 0)
    FLogger->LogInfo(CoreDataLogPrefix, "CoreData controller started after " + std::to_string(FFailedOpenings) +
                                            " failed attempt(s): readings are recorded again.");
  FRetrying = false;
  FFailedOpenings = 0;
  FLastOpenFailure.clear();
  return true;
}

void TCoreDataController::RetryOpen() {
  TLockGuard lock(FCS);
  if (!FRetrying || FActive.load()) return;
  if (TryActivate()) FOpenRetry->SetEnabled(false);  // on its own thread: does not wait
}

void TCoreDataController::EnsureSchema() {
  TSQLiteConnection connection(FDatabaseFileName, FLockWaits->BusyWait(CoreDataLockWaitMs));
  for (const auto& [marker, script] : {std::pair{"Orders", OrdersDDL}, std::pair{"SensorData", SensorsDDL}}) {
    // Reading needs no lock: another program writing to the file does not keep it shut.
    if (TableExists(connection, marker)) continue;
    TSQLiteTransaction transaction(connection);
    if (!TableExists(connection, marker)) connection.ExecuteScript(script);
    transaction.Commit();
  }
}

void TCoreDataController::Activate() {
  EnsureSchema();
  IPtr<ICoreAdapter> adapter(new TSQLiteCoreAdapter);
  auto module =
      std::make_unique<TDMCoreData>(FDatabaseFileName, *adapter, FLockWaits->BusyWait(CoreDataLockWaitMs));
  FNextSequenceID = module->InitSensorSequence();
  auto writer = std::make_unique<TWriterThread>(*this, adapter);
  if (!FLeftOver.empty()) {
    FLogger->LogInfo(CoreDataLogPrefix, std::to_string(FLeftOver.size()) +
                                            " reading(s) or order(s) left by the last stop are written first.");
    for (auto& element : FLeftOver) writer->PushElement(std::move(element));
    FLeftOver.clear();
  }
  FModule = std::move(module);
  {
    TBasicLockGuard<TSharedMutex> writerLock(FWriterLock);
    FWriterThread = std::move(writer);
  }
  FActive = true;
}

void TCoreDataController::Deactivate() {
  FActive = false;
  std::unique_ptr<TWriterThread> writer;
  {
    TBasicLockGuard<TSharedMutex> writerLock(FWriterLock);
    writer = std::move(FWriterThread);
  }
  if (writer) {
    // Writes what is queued, then stops; its connection closes with it.
    std::vector<std::unique_ptr<TObject>> leftOver = writer->Stop();
    if (!leftOver.empty())
      FLogger->LogError(CoreDataLogPrefix, std::to_string(leftOver.size()) +
                                               " queued reading(s) or order(s) wait for a lock another connection "
                                               "holds on the store: they are written at the next start.");
    for (auto& element : leftOver) FLeftOver.push_back(std::move(element));
  }
  writer.reset();
  FModule.reset();
}

bool TCoreDataController::ReopenLostStore(TWriterThread& Writer, std::string& Failure) {
  // Never waits for FCS: a stop holds it while it waits for the writer.
  if (!FCS.try_lock()) return false;
  bool opened = false;
  try {
    // Every connection to the lost file closes before a file at the path is opened, so its
    // WAL is never taken for the new file's.
    FModule.reset();
    Writer.CloseStore();
    ForceDirectories(ExtractFilePath(FDatabaseFileName));
    EnsureSchema();
    FModule = std::make_unique<TDMCoreData>(FDatabaseFileName, Writer.Adapter(),
                                            FLockWaits->BusyWait(CoreDataLockWaitMs));
    FNextSequenceID = FModule->InitSensorSequence();
    Writer.OpenStore();
    opened = true;
  } catch (const std::exception& e) {
    FModule.reset();
    Writer.CloseStore();
    Failure = e.what();
  }
  FCS.unlock();
  return opened;
}

TDMCoreData& TCoreDataController::Module() {
  if (!FModule) throw EDatabaseError(CoreDataNotConnected);
  return *FModule;
}

void TCoreDataController::CheckActive() const {
  if (!FActive.load()) throw EDatabaseError(CoreDataNotConnected);
}

void TCoreDataController::Queue(std::unique_ptr<TObject>& Element) {
  TReadLock<TSharedMutex> writerLock(FWriterLock);
  if (!FWriterThread) throw EDatabaseError(CoreDataNotConnected);
  if (FWriterThread->QueueSize() >= CoreDataWriterQueueLimit)
    throw EDatabaseError("Core data writer queue is full");
  FWriterThread->PushElement(std::move(Element));
}

void TCoreDataController::GetOrderGUID(const std::string& OrderNumber, TGUID& OrderGUID, TDateTime OrderStartTime) {
  CheckActive();
  TLockGuard lock(FCS);
  const std::string text = Module().LookupOrderGUID(OrderNumber, OrderStartTime);
  OrderGUID = text.empty() ? TGUID{} : ParseGUID(text);
}

void TCoreDataController::UpdateOrder(TObject* Order) { InsertOrder(Order); }

void TCoreDataController::InsertOrder(TObject* Order) {
  CheckActive();
  if (!dynamic_cast<TOrder*>(Order)) return;
  std::unique_ptr<TObject> owned(Order);
  try {
    Queue(owned);
  } catch (...) {
    owned.release();  // refused: the order stays the caller's
    throw;
  }
}

void TCoreDataController::InsertSensorData(TSensorConfig* SensorConfig, TSensorData* SensorData) {
  CheckActive();
  if (!SensorConfig || !SensorData) throw EDatabaseError("No sensor configuration or readings to record");
  auto info = std::make_unique<TSensorInfo>(Now(), *SensorConfig, *SensorData);
  const std::string peer = PeerShare(CurrentLogPeer());
  CheckDiskRoom(peer, CoreDataReadingRowBytes + CoreDataChannelRowBytes * SensorData->Channels().size());
  const size_t bytes = ReadingBytes(*SensorConfig, *SensorData);
  if (std::string why; !FQueuedBytes->Charge(peer, bytes, why)) throw EDatabaseError(CoreDataQueueFull + why);
  info->SetRelease([queued = FQueuedBytes.get(), peer, bytes] { queued->Release(peer, bytes); });
  if (!WriterFailing() && !WriterSlow()) {
    std::unique_ptr<TObject> element = std::move(info);
    Queue(element);
    return;
  }
  // The writer failed or is held up: this reading is answered once its own commit tells.
  // It is not queued behind a write that waits, so nothing piles up for a lock that lasts.
  const uint32_t start = GetTickCount();
  const auto cannotWrite = [](const std::string& Reason) { return EDatabaseError(CoreDataCannotWrite + Reason); };
  if (!FProgress->WaitWhileSlow(CoreDataConfirmTimeoutMs))
    throw cannotWrite("no write finished within " + std::to_string(CoreDataConfirmTimeoutMs) +
                      " ms (the store is locked by another connection, or its disk is slow)");
  const std::shared_ptr<TWriteTicket> ticket = info->Ticket();
  std::unique_ptr<TObject> element = std::move(info);
  Queue(element);
  const uint32_t spent = std::min(TicksSince(start), CoreDataConfirmTimeoutMs);
  std::optional<std::string> outcome = ticket->Wait(CoreDataConfirmTimeoutMs - spent);
  // Not answered in time: withdrawn, unless the writer holds the lock and writes it now.
  if (!outcome && !ticket->Withdraw()) outcome = ticket->Wait(CoreDataSlowWriteMs);
  if (!outcome)
    throw cannotWrite("the write was not confirmed within " + std::to_string(CoreDataConfirmTimeoutMs) + " ms");
  if (!outcome->empty()) throw cannotWrite(*outcome);
}

void TCoreDataController::CheckDiskRoom(const std::string& Peer, uint64_t Bytes) {
  const std::string folder = ExtractFilePath(FDatabaseFileName);
  const TDiskAdmission admission = ProcessDiskShares().AdmitIn(folder, Peer, Bytes);
  if (admission.Written()) return;
  const TLogPeerScope own("");  // the server's own lines: a flooding peer's share cannot drop them
  if (admission.Verdict == TDiskVerdict::PeerRefused) {
    const std::string refusal = DiskShareRefusal("Sensor readings", Peer, folder, admission);
    if (admission.Tell) FLogger->LogError(CoreDataLogPrefix, refusal);
    throw EDiskShareRefused(refusal);
  }
  const std::string below = "Sensor readings are not stored: " + std::to_string(admission.Free) + " bytes free in " +
                            folder + ", below the floor of " + std::to_string(admission.Floor) +
                            " bytes (MinFreeBytes)";
  std::string report;
  {
    TLockGuard lock(FFloorLock);
    ++FBelowFloor;
    const uint32_t now = FClock.Ticks();
    if (!FFloorReported || now - FLastFloorReport >= CoreDataFloorReportMs) {
      report = below + "; " + std::to_string(FBelowFloor) + " reading(s) refused since the last such line";
      FFloorReported = true;
      FLastFloorReport = now;
      FBelowFloor = 0;
    }
  }
  if (!report.empty()) {
    FLogger->LogError(CoreDataLogPrefix, report);
    TellStandardError(report);
  }
  throw EDatabaseError(below);
}

void TCoreDataController::SetSensorStatus(const std::string& SensorKey, bool Status) {
  CheckActive();
  TLockGuard lock(FCS);
  TDMCoreData& m = Module();
  const TDateTime now = Now();
  TSQLiteTransaction transaction(m.ZCoreData);
  m.ZSQLInsertSensorStatus.ParamByName("SensorKey").SetString(SensorKey);
  m.ZSQLInsertSensorStatus.ParamByName("LastChange").SetDateTime(now);
  m.ZSQLInsertSensorStatus.ParamByName("Status").SetInteger(Status ? 1 : 0);
  m.ZSQLInsertSensorStatus.Execute();
  m.ZSQLInsertSensorHistory.ParamByName("SensorKey").SetString(SensorKey);
  m.ZSQLInsertSensorHistory.ParamByName("Status").SetInteger(Status ? 1 : 0);
  m.ZSQLInsertSensorHistory.ParamByName("CreationDate").SetDateTime(now);
  m.ZSQLInsertSensorHistory.Execute();
  transaction.Commit();
}

std::unique_ptr<pugi::xml_document> TCoreDataController::GetMetadata(int MetadataType, const std::string& Name) {
  CheckActive();
  TLockGuard lock(FCS);
  TSQLiteConnection& connection = Module().ZCoreData;
  TSQLiteStatement query = connection.Prepare(MetadataSQL(MetadataType, TableExists(connection, "sqlite_sequence")));
  if (query.ParameterCount() > 0) query.BindText(1, Name);
  return WriteDataPacket(query);
}

void TCoreDataController::ExecuteScript(const std::string& SQL) {
  CheckActive();
  TLockGuard lock(FCS);
  TSQLiteConnection& connection = Module().ZCoreData;
  TSQLiteTransaction transaction(connection);
  connection.ExecuteScript(SQL);
  transaction.Commit();
}

std::unique_ptr<pugi::xml_document> TCoreDataController::ExecuteQuery(const std::string& SQL) {
  CheckActive();
  TLockGuard lock(FCS);
  TSQLiteConnection& connection = Module().ZCoreData;
  TSQLiteStatement query = connection.Prepare(SQL);
  if (query.ReadOnly()) return WriteDataPacket(query);
  TSQLiteTransaction transaction(connection);
  auto packet = WriteDataPacket(query);
  transaction.Commit();
  return packet;
}

bool TCoreDataController::WaitForWrites(std::chrono::milliseconds Timeout) {
  auto barrier = std::make_unique<TWriteBarrier>();
  std::future<void> done = barrier->Done();
  std::unique_ptr<TObject> element = std::move(barrier);
  try {
    Queue(element);
  } catch (const EDatabaseError&) {
    return false;
  }
  return done.wait_for(Timeout) == std::future_status::ready;
}

bool TCoreDataController::WriterFailing() { return FProgress->Failing(); }

bool TCoreDataController::WriterSlow() const { return FProgress->Slow(); }

size_t TCoreDataController::WriterQueueBytes() const { return FQueuedBytes->Total(); }

int TCoreDataController::WriterQueueSize() {
  TReadLock<TSharedMutex> writerLock(FWriterLock);
  return FWriterThread ? FWriterThread->QueueSize() : 0;
}

}  // namespace korva
