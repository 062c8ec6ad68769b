// TIoRuntime: the one asynchronous I/O runtime of the system's servers (the POS listener
// and every THttpServer): an I/O context served by a few named I/O threads ("pos-io-1"
// ..., after the owner's ThreadPrefix), a pool of handler threads ("pos-work-1" ...) for
// work that may block, and an accept loop
// that admits connections within a cap on all of them and a cap per peer (closing a
// connection that has done no work, or one of the peer that holds the most, to make room
// for a newcomer: Admission.h), and retries a failed accept after a pause that grows.
// A port that cannot be bound (another program holds it) is tried again the same way, on
// request (TListenOptions::RetryBind), until it is bound or listening stops: every
// server's port comes up by itself once it is free. Both retries pause by TBackoff.
//
//   TIoRuntime runtime({.ThreadPrefix = "pos", .IoThreads = 2, .HandlerThreads = 4});
//   runtime.Listen({.Port = 8093}, events);   // events.Accepted gets each admitted socket
//   ...
//   runtime.StopListening();                  // no new connections
//   runtime.Connections().WaitUntilNone(2s);  // the owner closed its connections first
//   runtime.Stop();                           // handlers run out, the threads end
//
// An idle connection costs its socket and a little memory, never a thread. Handlers
// that may block (parsing and handing over a document, a REST handler, a relay to the
// main loop) run on the handler pool (PostHandler), so the I/O threads serve reads and
// writes; the POS listener's hand-overs may instead run on the I/O thread that read the
// document while another I/O thread stays free for everything else and no handler waits
// for a pool thread (PostHandlerNearby), which saves a thread wake-up per document. A
// handler is posted under a key (a peer's address): beyond the pool's bound the waiting
// handlers of each key take turns (THandlerPool).
//
// Clients use the same types: TIoContext for a private context run on the caller's thread
// (TTcpClient, THttpClient, THostLoop); this header is the one place that names Asio's
// context type.
//
// Ownership: the owner of a runtime owns its connections' objects and ends them before
// Stop; the connection count is shared with the admissions, which may outlive the runtime.
// The I/O context and what the threads use of the runtime live in a core shared with the
// threads: a thread that Stop could not join within its bound is detached and keeps the
// core (so every object it may still touch there) until it ends.
//
// Threads: Listen, StopListening and Stop come from the owner's controlling thread (never
// from an I/O or handler thread). Accept events run on the accept strand, one at a time.
// PostHandler and the count may be used from any thread.
//
// Locking: the connection table (Admission.h) locks its own holdings; the handler pool
// (HandlerPool.h) locks its own queue and threads; the accept objects belong to the
// accept strand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/platform/Admission.h"
#include "common/platform/Mutex.h"
#include "common/platform/ThreadEnds.h"

namespace korva {

using TIoContext = boost::asio::io_context;
using TIoExecutor = TIoContext::executor_type;
using TIoStrand = boost::asio::strand<TIoExecutor>;

// The text of a peer address: IPv4 peers of an IPv6 socket in IPv4 form.
std::string PeerAddressText(const boost::asio::ip::address& Address);

// How long a runtime's Stop waits for its handlers and I/O threads to end.
constexpr uint32_t RuntimeStopWaitMs = 5000;

// A port that cannot be bound is tried again after PortRetryFirstMs, each pause twice the
// last, at most PortRetryMostMs.
constexpr uint32_t PortRetryFirstMs = 250;
constexpr uint32_t PortRetryMostMs = 5000;

// The pause before the next attempt of something that failed: First, then each pause
// twice the last, at most Most; Reset starts over. The one back-off of the system's
// retries (a failed accept, a port another program holds). Not thread-safe: its owner's
// strand or thread uses it.
class TBackoff {
 public:
  TBackoff(std::chrono::milliseconds First, std::chrono::milliseconds Most)
      : FFirst(First), FMost(std::max(First, Most)) {}
  // The pause before the next attempt; counts an attempt.
  std::chrono::milliseconds Next() {
    FPause = FAttempts == 0 ? FFirst : std::min(FPause * 2, FMost);
    ++FAttempts;
    return FPause;
  }
  void Reset() { FAttempts = 0; }
  // Next's calls since the last Reset: the failed attempts.
  size_t Attempts() const { return FAttempts; }

 private:
  std::chrono::milliseconds FFirst, FMost;
  std::chrono::milliseconds FPause{0};
  size_t FAttempts = 0;
};

struct TIoRuntimeOptions {
  // Whose threads they are: "<prefix>-io-N" and "<prefix>-work-N" (keep the prefix within
  // 4 bytes, so a name fits the kernel's 15); empty: "io-N" and "work-N".
  std::string ThreadPrefix{};
  unsigned IoThreads = 2;  // 0 counts as 1
  // Handler threads kept for reuse; 0: no handler pool (PostHandler throws).
  size_t HandlerThreads = 0;
  // The most handler threads at once; 0: no bound, a handler never waits for another
  // (more threads are started while all are busy, and end when idle beyond the kept).
  size_t HandlerThreadsMost = 0;
  // How long Stop waits for the handlers and I/O threads (see Stop).
  std::chrono::milliseconds StopWait{RuntimeStopWaitMs};
  // Receives the failures that escape an I/O handler (the thread then runs on): the
  // exception's text, empty for one that is not a std::exception.
  std::function<void(const std::string& Text)> OnFailure{};
};

struct TListenOptions {
  // Empty: every local address: IPv4 only, or with DualStack one IPv6 socket that also
  // takes IPv4 connections (plain IPv4 where IPv6 is missing).
  std::string BindAddress{};
  bool DualStack = false;
  uint16_t Port = 0;  // 0: a free port chosen by the system
  // A failed accept is retried after a pause that starts at RetryFirst and doubles up to
  // RetryMost.
  std::chrono::milliseconds RetryFirst{50};
  std::chrono::milliseconds RetryMost{1000};
  // With RetryBind, a port that cannot be bound does not end the listening: Listen returns
  // the failure, and the runtime waits for its port (WaitingForPort), binding again after
  // BindRetryFirst, each pause twice the last up to BindRetryMost, until it is bound
  // (TAcceptEvents::Bound) or listening stops.
  bool RetryBind = false;
  std::chrono::milliseconds BindRetryFirst{PortRetryFirstMs};
  std::chrono::milliseconds BindRetryMost{PortRetryMostMs};
};

// What the accept loop reports; every event runs on the accept strand and must not block.
// An exception escaping Accepted counts as a failed accept.
struct TAcceptEvents {
  // An admitted connection; its socket is bound to a strand of its own.
  std::function<void(boost::asio::ip::tcp::socket&& Socket, const std::string& Address, uint16_t PeerPort,
                     TAdmission&& Admission)>
      Accepted;
  // A connection refused at a cap; its socket was closed.
  std::function<void(const std::string& Address, uint16_t PeerPort, const TConnectionTable::TRefusal& Refusal)>
      Refused;
  // A failed accept; Repeated when the one before failed for the same reason.
  std::function<void(const std::string& Reason, bool Repeated)> Failed;
  // The first accept after Attempts failed ones, the last of them for LastReason.
  std::function<void(size_t Attempts, const std::string& LastReason)> Resumed;
  // With RetryBind: a later attempt to bind the port failed; Repeated when for the same
  // reason as the one before (Listen returned the first).
  std::function<void(const std::string& Reason, bool Repeated)> BindFailed;
  // With RetryBind: the port is bound after Attempts failed attempts (Listen's among
  // them); accepting begins.
  std::function<void(uint16_t Port, size_t Attempts)> Bound;
};

class THandlerPool;

class TIoRuntime {
 public:
  explicit TIoRuntime(TIoRuntimeOptions Options);
  // Stops (see Stop).
  ~TIoRuntime();
  TIoRuntime(const TIoRuntime&) = delete;
  TIoRuntime& operator=(const TIoRuntime&) = delete;

  TIoContext& Context() { return FCore->Context; }
  TIoExecutor Executor() { return FCore->Context.get_executor(); }
  TIoStrand MakeStrand();

  // Runs Handler on the handler pool. An exception escaping it is dropped (its owner
  // reports its own failures). Throws when the runtime has no pool, is stopping, or no
  // thread can be started.
  // Key: whose handler it is (a peer's address); while handlers wait for a thread, those
  // of each key take turns (THandlerPool).
  void PostHandler(std::function<void()> Handler, const std::string& Key = {});
  // As PostHandler, but called from one of this runtime's I/O threads while another one
  // stays free for every other connection (no other handler runs on an I/O thread) and no
  // handler waits for a pool thread, the handler runs on the calling thread as soon as its
  // current work returns: a thread wake-up saved per call. Reads and writes of every
  // connection are still served by the free I/O thread, and a handler that blocks delays
  // only its own connection. While handlers wait, it waits its turn among them.
  void PostHandlerNearby(std::function<void()> Handler, const std::string& Key = {});
  // The handlers waiting for a pool thread now; 0 without a pool.
  size_t QueuedHandlers() const;

  // The open connections and their caps.
  TConnectionTable& Connections() { return *FCount; }

  // Binds and listens, then admits connections until StopListening; the error of the
  // bind (the runtime is then not listening; with Options.RetryBind it waits for its port
  // instead, unless the bind address itself is no address). Listening again replaces the
  // events.
  boost::system::error_code Listen(const TListenOptions& Options, TAcceptEvents Events);
  // Closes the listening socket (or ends the wait for the port) and waits until its strand
  // let go of it; an accept still pending is dropped. Does nothing when not listening.
  void StopListening();
  bool Listening() const { return FListening; }
  // Listen failed to bind and the port is tried again (RetryBind).
  bool WaitingForPort() const { return FWaitingForPort; }
  // The port listened on (the chosen one for port 0); 0 when not listening.
  uint16_t Port() const { return FPort; }

  // Stops listening, waits for the handlers queued and running, then ends the I/O
  // threads, all within the options' StopWait (less when the program is ending: see
  // ProgramEndMsLeft). Past that bound, handlers not yet begun are dropped and a thread
  // still busy is left to end on its own (see Ownership); returns the number of threads
  // so left (0: all ended). Connections still open are the owner's to have closed (see
  // TConnectionTable::WaitUntilNone). Idempotent: a later call returns 0.
  size_t Stop();

 private:
  // What the I/O threads and the handlers use of the runtime, shared with the threads.
  struct TCore {
    explicit TCore(TIoRuntimeOptions AOptions);
    // Hands Text to Options.OnFailure; never throws.
    void Report(const std::string& Text) const;

    const TIoRuntimeOptions Options;
    TIoContext Context;
    // Handlers running on I/O threads; below the I/O thread count, so one is always free.
    std::atomic<size_t> NearbyHandlers{0};
    TThreadEnds IoEnds;  // the I/O threads whose run returned
  };

  static void RunIoThread(const std::shared_ptr<TCore>& Core, unsigned Index);
  // The options' StopWait, less when the program is ending.
  std::chrono::milliseconds StopBound() const;
  void StopListeningLocked(std::chrono::milliseconds Bound) REQUIRES(FStateLock);
  // Opens, binds and listens on the options' address and port, on the accept strand.
  boost::system::error_code Bind(const TListenOptions& Options, std::unique_ptr<boost::asio::ip::tcp::acceptor>& Acceptor);
  void StartAccept();
  void OnAccept(const boost::system::error_code& Error, boost::asio::ip::tcp::socket Socket);
  void RetryAccept(const std::string& Reason);
  // On the accept strand: the next attempt to bind after the back-off's pause, unless the
  // listening of Generation has ended by then.
  void ScheduleBind(uint64_t Generation);
  void RetryBind(uint64_t Generation);

  const std::shared_ptr<TCore> FCore;  // first: the I/O objects below belong to its context
  boost::asio::executor_work_guard<TIoExecutor> FWorkGuard;
  std::shared_ptr<TConnectionTable> FCount;
  std::unique_ptr<THandlerPool> FHandlers;

  TMutex FStateLock;  // serialises Listen, StopListening and Stop
  std::atomic<bool> FListening{false};
  std::atomic<bool> FWaitingForPort{false};
  std::atomic<uint16_t> FPort{0};
  // Counts Listen and StopListening: what the accept strand was handed for an earlier
  // listening does nothing once it has changed.
  std::atomic<uint64_t> FGeneration{0};
  bool FStopped GUARDED_BY(FStateLock) = false;
  // The accept objects belong to FAcceptStrand once listening started.
  TIoStrand FAcceptStrand;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> FAcceptor;
  std::unique_ptr<boost::asio::steady_timer> FRetryTimer;
  TAcceptEvents FEvents;
  TListenOptions FListen;
  TBackoff FAcceptBackoff{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::string FLastAcceptError;
  TBackoff FBindBackoff{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  std::string FLastBindError;

  std::vector<std::thread> FIoThreads;  // last: they go first
};

}  // namespace korva
