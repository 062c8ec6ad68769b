#include "plugins/tillgate/MessagesController.h"

#include <chrono>
#include <utility>

#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/Memory.h"
#include "intake/GenericXMLImporter.h"
#include "intake/Order.h"
#include "plugins/tillgate/BrainPOSImporter.h"
#include "plugins/tillgate/GenericXMLExporterV0.h"
#include "plugins/tillgate/Newpos6Exporter.h"

namespace korva {

namespace {

void LogInfo(const std::string& Text) {
  CurrentLoggerManager()->LogInfo(TMessagesController::kLogPrefix, Text);
}

void LogError(const std::string& Text) {
  CurrentLoggerManager()->LogError(TMessagesController::kLogPrefix, Text);
}

TQueueOptions<TPOSMessage> QueueOptions(size_t MaxQueuedBytes) {
  TQueueOptions<TPOSMessage> options = QueueOptionsNamed<TPOSMessage>("tillgate-q");
  options.Full = TFullPolicy::RefuseNew;
  options.MaxElements = TMessagesController::kMaxQueuedMessages;
  options.MaxBytes = MaxQueuedBytes;
  options.SizeOf = [](const TPOSMessage& Message) { return Message.Bytes(); };
  options.ReportDrops = [](const std::string& Text) { LogError(Text); };
  options.TurnKey = [](const TPOSMessage& Message) { return Message.Peer; };
  return options;
}

}  // namespace

TMessagesController::TMessagesController(size_t MaxQueuedBytes)
    : FOrder(std::make_unique<TOrder>()),
      FQueue(kLogPrefix, [this](TPOSMessage& Message) { Handle(Message); }, TExitMode::DisposeQueued,
             TWakeMode::OnPush, QueueOptions(MaxQueuedBytes)) {}

TMessagesController::~TMessagesController() { FQueue.Shutdown(); }

bool TMessagesController::AddMessage(const std::string& aMessage) { return Enqueue(TPOSMessage(aMessage)); }

bool TMessagesController::AddMessage(std::string aMessage, TPosMessageType aMessageType) {
  return Enqueue(TPOSMessage(std::move(aMessage), aMessageType));
}

bool TMessagesController::Enqueue(TPOSMessage Message) {
  IPtr<INP6Controller> host;
  {
    TLockGuard lock(FConfigLock);
    host = FConfig.NP6Controller;
  }
  TLockGuard lock(FArrivalLock);
  if (host) Message.Arrival = host->TakeArrival();
  return FQueue.PushElement(std::move(Message));
}

void TMessagesController::SetNP6Controller(IPtr<INP6Controller> Value) {
  TLockGuard lock(FConfigLock);
  FConfig.NP6Controller = std::move(Value);
}

void TMessagesController::SetWorkstationId(std::string Value) {
  TLockGuard lock(FConfigLock);
  FConfig.WorkstationId = std::move(Value);
}

void TMessagesController::SetForwardOrder(bool Value) {
  TLockGuard lock(FConfigLock);
  FConfig.ForwardOrder = Value;
}

void TMessagesController::SetForwardAddress(std::string Value) {
  TLockGuard lock(FConfigLock);
  FConfig.ForwardAddress = std::move(Value);
}

void TMessagesController::SetForwardPort(int Value) {
  TLockGuard lock(FConfigLock);
  FConfig.ForwardPort = Value;
}

void TMessagesController::SetForwardSender(TForwardSender Value) {
  TLockGuard lock(FConfigLock);
  FConfig.ForwardSender = std::move(Value);
}

void TMessagesController::SetMaxOrderLines(size_t Value) {
  TLockGuard lock(FConfigLock);
  FConfig.MaxOrderLines = Value;
}

TMessagesController::TConfig TMessagesController::Config() const {
  TLockGuard lock(FConfigLock);
  return FConfig;
}

void TMessagesController::Handle(TPOSMessage& Message) {
  const bool large = Message.Bytes() >= LargeDocumentBytes;
  try {
    const TConfig config = Config();
    if (ProcessMessage(Message, config) && config.ForwardOrder) Forward(config);
  } catch (const std::exception& e) {
    LogError("Can not process message (SKIP):" + LoggableText(Message.Message, Message.Decrypted));
    LogError(e.what());
  }
  // A stored order was handed over: it goes even when its forward failed, so that the
  // next event does not hand it over again.
  if (std::exchange(FClearAfterForward, false)) FOrder->ClearOrder();
  // A large event and what it became while it was handled go back to the system (the
  // queue counted its bytes when it was pushed).
  if (large) {
    Message.Event.reset();
    std::string().swap(Message.Message);
    ReturnFreeMemory();
  }
}

bool TMessagesController::ProcessMessage(const TPOSMessage& Message, const TConfig& Config) {
  switch (Message.MessageType) {
    case TPosMessageType::pmtBrainPosOrder:
    case TPosMessageType::pmtBrainPosPage:
    case TPosMessageType::pmtBrainPosTotal:
      return ProcessBrainPosMessage(Message, Config);
    case TPosMessageType::pmtSimphonyOrder:
      // Simphony events carry no JSON the importer reads: the order goes on as it is.
      HandOver(Config, Message.Arrival);
      return true;
    case TPosMessageType::pmtGenericXml: {
      if (!Config.NP6Controller) return false;
      // Read into a copy first: a document whose workstation id is over the name bound is
      // skipped before the host or the current order sees it.
      std::unique_ptr<TOrder> next = FOrder->Clone();
      IPtr<IImporter> importer(new TGenericXMLImporter());
      importer->SetOrder(next.get());
      const size_t room = LinesRoom(Message.Message.size(), Config.MaxOrderLines);
      TLineBudget lines(room);  // the line beyond it fails the import
      importer->ImportOrder(Message.Message, TImportFormats::ifXML);
      if (lines.Exceeded()) throw Exception(LinesRefusalText(Message.Message.size(), Config.MaxOrderLines));
      if (next->WorkStation().size() > MaxPeerNameLength)
        throw Exception("The workstation id is longer than " + std::to_string(MaxPeerNameLength) + " bytes");
      Config.NP6Controller->AddOrderEntryOfType(Message.Message, TListenerType::ltGenericXML, Message.Arrival);
      FOrder = std::move(next);
      return true;
    }
    default:
      return false;
  }
}

bool TMessagesController::ProcessBrainPosMessage(const TPOSMessage& Message, const TConfig& Config) {
  // The event as the route read it. Text queued without its reading is read here, once,
  // by the lenient reader the importer uses.
  nlohmann::ordered_json read;
  if (!Message.Event) ParseLenientJsonText(Message.Message, read);
  const nlohmann::ordered_json& event = Message.Event ? *Message.Event : read;
  // Such an event changes nothing: it is skipped (logged by the caller), not handed over.
  if (!event.is_object()) throw Exception("The event is not a JSON object");
  const bool stored = IsStoredOrderMessage(event);
  if (stored) {
    FSkipNextPageChanged = true;
    FStoredOrderNumber = FOrder->OrderNumber();
  } else if (FSkipNextPageChanged && IsPageMessage(event)) {
    FSkipNextPageChanged = false;
    LogInfo("After order " + FStoredOrderNumber + ". First page change event ignored! " +
            PeerTextForLog(Message.Message));
    return false;
  }
  IPtr<TBrainPOSImporter> importer(new TBrainPOSImporter());
  importer->SetOrder(FOrder.get());
  importer->ImportEvent(event);
  if (FOrder->WorkStation().empty()) FOrder->SetWorkStation(Config.WorkstationId);
  HandOver(Config, Message.Arrival);
  // Cleared once it has been handed over and forwarded.
  FClearAfterForward = stored && Config.NP6Controller;
  return true;
}

void TMessagesController::HandOver(const TConfig& Config, uint64_t Arrival) {
  if (!Config.NP6Controller) return;
  IPtr<IExporter> exporter(new TNewpos6Exporter());
  exporter->SetOrder(FOrder.get());
  Config.NP6Controller->AddOrderEntryOfType(exporter->OrderAsString(), TListenerType::ltNewpos6, Arrival);
}

void TMessagesController::Forward(const TConfig& Config) {
  if (Config.ForwardAddress.empty() || Config.ForwardPort <= 0) {
    LogInfo("Can not forward message TCP to " + Config.ForwardAddress + ":" + std::to_string(Config.ForwardPort));
    return;
  }
  IPtr<IExporter> exporter(new TGenericXMLExporterV0());
  exporter->SetOrder(FOrder.get());
  TNP6IntegratorTCPMessage request;
  request.Message = exporter->OrderAsString();
  if (request.Message.empty()) LogError(exporter->GetLastError());
  request.Address = Config.ForwardAddress;
  request.Port = Config.ForwardPort;
  request.WaitTimeout = 0;
  LogInfo("Forward a message TCP to " + Config.ForwardAddress);
  CurrentLoggerManager()->LogDebug(kLogPrefix, PeerTextForLog(request.Message), TVerbosityLevel::vlDebug);
  if (Config.ForwardSender) Config.ForwardSender(request);
}

}  // namespace korva
