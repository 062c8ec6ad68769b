#include "intake/NP6Controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/DateTime.h"
#include "common/DiskFloor.h"
#include "common/JsonText.h"
#include "common/LogBudget.h"
#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/MessageThread.h"
#include "common/Singleton.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "common/XmlAttributes.h"
#include "common/platform/Admission.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Clock.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Memory.h"
#include "common/platform/Paths.h"
#include "common/platform/TcpServer.h"
#include "common/platform/Zip.h"
#include "intake/Importers.h"
#include "intake/Order.h"
#include "intake/OrderEntry.h"
#include "intake/OrderImporter.h"
#include "intake/XMLTCPListener.h"

namespace korva {

namespace {

constexpr char kPrefix[] = "OrdersAdapter_";
constexpr char kConfig[] = "OrderAdapter";
constexpr char kSection[] = "NP6Adapter";
constexpr char kCopyExtension[] = ".xml";

// The controller whose write lock this thread holds (it stores an entry and publishes its
// announcements under it). A bus handler on this thread that read the entries would wait
// for that lock forever; the readers refuse instead.
thread_local const TNP6Controller* tWritingController = nullptr;

class TWritingScope {
 public:
  explicit TWritingScope(const TNP6Controller* Controller)
      : FPrevious(std::exchange(tWritingController, Controller)) {}
  ~TWritingScope() { tWritingController = FPrevious; }
  TWritingScope(const TWritingScope&) = delete;
  TWritingScope& operator=(const TWritingScope&) = delete;

 private:
  const TNP6Controller* FPrevious;
};

struct TLocale {
  int Lcid;
  const char* Name;
  char Decimal;
  char Thousand;
};

// The number formats of the locales POS systems run with; unknown ones fall back to the
// LCID setting.
constexpr TLocale kLocales[] = {
    {1033, "en-US", '.', ','}, {2057, "en-GB", '.', ','}, {3081, "en-AU", '.', ','},
    {4105, "en-CA", '.', ','}, {5129, "en-NZ", '.', ','}, {6153, "en-IE", '.', ','},
    {7177, "en-ZA", ',', ' '}, {1031, "de-DE", ',', '.'}, {3079, "de-AT", ',', ' '},
    {2055, "de-CH", '.', '\''}, {1036, "fr-FR", ',', ' '}, {2060, "fr-BE", ',', '.'},
    {3084, "fr-CA", ',', ' '}, {4108, "fr-CH", '.', '\''}, {1043, "nl-NL", ',', '.'},
    {2067, "nl-BE", ',', '.'}, {1040, "it-IT", ',', '.'}, {3082, "es-ES", ',', '.'},
    {2058, "es-MX", '.', ','}, {1046, "pt-BR", ',', '.'}, {2070, "pt-PT", ',', ' '},
    {1053, "sv-SE", ',', ' '}, {1044, "nb-NO", ',', ' '}, {1030, "da-DK", ',', '.'},
    {1035, "fi-FI", ',', ' '}, {1045, "pl-PL", ',', ' '}, {1029, "cs-CZ", ',', ' '},
    {1038, "hu-HU", ',', ' '}, {1049, "ru-RU", ',', ' '}, {1055, "tr-TR", ',', '.'},
    {1032, "el-GR", ',', '.'}, {1048, "ro-RO", ',', '.'}, {1041, "ja-JP", '.', ','},
    {2052, "zh-CN", '.', ','}, {1042, "ko-KR", '.', ','}, {1037, "he-IL", '.', ','},
};

const TLocale* LocaleOf(int lcid) {
  for (const TLocale& locale : kLocales)
    if (locale.Lcid == lcid) return &locale;
  return nullptr;
}

// Takes "de-DE" as well as the system's "de_DE.UTF-8" or "de_DE@euro".
const TLocale* LocaleNamed(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  std::replace(name.begin(), name.end(), '_', '-');
  for (const TLocale& locale : kLocales)
    if (SameText(locale.Name, name)) return &locale;
  return nullptr;
}

std::string WorkstationMessage(const std::string& WorkStation) {
  return nlohmann::ordered_json{{"workstationid", WorkStation}}.dump();
}

TSingleton<TNP6Controller> gDefaultController(TSingletonOrder::Component, [] {
  return IPtr<TNP6Controller>(new TNP6Controller(GetSharedFolder()));
});

}  // namespace

TNP6Controller::TNP6Controller(const std::string& DataRoot, IClock& Clock)
    : FLogger(CurrentLoggerManager()),
      FClock(Clock),
      FNP6Listener(std::make_unique<TXMLTCPListener>(NP6ListenerPoolSize, Clock)),
      FDataFolder(IncludeTrailingPathDelimiter(CombinePath(CombinePath(DataRoot, "Data"), "NP6"))),
      FCopyWriter("TNP6CopyWriter", [this](TDocumentCopy& Copy) { WriteQueuedCopy(Copy); },
                  TExitMode::ProcessQueued, TWakeMode::OnPush, QueueOptionsNamed<TDocumentCopy>("copy-writer")) {
  ForceDirectories(FDataFolder);
  FNP6Listener->SetOnXML([this](TObject*, const pugi::xml_document& Document, const std::string& Text,
                                 std::string_view Received, const std::string& RemoteIP,
                                 uint64_t Arrival) { OnNewXML(Document, Text, Received, RemoteIP, Arrival); });
  FNP6Listener->SetOnDocumentLost(
      [this](const std::string& RemoteIP, const std::string& Reason) { OnDocumentLost(RemoteIP, Reason); });
  FNP6Listener->SetTimeout(NP6DefaultSessionTimeout);
  FNP6Listener->SetPortRetry(true);
  LoadLocaleSettings();
}

TNP6Controller::~TNP6Controller() {
  // Close the listener first: its threads call back into this object.
  FNP6Listener.reset();
}

IPtr<INP6Controller> TNP6Controller::DefaultController() {
  return IPtr<INP6Controller>(gDefaultController.Get().get());
}

TNP6Controller* TNP6Controller::DefaultInstance() { return gDefaultController.Get().get(); }

void TNP6Controller::FreeDefaultController() { gDefaultController.Free(); }

void TNP6Controller::SetServices(TNP6ControllerServices Services) {
  {
    TLockGuard lock(FStateLock);
    FServices = std::move(Services);
  }
  LoadLocaleSettings();
}

bool TNP6Controller::GetActive() { return FNP6Listener->GetListening(); }

std::string TNP6Controller::PortProblem() const {
  return FNP6Listener->GetActive() && !FNP6Listener->GetListening() ? FNP6Listener->PortProblem() : std::string();
}

void TNP6Controller::SetActive(bool Value) {
  // A listener waiting for its port counts as started.
  if (Value == FNP6Listener->GetActive()) return;
  if (Value)
    Start();
  else
    Stop();
}

uint16_t TNP6Controller::GetPort() { return FDefaultPort; }

void TNP6Controller::SetPort(uint16_t Value) { FDefaultPort = Value; }

uint16_t TNP6Controller::ListeningPort() const { return FNP6Listener->GetPort(); }

void TNP6Controller::Start() {
  if (FNP6Listener->GetActive()) return;
  FLogger->LogInfo(kPrefix, "Startting NP6 controller on port " + std::to_string(FDefaultPort));
  FNP6Listener->SetMaxConnections(ReadListenerBound("MaxConnections", DefaultMaxConnections));
  FNP6Listener->SetMaxConnectionsPerAddress(
      ReadListenerBound("MaxConnectionsPerAddress", DefaultMaxConnectionsPerAddress));
  FNP6Listener->SetMaxBytesInFlightPerAddress(
      ReadListenerBound("MaxBytesInFlightPerAddress", DefaultMaxBytesInFlightPerAddress));
  FMaxWorkstations = ReadListenerBound("MaxWorkstations", DefaultMaxWorkstations);
  FMaxOrderLines = ReadListenerBound("MaxOrderLines", DefaultMaxOrderLines);
  FNP6Listener->OpenListener(FDefaultPort, FListenerType);
  FLogger->LogInfo(kPrefix, "NP6 controller started");
}

void TNP6Controller::Stop() {
  FLogger->LogInfo(kPrefix, "Stopping NP6 controller on port " + std::to_string(FDefaultPort));
  FNP6Listener->CloseListener();
  // The documents taken before the close have their copies written, within the stop's bound.
  if (!WaitForCopies(ProgramEndMsLeft(CopyWriterStopWaitMs)))
    FLogger->LogError(kPrefix, "Error saving np6 xml document. Reason : the copy writer did not finish within " +
                                   std::to_string(CopyWriterStopWaitMs) + " ms; the copies left are written after the stop");
  {
    TBasicLockGuard<TReadWriteSync> write(FMessageSync);
    FOrderEntries.clear();
    FOrderShares.Clear();
  }
  {
    TLockGuard lock(FPersistentLock);
    FPersistentOrders.clear();
    FKeptShares.Clear();
  }
  FLogger->LogInfo(kPrefix, "NP6 controller stopped");
}

void TNP6Controller::RefuseReadWhileWriting(const char* Operation) {
  if (tWritingController != this) return;
  const std::string message = std::string(Operation) +
                              " called from inside an announcement of the same controller: it would deadlock";
  FLogger->LogError(kPrefix, message);
  throw Exception(message);
}

void TNP6Controller::GetOrderEntry(const std::string& WorkStation, IPtr<IOrderEntry>& Entry) {
  RefuseReadWhileWriting("GetOrderEntry");
  FMessageSync.BeginRead();
  const auto it = FOrderEntries.find(WorkStation);
  Entry = it == FOrderEntries.end() ? IPtr<IOrderEntry>() : it->second.Entry;
}

void TNP6Controller::ReleaseOrderEntries() { FMessageSync.EndRead(); }

TListenerType TNP6Controller::GetListenerType() { return FNP6Listener->GetListenerType(); }

void TNP6Controller::SetListenerType(TListenerType Value) {
  if (Value == TListenerType::ltMicros && FListenerType != TListenerType::ltMicros) LoadMicrosTable();
  FListenerType = Value;
}

int TNP6Controller::GetSessionTimeout() { return static_cast<int>(FNP6Listener->GetTimeout()); }

void TNP6Controller::SetSessionTimeout(int Value) {
  FNP6Listener->SetTimeout(static_cast<uint32_t>(std::max(Value, 0)));
}

char TNP6Controller::DecimalSeparator() {
  TLockGuard lock(FSync);
  return FDecimalSeparator;
}

char TNP6Controller::ThousandSeparator() {
  TLockGuard lock(FSync);
  return FThousandSeparator;
}

void TNP6Controller::LoadLocaleSettings() {
  IPtr<ISettingsController> settings;
  {
    TLockGuard lock(FStateLock);
    if (FServices.LocaleSettings) settings = FServices.LocaleSettings();
    if (!settings && FServices.Settings) settings = FServices.Settings();
  }
  std::vector<std::string> values;
  if (settings) settings->ReadStrings(kConfig, kSection, "LocaleSettings", values);
  int lcid = ReadIntegerValue(values, "LCID", 1033);
  if (const std::string name = ReadStringValue(values, "LocaleName", ""); !name.empty())
    if (const TLocale* named = LocaleNamed(name)) lcid = named->Lcid;
  const TLocale* locale = LocaleOf(lcid);
  if (!locale) locale = LocaleOf(1033);
  char decimal = locale->Decimal;
  char thousand = locale->Thousand;
  if (const std::string text = ReadStringValue(values, "DecimalSeparator", ""); !text.empty()) decimal = text[0];
  if (const std::string text = ReadStringValue(values, "ThousandsSeparator", ""); !text.empty()) thousand = text[0];
  TLockGuard lock(FSync);
  FDecimalSeparator = decimal;
  FThousandSeparator = thousand;
}

size_t TNP6Controller::ReadListenerBound(const char* Name, size_t Default) {
  IPtr<ISettingsController> settings;
  {
    TLockGuard lock(FStateLock);
    if (FServices.Settings) settings = FServices.Settings();
  }
  const int value = settings ? settings->ReadInteger(kConfig, kSection, Name, static_cast<int>(Default))
                             : static_cast<int>(Default);
  return value > 0 ? static_cast<size_t>(value) : Default;
}

void TNP6Controller::LoadMicrosTable() {
  IPtr<ISettingsController> settings;
  {
    TLockGuard lock(FStateLock);
    if (FServices.Settings) settings = FServices.Settings();
  }
  std::vector<std::string> table;
  if (settings) settings->ReadStrings(kConfig, kSection, "MicrosIPMapTable", table);
  TLockGuard lock(FStateLock);
  FMicrosTableMap = std::move(table);
}

std::string TNP6Controller::GetMicrosWorkstation(const std::string& RemoteIP) {
  TLockGuard lock(FStateLock);
  for (const std::string& line : FMicrosTableMap) {
    const auto split = line.find('=');
    if (split != std::string::npos && SameText(line.substr(0, split), RemoteIP)) return line.substr(split + 1);
  }
  return "1";
}

void TNP6Controller::OnNewXML(const pugi::xml_document& Document, const std::string& Text,
                              std::string_view Received, const std::string& RemoteIP, uint64_t Arrival) {
  // The log lines and the copy of this document wake their writers once the order is
  // announced: the road does not pay for those wake-ups before.
  TDeferredWakes bookkeeping;
  // The copy is the document as it came: its bytes with the encoding its declaration
  // names, else its text (docs/formats.md).
  const std::string_view copy = Received.empty() ? std::string_view(Text) : Received;
  FLogger->LogInfo(kPrefix, "OnNewXML started!");
  if (SameText(Document.document_element().name(), "ScanStatus"))
    ProcessScanStatus(Document, Text, copy, Arrival);
  else
    ProcessOrderDocument(Document, Text, copy, RemoteIP, Arrival);
  FLogger->LogInfo(kPrefix, "OnNewXML finished!");
}

void TNP6Controller::OnDocumentLost(const std::string& RemoteIP, const std::string& Reason) {
  LogNotImported({}, RemoteIP, Reason);
}

void TNP6Controller::LogNotImported(const std::string& File, const std::string& RemoteIP,
                                    const std::string& Reason) noexcept {
  // The line counts against the peer of this thread's log scope, the document's POS: a
  // flood of documents that are not imported spends its own share of the log.
  try {
    if (!File.empty())
      FLogger->LogError(kPrefix, "The document copied as " + File + " was not imported. Reason : " + Reason);
    else
      FLogger->LogError(kPrefix, "A document received from " + RemoteIP +
                                     " was not imported, and no copy of it could be kept. Reason : " + Reason);
  } catch (...) {
    // No memory even for the line: the listener's line of the failure is what is left.
  }
}

// Whichever of the two comes second takes what the first left (moved: nothing to allocate
// when memory is short) and writes the line.
void TNP6Controller::CopyEnded(TCopyFate& Fate, std::string File) noexcept {
  std::optional<std::string> failure;
  {
    TLockGuard lock(Fate.Lock);
    Fate.Ended = true;
    if (!Fate.Failure) {
      Fate.File = std::move(File);
      return;  // imported, or told when its import has failed
    }
    failure = std::move(Fate.Failure);
  }
  LogNotImported(File, Fate.Peer, *failure);
}

void TNP6Controller::ImportFailed(TCopyFate& Fate, std::string Reason) noexcept {
  std::string file;
  {
    TLockGuard lock(Fate.Lock);
    if (!Fate.Ended) {
      Fate.Failure = std::move(Reason);
      return;  // told when the copy has ended
    }
    file = std::move(Fate.File);
  }
  LogNotImported(file, Fate.Peer, Reason);
}

IPtr<IImporter> TNP6Controller::NewImporterFor(TListenerType Type) {
  std::function<IPtr<IImporter>(TListenerType)> factory;
  {
    TLockGuard lock(FStateLock);
    factory = FServices.Importers;
  }
  return factory ? factory(Type) : NewImporter(Type);
}

void TNP6Controller::ImportInto(TOrder& Order, const std::string& Text, TListenerType Type,
                                const pugi::xml_document* Parsed) {
  IPtr<IImporter> importer = NewImporterFor(Type);
  if (!importer) throw Exception("ImportOrder error : " + NoImporterError(Type));
  importer->SetOrder(&Order);
  {
    TLockGuard lock(FSync);
    importer->setDecimalSeparator(FDecimalSeparator);
    importer->setThousandSeparator(FThousandSeparator);
  }
  FLogger->LogDebug(kPrefix, "Format type: " + std::to_string(static_cast<int>(Type)));
  const size_t most = FMaxOrderLines;
  const size_t room = LinesRoom(Text.size(), most);
  // The line beyond the room fails the import (the importers turn it into their error),
  // so a document of countless empty lines costs no more than the room while it is read.
  TLineBudget lines(room);
  // The importers repair malformed UTF-8 before they parse; such text is left to them.
  auto* frame = Parsed ? dynamic_cast<TOrderImporter*>(importer.get()) : nullptr;
  const bool imported = frame && IsValidUtf8(Text) ? frame->ImportParsedOrder(*Parsed)
                                                   : importer->ImportOrder(Text, TImportFormats::ifXML);
  FLogger->LogDebug(kPrefix, "Order imported");
  // Checked first: an importer may carry on after the line refused, or fail for it.
  if (lines.Exceeded()) throw Exception("ImportOrder error : " + LinesRefusalText(Text.size(), most));
  // Or lines an order collected over several documents.
  if (Order.LineCount() > most) throw Exception("ImportOrder error : " + TLineBudget::RefusalText(most));
  if (!imported) throw Exception("ImportOrder error : " + importer->GetLastError());
}

std::string TNP6Controller::OrderText(const TOrder& Order) const {
  return Order.OrderNumber() + " / " + FormatDateTime("yyyy-mm-dd", Order.BusinessDate()) + " " +
         FormatDateTime("hh:nn:ss", Order.OrderStartTime());
}

bool TNP6Controller::DropEmptyOrder(const TOrder& Order, const std::string& WorkStation) {
  TLockGuard lock(FStateLock);
  const uint32_t now = FClock.Ticks();
  auto it = FLastOrderTicks.find(WorkStation);
  if (Order.Items().empty() && it != FLastOrderTicks.end() && now - it->second < EmptyOrderDropWindowMs)
    return true;
  // Only the ticks inside the window matter: the others go before the map outgrows the
  // workstations the table may hold.
  if (it == FLastOrderTicks.end() && FLastOrderTicks.size() >= FMaxWorkstations)
    std::erase_if(FLastOrderTicks, [now](const auto& last) { return now - last.second >= EmptyOrderDropWindowMs; });
  FLastOrderTicks[WorkStation] = now;
  return false;
}

void TNP6Controller::ApplyToKeptOrder(const std::string& WorkStation, std::unique_ptr<TOrder> Order,
                                      const std::string& Text, const pugi::xml_document& Parsed,
                                      TListenerType Type, TDateTime TimeStamp, uint64_t Arrival) {
  // One order per workstation collects the events; every event gets an entry with a copy.
  TLockGuard lock(FPersistentLock);
  const std::string peer = PeerShare(CurrentLogPeer());
  if (!FPersistentOrders.contains(Order->WorkStation()) && FPersistentOrders.size() >= FMaxWorkstations) {
    // As the table of current entries: the peer that holds the most gives its kept order
    // updated longest ago, or the event is refused.
    const TPeerShares::TPlace place = FKeptShares.PlaceFor(peer, "workstations");
    if (!place) throw Exception("ImportOrder error : " + RefusalText("kept order", Order->WorkStation(), place));
    const auto evicted = FPersistentOrders.find(place.Key);
    const std::string evictedText = evicted->second.Order ? OrderText(*evicted->second.Order) : std::string();
    FPersistentOrders.erase(evicted);
    FKeptShares.Release(place.Key);
    const TLogPeerScope loser(place.Peer);  // the line counts against the peer that lost the place
    FLogger->LogError(kPrefix, EvictionText("The kept order", evictedText, place, Order->WorkStation()));
  }
  FKeptShares.Hold(Order->WorkStation(), peer);
  TKeptOrder& kept = FPersistentOrders[Order->WorkStation()];
  if (!kept.Order) {
    kept.Order = std::move(Order);
  } else {
    // On a copy: an event that fails (or brings the order over a bound) changes nothing.
    std::unique_ptr<TOrder> next = kept.Order->Clone();
    ImportInto(*next, Text, Type, &Parsed);
    kept.Order = std::move(next);
  }
  kept.Arrival = std::max(kept.Arrival, Arrival);
  Accept(WorkStation, TOrderEntry::CreateForOrder(Text, Type, kept.Order->Clone(), TimeStamp), Text, kept.Arrival);
}

void TNP6Controller::Accept(const std::string& WorkStation, IPtr<TOrderEntry> Entry, const std::string& Text,
                            uint64_t Arrival) {
  // The entry's order: in persistent mode the kept order with this event applied.
  const TOrder& stored = *Entry->GetOrder();
  const std::string orderText = OrderText(stored);
  FLogger->LogInfo(kPrefix, "Order " + orderText + "  [State=" + stored.OrderState() + "] inserted!");
  FLogger->LogInfo(kPrefix, "Order entry created for order " + orderText);
  LogNotStored(StoreAndAnnounce(WorkStation, IPtr<IOrderEntry>(Entry.get()), &Text, Arrival), orderText,
               WorkStation);
}

std::string TNP6Controller::EvictionText(const std::string& What, const std::string& OrderText,
                                         const TPeerShares::TPlace& Place, const std::string& Newcomer) const {
  return What + (OrderText.empty() ? std::string() : " (Order " + OrderText + ")") + " of workstation " +
         PeerTextForLog(Place.Key) + " gives its place to workstation " + PeerTextForLog(Newcomer) + ": " +
         std::to_string(FMaxWorkstations.load()) +
         " workstations have orders, the most this server keeps (MaxWorkstations), and it was updated longest ago "
         "of those of " + Place.Peer + ", the peer that holds the most";
}

std::string TNP6Controller::RefusalText(const std::string& What, const std::string& WorkStation,
                                        const TPeerShares::TPlace& Place) const {
  return "The " + What + " of workstation " + PeerTextForLog(WorkStation) + " is refused: " +
         std::to_string(FMaxWorkstations.load()) + " workstations have orders, the most this server keeps " +
         "(MaxWorkstations): " + Place.Refusal;
}

void TNP6Controller::LogNotStored(const TStored& Result, const std::string& OrderText, const std::string& WorkStation) {
  if (!Result.Refusal.empty())
    FLogger->LogError(kPrefix, "Order " + OrderText + " is not stored. " + Result.Refusal);
  if (Result.Older)
    FLogger->LogInfo(kPrefix, "Order " + OrderText + " arrived before the current order of workstation " +
                                  WorkStation + ": it does not replace it");
}

void TNP6Controller::ProcessOrderDocument(const pugi::xml_document& Document, const std::string& Text,
                                          std::string_view Copy, const std::string& RemoteIP, uint64_t Arrival) {
  const TListenerType type = FListenerType;
  // The formats a POS sends over TCP. Other formats have no importer on this road, the
  // generic order XML included: that one comes from plug-ins (AddOrderEntry).
  std::string prefix;
  switch (type) {
    case TListenerType::ltMicros: prefix = "MicrosOrder_"; break;
    case TListenerType::ltNewpos6: prefix = "NP6Order_"; break;
    case TListenerType::ltNewpos6Extended: prefix = "NP6ExtOrder_"; break;
    case TListenerType::ltSimphony:
      prefix = "SimphonyOrder_";
      FIsPersistentOrder = true;
      break;
    default: prefix = "Unknown_"; break;
  }
  // The POS was told the document is taken: when it is not imported (refused, or memory
  // ran out for it anywhere on the road), an error line names its copy, all that is left
  // of it, or says that none could be kept. The failure itself goes on to the listener,
  // which logs it and closes the connection as before.
  TDateTime received = 0;
  const auto fate = std::make_shared<TCopyFate>(RemoteIP);
  try {
    // Nothing of a document the importers refuse is written.
    if (const std::string refused = DocumentLimitError(Document, Text.size()); !refused.empty())
      throw Exception("ImportOrder error : " + refused);
    received = BackupDocument(Copy, prefix, Arrival, fate);
  } catch (const std::exception& e) {
    LogNotImported({}, RemoteIP, e.what());
    throw;
  }
  try {
    if (prefix == "Unknown_") throw Exception("ImportOrder error : " + NoImporterError(type));
    ImportCopiedOrder(Document, Text, type, received, RemoteIP, Arrival);
  } catch (const std::exception& e) {
    ImportFailed(*fate, e.what());
    throw;
  }
}

void TNP6Controller::ImportCopiedOrder(const pugi::xml_document& Document, const std::string& Text,
                                       TListenerType type, TDateTime received, const std::string& RemoteIP,
                                       uint64_t Arrival) {
  auto order = std::make_unique<TOrder>();
  FLogger->LogInfo(kPrefix, "Import started!");
  ImportInto(*order, Text, type, &Document);
  FLogger->LogInfo(kPrefix, "Import finished!");

  // A Micros document without workstation is filed under the peer's workstation; the
  // order itself keeps what the document says.
  std::string workStation = order->WorkStation();
  if (workStation.empty() && type == TListenerType::ltMicros) workStation = GetMicrosWorkstation(RemoteIP);
  // Each workstation keeps an entry under its name: a POS names at most MaxPeerNameLength bytes.
  if (workStation.size() > MaxPeerNameLength)
    throw Exception("ImportOrder error : The workstation id is longer than " + std::to_string(MaxPeerNameLength) +
                    " bytes");

  // Every event of a persistent order changes the kept order (a check begun, a total):
  // none is dropped.
  if (FIsPersistentOrder) {
    ApplyToKeptOrder(workStation, std::move(order), Text, Document, type, received, Arrival);
    return;
  }
  if (DropEmptyOrder(*order, workStation)) {
    FLogger->LogInfo(kPrefix, "Order dropped!");
    return;
  }
  Accept(workStation, TOrderEntry::CreateForOrder(Text, type, std::move(order), received), Text, Arrival);
}

TNP6Controller::TStored TNP6Controller::StoreAndAnnounce(const std::string& WorkStation, IPtr<IOrderEntry> Entry,
                                                         const std::string* Document, uint64_t Arrival) {
  TStored stored;
  TPeerShares::TPlace evicted;
  IPtr<IOrderEntry> evictedEntry;  // freed after the lock: an entry may be large
  const std::string peer = PeerShare(CurrentLogPeer());
  {
    // The announcements are the road: their worker wakes at once.
    TDeferredWakes announcing(TWakes::AtOnce);
    TBasicLockGuard<TReadWriteSync> write(FMessageSync);
    auto slot = FOrderEntries.find(WorkStation);
    stored.Older = slot != FOrderEntries.end() && slot->second.Arrival > Arrival;
    if (!stored.Older && slot == FOrderEntries.end() && FOrderEntries.size() >= FMaxWorkstations) {
      // The peer that holds the most gives its entry updated longest ago: a till that
      // sends orders keeps its own, whatever another peer names.
      evicted = FOrderShares.PlaceFor(peer, "workstations");
      if (!evicted) {
        stored.Refusal = RefusalText("current order", WorkStation, evicted);
        return stored;
      }
      const auto gone = FOrderEntries.find(evicted.Key);
      evictedEntry = std::move(gone->second.Entry);
      FOrderEntries.erase(gone);
      FOrderShares.Release(evicted.Key);
    }
    if (!stored.Older) {
      if (slot == FOrderEntries.end()) slot = FOrderEntries.emplace(WorkStation, TCurrentEntry{}).first;
      FOrderShares.Hold(WorkStation, peer);
      TWritingScope writing(this);
      // The entry it replaces is freed after the lock (Entry takes it): an entry may be large.
      std::swap(slot->second.Entry, Entry);
      slot->second.Arrival = Arrival;
      if (Document) TMessageBus::Default().Publish(this, {pnNewOrderDocument, *Document});
      TMessageBus::Default().Publish(this, {pnOrderEntryChanged, WorkstationMessage(WorkStation)});
    }
  }
  if (evictedEntry) {
    const TOrder* order = evictedEntry->GetOrder();
    const TLogPeerScope loser(evicted.Peer);  // the line counts against the peer that lost the place
    FLogger->LogError(kPrefix, EvictionText("The current order", order ? OrderText(*order) : std::string(), evicted,
                                            WorkStation));
  }
  // A large document's entry gives its memory back when an ordinary one replaces it (or
  // when it is refused).
  const bool large = (Entry && Entry->GetOrderDocument().size() >= LargeDocumentBytes) ||
                     (evictedEntry && evictedEntry->GetOrderDocument().size() >= LargeDocumentBytes);
  Entry = nullptr;
  evictedEntry = nullptr;
  if (large) ReturnFreeMemory();
  return stored;
}

void TNP6Controller::ProcessScanStatus(const pugi::xml_document& Document, const std::string& Text,
                                       std::string_view Copy, uint64_t Arrival) {
  if (const std::string refused = DocumentLimitError(Document, Text.size()); !refused.empty())
    throw Exception("ScanStatus content dropped: " + refused);
  BackupDocument(Copy, "ScanMsg_", Arrival);
  const pugi::xml_node root = Document.document_element();
  nlohmann::ordered_json message;
  std::string error;
  if (!ParseJsonText(root.text().get(), message, &error)) throw Exception("ScanStatus content dropped: " + error);
  if (!message.is_object()) throw Exception("ScanStatus content is not a JSON object");
  message["messageId"] = ReadXmlAttribute(root, "messageID", "-1");
  message["timestamp"] = FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", Now());
  IPtr<IMessageRegistry> registry;
  {
    TLockGuard lock(FStateLock);
    if (FServices.MessageRegistry) registry = FServices.MessageRegistry();
  }
  if (!registry) throw Exception("No message registry to relay the scan status");
  const int id = registry->GetMessageId(ScanResponseMessageName);
  TDeferredWakes relaying(TWakes::AtOnce);  // the relay is the road
  TBasicLockGuard<TReadWriteSync> write(FMessageSync);
  TWritingScope writing(this);
  TMessageBus::Default().Publish(this, {id, message.dump()});
}

TNP6Controller::TDocumentCopy TNP6Controller::CopyOf(const std::string& Prefix, TDateTime Stamp) const {
  return {FDataFolder + FormatDateTime("yymmdd", Stamp), Prefix + FormatDateTime("yymmdd_hhmmss_zzz", Stamp),
          {}, {}, {}};
}

TDateTime TNP6Controller::BackupDocument(std::string_view Text, const std::string& Prefix, uint64_t Arrival,
                                         std::shared_ptr<TCopyFate> Fate) {
  // Documents of one peer take their stamps in turns with those of the others, and in the
  // order they arrived in.
  const TDateTime stamp = UniqueTimeStamp(FClock, PeerShare(CurrentLogPeer()), Arrival);
  TDocumentCopy copy = CopyOf(Prefix, stamp);
  copy.Peer = CurrentLogPeer();
  copy.Fate = std::move(Fate);
  FLogger->LogInfo(kPrefix, "Start backing up file " + copy.Name + kCopyExtension);
  // A full queue means a disk slower than the POS: the road waits for it then, and no
  // copy is lost.
  if (QueueCopy(copy, Text)) return stamp;
  std::string file = WriteDocumentCopy(copy, Text);
  if (copy.Fate) CopyEnded(*copy.Fate, std::move(file));
  return stamp;
}

bool TNP6Controller::QueueCopy(TDocumentCopy& Copy, std::string_view Text) {
  {
    TLockGuard lock(FCopyLock);
    if (FCopiesQueued >= MaxQueuedCopies || FCopyBytesQueued + Text.size() > MaxQueuedCopyBytes) return false;
    ++FCopiesQueued;
    FCopyBytesQueued += Text.size();
  }
  try {
    FCopyWriter.PushElement(TDocumentCopy{Copy.Folder, Copy.Name, std::string(Text), Copy.Peer, Copy.Fate});
    return true;
  } catch (const std::bad_alloc&) {
    // No memory for the queue's own copy of the text: the road writes it from its own.
  }
  {
    TLockGuard lock(FCopyLock);
    --FCopiesQueued;
    FCopyBytesQueued -= Text.size();
  }
  FCopiesWritten.notify_all();
  return false;
}

std::string TNP6Controller::WriteDocumentCopy(const TDocumentCopy& Copy, std::string_view Text) {
  try {
    if (!RoomForCopy(PeerShare(Copy.Peer), Text.size())) return {};
    ForceDirectories(Copy.Folder);
    // The copy is the document as received: never larger than what the POS sent. A name
    // already taken (the wall clock repeated a millisecond: the end of daylight saving
    // time, the clock set back) is never replaced: the copy takes the next free name.
    std::string file = WriteNewFile(Copy.Folder, Copy.Name, kCopyExtension, Text);
    FLogger->LogInfo(kPrefix, "File " + file + " backed up successfully");
    return file;
  } catch (const std::exception& e) {
    FLogger->LogError(kPrefix, std::string("Error saving np6 xml document. Reason : ") + e.what());
  }
  return {};
}

bool TNP6Controller::RoomForCopy(const std::string& Peer, uint64_t Bytes) {
  // The times of the reading.
  const uint32_t ticks = FClock.Ticks();
  const TDateTime now = FClock.Now();
  std::function<std::optional<TDiskSpace>(const std::string&)> reading;
  TDiskShares* shares = nullptr;
  {
    TLockGuard lock(FStateLock);
    reading = FServices.DiskSpace;
    shares = FServices.DiskShares;
  }
  const std::optional<TDiskSpace> space = reading ? reading(FDataFolder) : DiskSpaceOf(FDataFolder);
  const TDiskAdmission admission = (shares ? *shares : ProcessDiskShares()).Admit(Peer, Bytes, space);
  if (admission.Verdict == TDiskVerdict::PeerRefused) {
    if (admission.Tell) {
      const TLogPeerScope own("");  // the server's own line: a flooding peer's share cannot drop it
      FLogger->LogError(kPrefix, DiskShareRefusal("Document copies", Peer, FDataFolder, admission));
    }
    return false;
  }
  const uint64_t floor = admission.Floor;
  const bool room = admission.Verdict == TDiskVerdict::Write;
  const std::string freeText = space ? std::to_string(space->Free) : std::string("unknown");
  std::string report;
  {
    TLockGuard lock(FFloorLock);
    if (room && FCopiesSkipped == 0) return true;
    if (!room && FCopiesSkipped++ == 0) FSkippedSince = now;
    if (FFloorReported && static_cast<uint32_t>(ticks - FLastFloorReport) < CopyFloorReportMs) return room;
    const std::string skipped = std::to_string(FCopiesSkipped) + " document copies not written since " +
                                FormatDateTime("yyyy-mm-dd hh:nn:ss", FSkippedSince);
    report = room ? "Document copies are written again (" + freeText + " bytes free in " + FDataFolder + "); " + skipped
                  : "Document copies are not written: " + freeText + " bytes free in " + FDataFolder +
                        ", below the floor of " + std::to_string(floor) + " bytes (MinFreeBytes); " + skipped;
    FFloorReported = true;
    FLastFloorReport = ticks;
    if (room) FCopiesSkipped = 0;
  }
  if (room)
    FLogger->LogInfo(kPrefix, report);
  else
    FLogger->LogError(kPrefix, report);
  TellStandardError(report);
  return room;
}

void TNP6Controller::WriteQueuedCopy(TDocumentCopy& Copy) {
  std::function<void()> gate;
  {
    TLockGuard lock(FStateLock);
    gate = FServices.BeforeCopyWrite;
  }
  std::string file;
  {
    const TLogPeerScope peer(Copy.Peer);
    try {
      if (gate) gate();
      file = WriteDocumentCopy(Copy, Copy.Text);
    } catch (const std::exception& e) {
      FLogger->LogError(kPrefix, std::string("Error saving np6 xml document. Reason : ") + e.what());
    }
    if (Copy.Fate) CopyEnded(*Copy.Fate, std::move(file));
  }
  Copy.Fate = nullptr;
  const size_t size = Copy.Text.size();
  std::string().swap(Copy.Text);
  {
    TLockGuard lock(FCopyLock);
    --FCopiesQueued;
    FCopyBytesQueued -= size;
  }
  FCopiesWritten.notify_all();
  if (size >= LargeDocumentBytes) ReturnFreeMemory();
}

bool TNP6Controller::WaitForCopies(uint32_t Ms) {
  TUniqueLock lock(FCopyLock);
  return FCopiesWritten.wait_for(lock.native(), std::chrono::milliseconds(Ms),
                                 [this]() NO_THREAD_SAFETY_ANALYSIS { return FCopiesQueued == 0; });
}

void TNP6Controller::AddOrderEntry(const std::string& Document) {
  AddOrderEntryOfType(Document, FListenerType, TakeArrival());
}

uint64_t TNP6Controller::TakeArrival() { return FNP6Listener->TakeArrival(); }

void TNP6Controller::AddOrderEntryOfType(const std::string& Document, TListenerType ListenerType,
                                         uint64_t Arrival) {
  if (Arrival == 0) Arrival = TakeArrival();
  FLogger->LogInfo(kPrefix, "AddOrderEntry started!");
  pugi::xml_document parsed;
  std::string parseError;
  if (!ParseXMLDocument(Document, parsed, parseError)) {
    FLogger->LogInfo(kPrefix, "Invalid document received. AddOrderEntry finished!");
    return;
  }
  FLogger->LogInfo(kPrefix, "Document loaded!");
  IPtr<TOrderEntry> entry;
  try {
    auto order = std::make_unique<TOrder>();
    ImportInto(*order, Document, ListenerType, &parsed);
    entry = TOrderEntry::CreateForOrder(Document, ListenerType, std::move(order),
                                        UniqueTimeStamp(FClock, PeerShare(CurrentLogPeer())));
    FLogger->LogInfo(kPrefix, "OrderEntry created!");
    FLogger->LogInfo(kPrefix, "Order set!");
  } catch (const std::exception& e) {
    FLogger->LogError(kPrefix, e.what());
    return;
  }
  TOrder* order = entry->GetOrder();
  if (!order) return;
  const std::string orderText = OrderText(*order);
  FLogger->LogInfo(kPrefix, "Order " + orderText + "  [State=" + order->OrderState() + "] inserted!");
  const std::string workStation = order->WorkStation();
  LogNotStored(StoreAndAnnounce(workStation, IPtr<IOrderEntry>(entry.get()), nullptr, Arrival), orderText,
               workStation);
  FLogger->LogInfo(kPrefix, "AddOrderEntry finished!");
}

void TNP6Controller::GetLastOrderEntry(const std::vector<std::string>& WorkStations, IPtr<IOrderEntry>& Entry) {
  RefuseReadWhileWriting("GetLastOrderEntry");
  FMessageSync.BeginRead();
  Entry = nullptr;
  auto consider = [&](const IPtr<IOrderEntry>& candidate) {
    if (!candidate || !candidate->GetOrder()) return;
    if (!Entry || candidate->GetOrder()->OrderSaleTime() > Entry->GetOrder()->OrderSaleTime()) Entry = candidate;
  };
  if (std::find(WorkStations.begin(), WorkStations.end(), "*") != WorkStations.end()) {
    for (const auto& [workStation, current] : FOrderEntries) consider(current.Entry);
    return;
  }
  for (const std::string& workStation : WorkStations)
    if (auto it = FOrderEntries.find(workStation); it != FOrderEntries.end()) consider(it->second.Entry);
}

void TNP6Controller::BackupNP6Logs(int HistoryLength, const std::stop_token& Stop) {
  // Days 1 to HistoryLength: none for 0 or below, and a bounded loop for any count.
  HistoryLength = std::clamp(HistoryLength, 0, MaxLogHistoryDays);
  const uint32_t start = GetTickCount();
  FLogger->LogInfo(kPrefix, "Start backing up NP6 logs...");
  const std::string backupFolder = FDataFolder + "Backup/";
  ForceDirectories(backupFolder);
  const auto level = TVerbosityLevel::vlInformational;
  const TDateTime now = FClock.Now();
  bool stopped = false;
  // Today's folder and those older than the history stay as they are; an archive is never
  // deleted.
  for (int day = 1; day <= HistoryLength && !stopped; ++day) {
    const std::string name = FormatDateTime("yymmdd", now - day);
    if (!DirectoryExists(FDataFolder + name)) continue;
    if (Stop.stop_requested()) {
      stopped = true;
      break;
    }
    try {
      FLogger->LogInfo(kPrefix, "  *  Backing up folder " + name, level);
      ArchiveDay(name, backupFolder, Stop);
      FLogger->LogInfo(kPrefix, "  *  Folder " + name + " has been backed up successfully", level);
      FLogger->LogInfo(kPrefix, "  *  Removing folder " + name + " ...", level);
      RemoveArchivedDay(FDataFolder + name);
      FLogger->LogInfo(kPrefix, "  *  Folder " + name + " has been removed.", level);
    } catch (const std::exception& e) {
      FLogger->LogError(kPrefix, "Some erros occured while backing up folder " + name + ". Reason : " + e.what());
      stopped = Stop.stop_requested();
    }
  }
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", TicksSince(start) / 1000.0);
  // A run a stop ended early must not read as one that finished.
  FLogger->LogInfo(kPrefix, std::string(stopped ? NP6BackupStoppedText : "NP6 logs backup finished.") +
                                " The process took " + elapsed + " seconds");
}

std::string TNP6Controller::DayArchivePart(const std::string& Day, int Part) {
  return Day + (Part == 1 ? "" : "_" + std::to_string(Part)) + ".zip";
}

void TNP6Controller::ArchiveDay(const std::string& Day, const std::string& BackupFolder, const std::stop_token& Stop) {
  // The last part of the day so far; a later run goes on filling it.
  int part = 1;
  while (FileExists(BackupFolder + DayArchivePart(Day, part + 1))) ++part;
  RemoveCopiesArchivedIn(Day, BackupFolder + DayArchivePart(Day, part), Stop);
  for (;;) {
    if (Stop.stop_requested()) throw Exception(ZipStoppedText);
    const std::string archive = BackupFolder + DayArchivePart(Day, part);
    // A damaged archive counts as empty: adding to it fails with the reason, and the day
    // stays for the operator.
    const int64_t entries = std::max<int64_t>(ZipEntryCount(archive), 0);
    if (entries >= static_cast<int64_t>(MaxArchiveEntries)) {
      ++part;
      continue;
    }
    // What a part held (libzip's records, the names) is used again by the next one; the
    // scheduler gives it back to the system when the run has ended (TTaskScheduler).
    if (!ArchivePart(Day, archive, MaxArchiveEntries - static_cast<size_t>(entries), Stop)) return;
  }
}

void TNP6Controller::RemoveCopiesArchivedIn(const std::string& Day, const std::string& Archive,
                                            const std::stop_token& Stop) {
  if (ZipEntryCount(Archive) <= 0) return;
  const std::string prefix = Day + "/";
  std::vector<std::pair<std::string, std::string>> copies;
  for (const std::string& entry : ZipEntryNames(Archive))
    if (entry.starts_with(prefix) && entry.find('/', prefix.size()) == std::string::npos &&
        FileExists(FDataFolder + entry))
      copies.emplace_back(FDataFolder + entry, entry);
  DeleteArchivedFiles(Archive, copies, Stop);
}

bool TNP6Controller::ArchivePart(const std::string& Day, const std::string& Archive, size_t Room,
                                 const std::stop_token& Stop) {
  const std::vector<std::string> files = ListSomeFiles(FDataFolder + Day, "*" + std::string(kCopyExtension), Room);
  if (files.empty()) return false;
  TZipReport zipped;
  if (!ZipFileList(FDataFolder, Day + "/*" + kCopyExtension, files, Archive, &zipped, Stop))
    throw Exception(zipped.Text);
  std::vector<std::pair<std::string, std::string>> archived;
  archived.reserve(zipped.Files.size());
  for (size_t i = 0; i < zipped.Files.size(); ++i) archived.emplace_back(zipped.Files[i], zipped.Entries[i]);
  // A copy that was still being written when it was read has other bytes now: it stays
  // and goes into the next part whole. When none could go, the day waits for the next run.
  if (DeleteArchivedFiles(Archive, archived, Stop) == 0)
    throw Exception("The copies of " + Day + " changed while they were archived: kept for the next run");
  return true;
}

void TNP6Controller::RemoveArchivedDay(const std::string& Folder) {
  // What is no copy goes with the folder; a copy written after the last part (the copy
  // writer finishing the day) keeps it for the next run, as a folder inside it does.
  for (const std::string& file : ListFiles(IncludeTrailingPathDelimiter(Folder), "*", false))
    if (!MatchesMask(ExtractFileName(file), "*" + std::string(kCopyExtension)) && !DeleteFile(file))
      throw Exception("Cannot remove " + file);
  if (std::string reason; !RemoveEmptyFolder(Folder, &reason))
    throw Exception("Cannot remove " + Folder + ": " + reason);
}

}  // namespace korva
