// TNP6Controller: the server component behind the POS order listener.
//
// For every document a POS delivers it keeps a copy under Data/NP6/yymmdd/, imports the
// order with the importer of the configured POS type, stores an order entry as the
// current entry of the order's workstation and announces the change on the message bus
// (16 with the document text, then 8 with {"workstationid":"N"}). Plug-ins read the
// current entries under the controller's read lock, hand in documents of their own
// (AddOrderEntry), and receive the POS's "ScanStatus" answers as "CODPlugin.ScanResponse".
// BackupNP6Logs zips the copies of the days of the history, keeping every archive.
//
// A workstation's current entry is the one whose document arrived last, whatever thread
// finishes first: every document carries its arrival number (taken by the listener when
// its last byte is in, or by TakeArrival for a plug-in's document), the table keeps the
// number with the entry, and a document that arrived before the stored entry's is
// copied and logged but never replaces it.
//
// The table holds at most MaxWorkstations workstations (read at each start). Each entry
// records the peer that made it (the address of the POS, or of the plug-in's client:
// the thread's TLogPeerScope). When the table is full, an order of a new workstation
// takes the place of the entry updated longest ago of the peer that holds the most,
// and only if that peer holds more than the newcomer's would (TPeerShares,
// PeerShares.h); otherwise the order is refused with an error line. The line of the
// entry that gave its place counts against the log share of the peer that lost it. So
// does a new kept order in persistent mode, whose refused event is an import failure. An order holds at most MaxOrderLines lines, and a
// document of many lines brings enough bytes for them (LinesRoom, Order.h): imports
// run under a TLineBudget (Order.h), so a document of countless empty lines stops at
// the bound, and a refused one is an import failure. A kept order takes each event on a
// copy, so an event it refuses leaves it as it was.
//
// The copies are written by a copy writer of the controller's own (FCopyWriter): the road
// takes the stamp and the name and queues the text, so an order is never held up by the
// disk. The queue is bounded (MaxQueuedCopies, MaxQueuedCopyBytes); when it is full the
// road writes the copy itself rather than lose it. Stop waits for the queued copies
// (CopyWriterStopWaitMs at most); the destructor writes what is left within the queue
// thread's exit bound.
//
// A document its POS was told is taken and that is not imported (refused, or memory ran
// out for it anywhere on the road) is an error line that names its copy, or says that
// none could be kept: the copy writer and the road each tell the document's TCopyFate
// how their part ended, and the second writes the line (LogNotImported). A document the
// listener lost before its hand-over is told through OnDocumentLost.
//
// Ownership: one controller per server, reached through DefaultController (reference
// counted; the module keeps one reference until the module clean-up,
// ReleaseModuleSingletons, or FreeDefaultController). It owns the listener.
//
// Threads: documents arrive on the listener's hand-over threads, concurrently;
// AddOrderEntry runs on a plug-in's thread; readers call GetOrderEntry and
// GetLastOrderEntry from their own threads; SetActive and the setters run on the main
// thread; BackupNP6Logs on the scheduler's thread.
//
// Locks:
// - FMessageSync (writer-preferring) guards FOrderEntries. Readers hold it from
//   GetOrderEntry/GetLastOrderEntry until ReleaseOrderEntries, on the same thread, and
//   must not call an operation of this controller that writes meanwhile. Storing an entry
//   and publishing its notifications happen under the write lock, so a reader never sees
//   a table change before its announcement; bus handlers only queue (they must not call
//   back into the controller).
// - FSync guards the separators (FDecimalSeparator, FThousandSeparator) and their hand-over
//   to an importer.
// - FStateLock guards FLastOrderTicks, FMicrosTableMap and the service providers.
// - FCopyLock guards the count and size of the queued copies; nothing else is taken
//   under it but the copy writer's queue lock.
// - FPersistentLock guards FPersistentOrders and the events applied to them, and is held
//   from applying an event to storing its entry, so the stored entries of a kept order
//   follow the order in which its events were applied; it may be held while FStateLock,
//   FSync or FMessageSync is taken, never the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "common/Interface.h"
#include "common/PluginMessages.h"
#include "common/MessageThread.h"
#include "common/ReadWriteSync.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"
#include "common/platform/PeerShares.h"
#include "common/interfaces/IImporter.h"
#include "common/DiskFloor.h"
#include "common/platform/FileSystem.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/ISettings.h"
#include "common/interfaces/ILogger.h"
#include "intake/Order.h"

namespace korva {

class TOrderEntry;
class TXMLTCPListener;

constexpr uint16_t NP6DefaultPort = 2400;
// Handler threads the POS listener keeps for hand-overs: a document is handed over on the
// I/O thread that read it while the other one is free, so the pool takes only what a
// burst leaves over (more threads start while all are busy, up to the listener's
// PosHandOverThreadsMost, and end once idle).
constexpr size_t NP6ListenerPoolSize = 4;
constexpr uint32_t NP6DefaultSessionTimeout = 10000;  // ms
// An order without lines this soon after the workstation's last accepted order is dropped.
constexpr uint32_t EmptyOrderDropWindowMs = 300;
// Workstations with a current entry (setting MaxWorkstations): an order of a new
// workstation beyond it takes the place of the entry updated longest ago, logged. Far
// above what a restaurant runs; it keeps a peer that names ever new workstations from
// growing the table without end, and never from the tills that send orders.
constexpr size_t DefaultMaxWorkstations = 1024;

// The copy writer's queue: copies waiting to be written, and their bytes.
constexpr size_t MaxQueuedCopies = 256;
constexpr size_t MaxQueuedCopyBytes = 64 * 1024 * 1024;
// How long Stop waits for the queued copies to be written.
constexpr uint32_t CopyWriterStopWaitMs = 3000;
// Below the free-space floor (DiskFloor.h) of the disk of Data/NP6 no copy is written, so
// that a flood of documents leaves the store and the logs their room; said in the error
// log and on standard error at most once every CopyFloorReportMs, and so is the copies'
// return.
constexpr uint32_t CopyFloorReportMs = 60000;
// The copies one archive of a day holds at most: a day of more is archived in parts
// (yymmdd.zip, yymmdd_2.zip, ...), each written in one pass, so the backup's memory is
// bounded whatever the size of the day.
constexpr size_t MaxArchiveEntries = 20000;
// The last line of a backup run that a stop ended before its last day, followed by
// " The process took N seconds" as the line of a run that finished.
constexpr char NP6BackupStoppedText[] = "NP6 logs backup stopped before the end: the program is ending.";

// What the controller needs from the server around it. Each provider may be empty.
struct TNP6ControllerServices {
  // The server's settings controller (locale settings, Micros table).
  std::function<IPtr<ISettingsController>()> Settings;
  // The settings to read the locale from: the platform variant when present.
  std::function<IPtr<ISettingsController>()> LocaleSettings;
  // The host's message registry (through the plug-in manager).
  std::function<IPtr<IMessageRegistry>()> MessageRegistry;
  // The importer of a format; NewImporter when empty.
  std::function<IPtr<IImporter>(TListenerType)> Importers;
  // Runs on the copy writer before each copy it writes (tests hold the writer here).
  std::function<void()> BeforeCopyWrite;
  // The room on the disk of a folder; DiskSpaceOf when empty (tests give readings).
  std::function<std::optional<TDiskSpace>(const std::string& Folder)> DiskSpace;
  // The peers' shares of the disk; the process's (ProcessDiskShares) when null. Must
  // outlive the controller's writes.
  TDiskShares* DiskShares = nullptr;
};

class TNP6Controller final
    : public TInterfacedObject<Answers<INP6Controller, INP6ControllerV1, INP6ControllerV0>,
                               INP6Controller> {
 public:
  // DataRoot: the folder whose Data/NP6 keeps the document copies. Clock: what the
  // empty-order window, the listener's stalled-session pass and the documents' stamps
  // (the copies' names, the entries' times) read.
  explicit TNP6Controller(const std::string& DataRoot, IClock& Clock = SystemClock());
  ~TNP6Controller() override;

  // The server's controller, made on first use under the shared data folder.
  static IPtr<INP6Controller> DefaultController();
  // The same object; it lives while the module keeps its reference.
  static TNP6Controller* DefaultInstance();
  // Drops the module's reference.
  static void FreeDefaultController();

  // Sets the providers and reloads the locale settings.
  void SetServices(TNP6ControllerServices Services);

  // IController, INetController. Active: the listener listens. A port another program
  // holds does not fail SetActive(true): the listener waits for it (PortProblem says why)
  // and takes it once free; SetActive(false) also ends that wait.
  bool GetActive() override;
  void SetActive(bool Value) override;
  // Why the started listener waits for its port; empty when it listens or is stopped.
  std::string PortProblem() const;
  uint16_t GetPort() override;
  void SetPort(uint16_t Value) override;
  // INP6ControllerV0
  void GetOrderEntry(const std::string& WorkStation, IPtr<IOrderEntry>& Entry) override
      ACQUIRE_SHARED(FMessageSync);
  void ReleaseOrderEntries() override RELEASE_SHARED(FMessageSync);
  TListenerType GetListenerType() override;
  void SetListenerType(TListenerType Value) override;
  // INP6ControllerV1
  void BackupNP6Logs(int HistoryLength) override { BackupNP6Logs(HistoryLength, {}); }
  // Archives the day folders of the days 1 to HistoryLength before today (by the
  // controller's clock) into Backup/<yymmdd>.zip (and further parts of MaxArchiveEntries
  // copies each) and removes each folder; a copy is deleted only once an archive holds its
  // bytes, and an archived copy is never replaced. Today's folder and those older than
  // HistoryLength days stay as they are, and no archive is ever deleted: HistoryLength 0
  // or below archives nothing (MaxLogHistoryDays at most are looked at).
  // Stop ends the run soon after it is requested: between days, between files and while
  // an archive is written. Every copy is then in a whole archive or still in its folder;
  // the next run goes on with the folder. The run's last line says whether it finished
  // or was stopped (NP6BackupStoppedText).
  void BackupNP6Logs(int HistoryLength, const std::stop_token& Stop);
  int GetSessionTimeout() override;
  void SetSessionTimeout(int Value) override;
  // INP6Controller
  void AddOrderEntry(const std::string& Document) override;
  void GetLastOrderEntry(const std::vector<std::string>& WorkStations, IPtr<IOrderEntry>& Entry) override
      ACQUIRE_SHARED(FMessageSync);
  void AddOrderEntryOfType(const std::string& Document, TListenerType ListenerType, uint64_t Arrival) override;
  uint64_t TakeArrival() override;

  // The listener's hand-over: Text is the decoded document as received, Received its
  // bytes when its declaration names an encoding other than UTF-8 (empty otherwise),
  // Arrival its number in the arrival order.
  void OnNewXML(const pugi::xml_document& Document, const std::string& Text, std::string_view Received,
                const std::string& RemoteIP, uint64_t Arrival);
  // The listener's word that a document of RemoteIP was lost before its hand-over (it did
  // not decode or parse, or memory ran out for it): the error line says so, no copy kept.
  void OnDocumentLost(const std::string& RemoteIP, const std::string& Reason);

  const std::string& DataFolder() const { return FDataFolder; }
  // The port the listener listens on while active.
  uint16_t ListeningPort() const;
  // The separators handed to importers.
  char DecimalSeparator();
  char ThousandSeparator();

 private:
  void Start();
  void Stop();
  void LoadLocaleSettings();
  void LoadMicrosTable();
  // A positive size setting of the listener's section (MaxConnections,
  // MaxConnectionsPerAddress, MaxBytesInFlightPerAddress, MaxWorkstations,
  // MaxOrderLines), or Default.
  size_t ReadListenerBound(const char* Name, size_t Default);
  // Copy: what the document's copy keeps (OnNewXML).
  void ProcessOrderDocument(const pugi::xml_document& Document, const std::string& Text, std::string_view Copy,
                            const std::string& RemoteIP, uint64_t Arrival);
  // The import of an order document ProcessOrderDocument copied (its copy's stamp
  // Received), then its entry: dropped, refused or stored and announced.
  void ImportCopiedOrder(const pugi::xml_document& Document, const std::string& Text, TListenerType Type,
                         TDateTime Received, const std::string& RemoteIP, uint64_t Arrival);
  void ProcessScanStatus(const pugi::xml_document& Document, const std::string& Text, std::string_view Copy,
                         uint64_t Arrival);
  std::string GetMicrosWorkstation(const std::string& RemoteIP);
  // Writes the copy of a received document: Copy, the document as received (its bytes when
  // its declaration names an encoding other than UTF-8, else its text), so a copy is never
  // larger than the document. Returns its time stamp (also when the copy failed), which
  // the document's entry shares, so a document costs one stamp. Arrival: the document's
  // number (0 for none); a peer's documents take their stamps in the order of their numbers.
  // Fate, when given, hears what became of the copy (CopyEnded).
  struct TCopyFate;
  TDateTime BackupDocument(std::string_view Copy, const std::string& Prefix, uint64_t Arrival,
                           std::shared_ptr<TCopyFate> Fate = nullptr);
  struct TDocumentCopy {
    std::string Folder;  // the day's folder, made when missing
    std::string Name;    // without the extension: a name taken gets a suffix first
    std::string Text;    // only in the queue; the road writes from its own text
    std::string Peer;    // whose document it is: the writer's lines count against it
    std::shared_ptr<TCopyFate> Fate;  // an order document's: told when the copy has ended
  };
  // What became of an order document's copy and of its import. The copy writer (or the
  // road) tells the copy's end, the road an import that failed, in either order; the
  // second of the two writes the error line of a document that was not imported
  // (LogNotImported), which names its copy or says that none could be kept.
  struct TCopyFate {
    explicit TCopyFate(std::string APeer) : Peer(std::move(APeer)) {}
    const std::string Peer;  // the POS's address
    TMutex Lock;             // guards the fields below
    bool Ended GUARDED_BY(Lock) = false;
    std::string File GUARDED_BY(Lock);  // the copy written, once Ended; empty when none was kept
    std::optional<std::string> Failure GUARDED_BY(Lock);  // why the import failed
  };
  // The copy of Fate's document ended as File (empty: none was kept).
  void CopyEnded(TCopyFate& Fate, std::string File) noexcept;
  // The import of Fate's document failed for Reason.
  void ImportFailed(TCopyFate& Fate, std::string Reason) noexcept;
  // The error line of a document its POS was told is taken that was not imported: it
  // names File, its copy, or says that no copy could be kept (File empty). Never throws.
  void LogNotImported(const std::string& File, const std::string& RemoteIP, const std::string& Reason) noexcept;
  // The copy of a document of Prefix stamped Stamp, without its text.
  TDocumentCopy CopyOf(const std::string& Prefix, TDateTime Stamp) const;
  // Queues a copy of Text for the copy writer; false when the queue is full or there is
  // no memory for the copy (the road writes it then).
  bool QueueCopy(TDocumentCopy& Copy, std::string_view Text);
  // Writes Text as Copy and logs how it went (on the road or on the copy writer); below
  // the free-space floor writes nothing. Returns the file written, empty when none was.
  std::string WriteDocumentCopy(const TDocumentCopy& Copy, std::string_view Text);
  // False when the disk of the copies has less free than its floor (MinFreeBytesOf; a reading
  // that fails counts as room); says so, and that copies are written again, within
  // CopyFloorReportMs. False too when the copy's Peer writes too much as the floor nears
  // (TDiskShares: its Bytes count against it); said once a minute per peer.
  bool RoomForCopy(const std::string& Peer, uint64_t Bytes) EXCLUDES(FFloorLock, FStateLock);
  // The copy writer's handler.
  void WriteQueuedCopy(TDocumentCopy& Copy);
  // The file name of part Part (1, 2, ...) of the archive of Day: "yymmdd.zip",
  // "yymmdd_2.zip", ...
  static std::string DayArchivePart(const std::string& Day, int Part);
  // Moves the copies of Day into the archive parts of BackupFolder, MaxArchiveEntries at
  // most each, one zip pass per part, deleting the copies a part holds once it is written
  // (RemoveCopiesArchivedIn, first for the last part an earlier run left).
  // Throws with the reason (a stop included); what is archived by then stays archived.
  void ArchiveDay(const std::string& Day, const std::string& BackupFolder, const std::stop_token& Stop);
  // Deletes the copies of Day's folder that Archive holds byte for byte under their own
  // names: those a run stopped while deleting them left in the folder.
  void RemoveCopiesArchivedIn(const std::string& Day, const std::string& Archive, const std::stop_token& Stop);
  // Adds at most Room copies of Day to Archive (never replacing an entry: a later copy of
  // the same name takes a free one) and deletes those the archive holds byte for byte;
  // false when there were none. Throws when none of them could be deleted.
  bool ArchivePart(const std::string& Day, const std::string& Archive, size_t Room, const std::stop_token& Stop);
  // Removes an archived day folder with what is left in it that is no copy; throws when a
  // copy or a folder is left in it.
  static void RemoveArchivedDay(const std::string& Folder);
  // Waits until no copy is queued or being written, at most Ms; false when some are left.
  bool WaitForCopies(uint32_t Ms);
  // Imports Text into Order with the importer of Type and the controller's separators;
  // throws "ImportOrder error : ..." on failure, and when the order ends with more than
  // MaxOrderLines lines or the import would make more lines than Text has room for.
  // Parsed, when given, is Text's document as the listener (or AddOrderEntry) parsed it:
  // importers of the common frame take it instead of parsing Text again.
  void ImportInto(TOrder& Order, const std::string& Text, TListenerType Type,
                  const pugi::xml_document* Parsed = nullptr);
  IPtr<IImporter> NewImporterFor(TListenerType Type);
  // Persistent mode: the workstation's kept order takes the event (Order is the event
  // read on its own) and its entry, with a copy of the kept order, is stored. An entry
  // holds every event applied before it, so it counts as arriving with the newest of them.
  void ApplyToKeptOrder(const std::string& WorkStation, std::unique_ptr<TOrder> Order, const std::string& Text,
                        const pugi::xml_document& Parsed, TListenerType Type, TDateTime TimeStamp,
                        uint64_t Arrival);
  bool DropEmptyOrder(const TOrder& Order, const std::string& WorkStation);
  // Logs the accepted order and stores its entry.
  void Accept(const std::string& WorkStation, IPtr<TOrderEntry> Entry, const std::string& Text, uint64_t Arrival);
  // What became of an entry to store: stored, or not (Older, or refused with its text).
  struct TStored {
    bool Older = false;
    std::string Refusal;
  };
  // Stores Entry as the workstation's current one for the peer of this thread's log scope
  // and announces it (16 with Document when given, then 8), unless the stored entry
  // arrived after it (Older): then nothing changes. A new workstation while the table
  // holds MaxWorkstations takes the place of the entry updated longest ago of the peer
  // that holds the most (TPeerShares), which is logged against that peer, or is refused.
  TStored StoreAndAnnounce(const std::string& WorkStation, IPtr<IOrderEntry> Entry, const std::string* Document,
                           uint64_t Arrival);
  // Logs why an order was not stored (OrderText: its number, date and time).
  void LogNotStored(const TStored& Result, const std::string& OrderText, const std::string& WorkStation);
  // The error line of an entry (What: "The current order", "The kept order") that gives
  // its place in a full table to a new workstation.
  std::string EvictionText(const std::string& What, const std::string& OrderText, const TPeerShares::TPlace& Place,
                           const std::string& Newcomer) const;
  // The error of a new workstation's order (What: "current order", "kept order") that a
  // full table refuses.
  std::string RefusalText(const std::string& What, const std::string& WorkStation,
                          const TPeerShares::TPlace& Place) const;
  // Logs and throws when this thread holds the write lock (a bus handler of our own
  // announcement reading the entries), instead of deadlocking.
  void RefuseReadWhileWriting(const char* Operation);
  std::string OrderText(const TOrder& Order) const;

  uint16_t FDefaultPort = NP6DefaultPort;
  // A workstation's current entry and the arrival number of its document.
  struct TCurrentEntry {
    IPtr<IOrderEntry> Entry;
    uint64_t Arrival = 0;
  };
  TReadWriteSync FMessageSync;  // guards FOrderEntries; orders the announcements
  std::unordered_map<std::string, TCurrentEntry> FOrderEntries GUARDED_BY(FMessageSync);
  TPeerShares FOrderShares GUARDED_BY(FMessageSync);  // who made each of FOrderEntries
  IPtr<ILogger> FLogger;
  IClock& FClock;
  std::unique_ptr<TXMLTCPListener> FNP6Listener;
  std::string FDataFolder;
  TMutex FSync;  // guards the two separators and their hand-over to an importer
  char FDecimalSeparator GUARDED_BY(FSync) = '.';
  char FThousandSeparator GUARDED_BY(FSync) = ',';
  std::atomic<TListenerType> FListenerType{TListenerType::ltNewpos6};
  std::atomic<bool> FIsPersistentOrder{false};
  std::atomic<size_t> FMaxWorkstations{DefaultMaxWorkstations};
  std::atomic<size_t> FMaxOrderLines{DefaultMaxOrderLines};
  TMutex FStateLock;  // guards the three fields below
  std::map<std::string, uint32_t> FLastOrderTicks GUARDED_BY(FStateLock);  // per workstation
  std::vector<std::string> FMicrosTableMap GUARDED_BY(FStateLock);         // peer IP=workstation
  TNP6ControllerServices FServices GUARDED_BY(FStateLock);
  // A workstation's kept order and the newest arrival number of the events applied to it.
  struct TKeptOrder {
    std::unique_ptr<TOrder> Order;
    uint64_t Arrival = 0;
  };
  TMutex FPersistentLock ACQUIRED_BEFORE(FStateLock, FSync, FMessageSync);  // guards the field below
  std::map<std::string, TKeptOrder> FPersistentOrders GUARDED_BY(FPersistentLock);
  TPeerShares FKeptShares GUARDED_BY(FPersistentLock);  // who made each of FPersistentOrders
  TMutex FCopyLock;  // guards the two fields below
  size_t FCopiesQueued GUARDED_BY(FCopyLock) = 0;  // queued or being written
  size_t FCopyBytesQueued GUARDED_BY(FCopyLock) = 0;
  std::condition_variable FCopiesWritten;  // with FCopyLock: FCopiesQueued fell
  TMutex FFloorLock;  // guards the fields below: copies not written for want of free space
  uint64_t FCopiesSkipped GUARDED_BY(FFloorLock) = 0;  // since FSkippedSince, until their return is told
  TDateTime FSkippedSince GUARDED_BY(FFloorLock) = 0;
  bool FFloorReported GUARDED_BY(FFloorLock) = false;  // at FLastFloorReport
  uint32_t FLastFloorReport GUARDED_BY(FFloorLock) = 0;  // ticks
  // Last: joined (writing what is queued, within its exit bound) before anything it uses goes.
  TMessageThread<TDocumentCopy> FCopyWriter;
};

}  // namespace korva
