// TMessagesController: TillGate's POS message queue. The REST routes append events
// (AddMessage, any thread) and answer at once; one queue thread applies them, each peer's
// in arrival order and the peers in turn, to the plug-in's one current order and hands that
// order to the host's NP6 controller, each document with its own format
// (AddOrderEntryOfType: the host's listener type is never changed). With forwarding on,
// every handled event also sends the current order as generic order XML to a TCP target
// through the host's plug-in request relay.
//
// The queue is the system's generic queue worker (TMessageThread, thread "tillgate-q") with
// the policy that refuses a new event when full (the route answers 503) instead of dropping
// the oldest: each event is processed outside the queue's lock, so a request never waits
// for a hand-over or a forward. The queue takes the events of each peer address
// (TPOSMessage::Peer) in turn and gives each address a fair share of its room
// (TQueueOptions::TurnKey), so that one address's flood neither fills the queue for the
// others nor makes their events wait behind it; an event answered 200 is never dropped. A
// stored order is handed over, forwarded, and only then cleared; the page change after it
// is dropped once.
//
// Every event takes its number in the host's arrival order when it is queued, under
// FArrivalLock together with its push (an atomic count of the host's, no waiting), so each
// peer's order in the queue is its arrival order; each hand-over carries the number of the
// event that made it, and an order a POS sent to the host's listener after the event is not
// replaced by it.
//
// Locks: FArrivalLock orders the producers' numbering and pushes; FConfigLock guards the
// configuration (written by the host's main thread, read by the queue thread per message).
// Neither is held while calling out (the host's count aside); both are the annotated types
// of common/platform/Mutex.h, so clang checks every access. The order, the exporter and the
// skip state belong to the queue thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/MessageThread.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/Messages.h"
#include "common/platform/Mutex.h"
#include "intake/Order.h"
#include "plugins/tillgate/PosMessage.h"

namespace korva {

class TMessagesController {
 public:
  // At most this many events, of at most this many bytes together (text and parsed value,
  // TPOSMessage::Bytes), wait in the queue (the event being processed included);
  // AddMessage refuses more, and refuses an address's event beyond its fair share (half of
  // each bound for an address alone, less beside others: TQueueOptions::TurnKey).
  static constexpr size_t kMaxQueuedMessages = 100000;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024 * 1024;
  static constexpr char kLogPrefix[] = "TMessagesController";

  // Sends a forward request (the record lives until the call returns); set by the module.
  using TForwardSender = std::function<void(TNP6IntegratorTCPMessage& Request)>;

  // Starts the queue thread.
  explicit TMessagesController(size_t MaxQueuedBytes = kMaxQueuedBytes);
  // Stops the thread after its current message; events still queued are dropped (counted
  // in an error line).
  ~TMessagesController();
  TMessagesController(const TMessagesController&) = delete;
  TMessagesController& operator=(const TMessagesController&) = delete;

  // False when the queue is full (the event is not queued).
  bool AddMessage(const std::string& aMessage) EXCLUDES(FArrivalLock, FConfigLock);
  bool AddMessage(std::string aMessage, TPosMessageType aMessageType) EXCLUDES(FArrivalLock, FConfigLock);
  bool AddMessage(TPOSMessage aMessage) EXCLUDES(FArrivalLock, FConfigLock) { return Enqueue(std::move(aMessage)); }

  void SetNP6Controller(IPtr<INP6Controller> Value) EXCLUDES(FConfigLock);
  void SetWorkstationId(std::string Value) EXCLUDES(FConfigLock);
  void SetForwardOrder(bool Value) EXCLUDES(FConfigLock);
  void SetForwardAddress(std::string Value) EXCLUDES(FConfigLock);
  void SetForwardPort(int Value) EXCLUDES(FConfigLock);
  void SetForwardSender(TForwardSender Value) EXCLUDES(FConfigLock);
  // The lines a generic order may have (the plug-in's MaxOrderLines, and what its size
  // holds: LinesRoom); one with more is skipped, its reading stopped at the bound.
  void SetMaxOrderLines(size_t Value) EXCLUDES(FConfigLock);

  // Events queued or being processed; for tests and the benchmark.
  size_t Pending() const { return FQueue.Pending(); }

 private:
  struct TConfig {
    IPtr<INP6Controller> NP6Controller;
    std::string WorkstationId = "1";
    bool ForwardOrder = false;
    std::string ForwardAddress;
    int ForwardPort = -1;
    TForwardSender ForwardSender;
    size_t MaxOrderLines = DefaultMaxOrderLines;
  };

  bool Enqueue(TPOSMessage Message) EXCLUDES(FArrivalLock, FConfigLock);
  // The queue thread's handling of one event: processed, forwarded, logged when it fails.
  void Handle(TPOSMessage& Message) EXCLUDES(FConfigLock);
  TConfig Config() const EXCLUDES(FConfigLock);
  // True when the message was handled (forward follows).
  bool ProcessMessage(const TPOSMessage& Message, const TConfig& Config) EXCLUDES(FConfigLock);
  bool ProcessBrainPosMessage(const TPOSMessage& Message, const TConfig& Config) EXCLUDES(FConfigLock);
  void HandOver(const TConfig& Config, uint64_t Arrival) EXCLUDES(FConfigLock);
  void Forward(const TConfig& Config) EXCLUDES(FConfigLock);

  TMutex FArrivalLock;  // held while an event is numbered and pushed; guards nothing else

  mutable TMutex FConfigLock;  // guards FConfig
  TConfig FConfig GUARDED_BY(FConfigLock);

  // The queue thread's own state.
  std::unique_ptr<TOrder> FOrder;
  bool FSkipNextPageChanged = false;
  std::string FStoredOrderNumber;  // the number noted when the stored order arrived
  bool FClearAfterForward = false;  // the message in hand was a stored order handed over

  TMessageThread<TPOSMessage> FQueue;  // last: its worker ends before the rest goes
};

}  // namespace korva
