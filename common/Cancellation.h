// TCancellation: lets one thread end another thread's blocking step at once: a TCP
// client's connect, write or read, an HTTP request. The thread that blocks binds the
// step to the cancellation for as long as it runs (TCancellation::TScope, with the call
// that ends it: a client's Cancel, an I/O context's stop); any other thread calls Cancel.
//
//   TCancellation cancel;                       // shared with the thread that stops
//   TTcpClient client;
//   const TCancellation::TScope scope(&cancel, [&client] { client.Cancel(); });
//   client.Connect(...);                        // fails at once once cancelled
//
// A step bound after Cancel is ended as soon as it is bound. The stop runs under FLock,
// so it must only ask the step to end (set a flag, stop a context, shut a socket down),
// never wait; a scope's end waits for a stop that runs, so the step's objects outlive it.
//
// Threads: any; FLock guards both fields.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace korva {

class TCancellation {
 public:
  class TScope {
   public:
    // Owner may be null: nothing is bound.
    TScope(TCancellation* Owner, std::function<void()> Stop) : FOwner(Owner) {
      if (!FOwner) return;
      std::lock_guard lock(FOwner->FLock);
      FOwner->FStop = std::move(Stop);
      if (FOwner->FCancelled) FOwner->FStop();
    }
    ~TScope() {
      if (!FOwner) return;
      std::lock_guard lock(FOwner->FLock);
      FOwner->FStop = nullptr;
    }
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    TCancellation* FOwner;
  };

  // Ends the bound step, if any, and every step bound later; idempotent.
  void Cancel() {
    std::lock_guard lock(FLock);
    FCancelled = true;
    if (FStop) FStop();
  }

  bool Cancelled() const {
    std::lock_guard lock(FLock);
    return FCancelled;
  }

 private:
  mutable std::mutex FLock;  // guards FCancelled and FStop
  bool FCancelled = false;
  std::function<void()> FStop;
};

}  // namespace korva
