// TDeferredResponse: the answer to a relayed send request (TNP6IntegratorTCPMessage) that
// the plug-in performing it gives later, from a thread of its own, so that the host's main
// loop only hands the request over and never waits on a peer.
//
// The host makes one for every request it relays (IHostApplication::SendMessage with
// WM_PLUGIN_MESSAGE) and puts it into the record before the broadcast. The plug-in that
// performs the send takes it over during the broadcast (TakeOver, naming the longest the
// send may take) and settles it when the send has ended (Settle). The requester's
// SendMessage then waits on the requester's thread until it is settled, abandoned (the
// server stops, the program ends) or its bound has passed, and copies Response and
// Delivered into the record: the requester reads them as if the send had run during the
// broadcast. The performer writes only here, never into the record, which is gone once
// its requester stopped waiting.
//
// Ownership: shared (std::shared_ptr) by the host, the record and the performer's worker.
// The host makes it, so the code that frees it is the host's, which stays loaded while a
// plug-in's may not. Threads: any; FLock guards every field.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "common/interfaces/Messages.h"

namespace korva {

class TDeferredResponse {
 public:
  // What the host adds to a performer's bound: the time from the send's end to its Settle.
  static constexpr std::chrono::milliseconds SettleMargin{1000};

  // The performer, during the broadcast: true when the send is now its to perform; false
  // when another performer took it or the host abandoned it (nothing is to be sent).
  bool TakeOver(std::chrono::milliseconds Bound) {
    std::lock_guard lock(FLock);
    if (FState != TState::Open) return false;
    FState = TState::TakenOver;
    FDeadline = std::chrono::steady_clock::now() + Bound + SettleMargin;
    return true;
  }

  // The performer, once the send has ended (any thread). Dropped when the host gave up.
  void Settle(std::string Response, bool Delivered) {
    {
      std::lock_guard lock(FLock);
      if (FState != TState::TakenOver) return;
      FResponse = std::move(Response);
      FDelivered = Delivered;
      FState = TState::Settled;
    }
    FChanged.notify_all();
  }

  // The host: whoever waits goes on at once with an empty response; a later TakeOver or
  // Settle does nothing.
  void Abandon() {
    {
      std::lock_guard lock(FLock);
      if (FState == TState::Settled) return;
      FState = TState::Abandoned;
    }
    FChanged.notify_all();
  }

  // The host, on the requester's thread after the broadcast: when a performer took the
  // send over, waits for its answer (at most its bound) and copies it into Record. False
  // when the send was taken over and no answer came.
  bool Await(TNP6IntegratorTCPMessage& Record) {
    std::unique_lock lock(FLock);
    if (FState == TState::Open) return true;  // answered during the broadcast, or by none
    FChanged.wait_until(lock, FDeadline, [this] { return FState == TState::Settled || FState == TState::Abandoned; });
    if (FState != TState::Settled) {
      FState = TState::Abandoned;
      return false;
    }
    Record.Response = std::move(FResponse);
    Record.Delivered = FDelivered;
    return true;
  }

 private:
  enum class TState { Open, TakenOver, Settled, Abandoned };

  std::mutex FLock;  // guards the fields below
  std::condition_variable FChanged;
  TState FState = TState::Open;
  std::chrono::steady_clock::time_point FDeadline;
  std::string FResponse;
  bool FDelivered = false;
};

}  // namespace korva
