// TTcpServer: the connections of the POS listener on a TIoRuntime (IoRuntime.h), which
// listens on every local address (IPv4 and, where available, IPv6), admits connections
// within its caps and serves them from its I/O threads: an idle connection costs a socket
// and a little memory, never a thread. The listener drives each connection with
// asynchronous reads and writes of TTcpConnection, and runs work that may block (parsing,
// importing, announcing) through TTcpConnection::RunWork: on the I/O thread that asks, as
// long as another I/O thread stays free for the other connections, else on the runtime's
// handler pool (TIoRuntime::PostHandlerNearby).
//
// Ownership: the server's owner also owns the runtime, which must outlive the server.
// The server owns its connections; a connection owns what is put in its data slot, until
// the connection has ended (closed, and no work of it running).
//
// Threads: SetActive, the setters and the destructor are called by the owner (one thread
// at a time, never from a connection's handler or work). The connect, start and
// disconnect events and every completion handler of a connection run on the I/O threads,
// one at a time per connection (its strand). LockList, Close and the budget may be used
// from any thread.
//
// Bounds: at most MaxConnections connections at once, and at most
// MaxConnectionsPerAddress from one peer (an address, an IPv6 /64) (a connection beyond
// either is closed at once and reported through the log event; when all are taken, a
// newcomer closes an idle connection that has delivered no document, else, from a peer
// that holds fewer, one of the peer that holds the most instead, Admission.h); payload
// bytes being read are leased from one budget of MaxBytesInFlight per server, of which
// the connections of one peer hold at most MaxBytesInFlightPerAddress and documents above
// SmallHoldBytes leave a quarter to the smaller ones (AcquireBytes waits for free bytes;
// a silent holder is closed for it by the same rule), so no address can hold up the
// reads of another; writes give up after WriteTimeoutMs. A step of a connection that
// throws (a completion handler, memory that cannot be had above all) closes that
// connection at once, reported through the log event ("Connection from IP:PORT closed:
// its work failed. Reason : ..."; GuardedStep.h). A failed accept (descriptor table full, any error or
// exception) is reported and retried after a pause that grows to a second. Deactivating
// closes every connection and waits up to StopWaitMs for them; the destructor waits as
// long again for the connections and their work still running (both bounds shortened when
// the program is ending: see ProgramEndMsLeft).
//
// Lifetime: what connections and their work use of the server (the list, the counts, the
// events, the budget) lives in a core they share, so one that outlives the destructor's
// bound (a work that does not return) never touches freed memory; from the destructor on,
// the server's events are no longer called.
//
// Locking: TCore::ListLock guards Connections, Accepting and Budget; a connection is in
// the list only between its connect and disconnect events, so a holder of the list lock
// may read any listed connection's data slot. TCore::RunLock guards Running and Jobs.
// TCore::EventLock guards Detached, held shared while an event is called. FStateLock
// serialises SetActive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Object.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/Mutex.h"

namespace korva {

class TTcpServer;

// Failures of a connection: reset by the peer, closed by this side, write time-out.
class ETcpError : public Exception {
 public:
  using Exception::Exception;
};

// The peer closed the connection in an orderly way.
class ETcpClosedGracefully : public ETcpError {
 public:
  ETcpClosedGracefully() : ETcpError("Connection Closed Gracefully.") {}
};

constexpr uint32_t WriteTimeoutMs = 30000;
constexpr uint32_t StopWaitMs = 10000;
// Connections a server keeps at once unless its owner sets another cap.
constexpr size_t DefaultMaxConnections = 256;
// Connections from one peer unless the owner sets another cap. A POS that sends each
// order on a new connection holds one for every document still being handed over (the
// server reads the connection's end only after that), so a burst of its orders needs
// this many.
constexpr size_t DefaultMaxConnectionsPerAddress = 64;
// Payload bytes that all connections of one server may hold while reading them.
constexpr size_t MaxBytesInFlight = 64 * 1024 * 1024;
// Payload bytes that the connections of one peer address may hold while reading them
// (two of the largest documents) unless the owner sets another share.
constexpr size_t DefaultMaxBytesInFlightPerAddress = 32 * 1024 * 1024;
// I/O threads of the runtime its owner gives the POS listener's server.
constexpr size_t TcpServerIoThreads = 2;

class TTcpConnection : public std::enable_shared_from_this<TTcpConnection> {
 public:
  using TReadHandler = std::function<void(std::exception_ptr Error, std::string Bytes)>;
  using TDoneHandler = std::function<void(std::exception_ptr Error)>;

  ~TTcpConnection();
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // The peer's address ("127.0.0.1"; IPv4 peers of an IPv6 socket in IPv4 form) and port
  // as seen at accept; empty and 0 when the peer was gone before it could be asked.
  const std::string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }

  // The per-connection data slot. Set by the connect event; read by handlers of the
  // connection and by others under the server's list lock; cleared after the disconnect
  // event.
  TObject* Data() const { return FData.get(); }
  void SetData(std::shared_ptr<TObject> Data) { FData = std::move(Data); }

  // Operations for the connection's own handlers; one read and one write at a time. Their
  // handlers run on the connection's strand, and never once the connection was closed.

  // Exactly Count bytes; Error is ETcpClosedGracefully when the peer closes first,
  // ETcpError on other failures. Memory grows with the bytes received, not with Count.
  void ReadExactly(size_t Count, TReadHandler Handler);
  // What arrives next (up to 64 KiB); empty at the peer's orderly close.
  void ReadSome(TReadHandler Handler);
  // Writes all bytes; ETcpError on failure or after WriteTimeoutMs.
  void Write(std::string Bytes, TDoneHandler Handler);
  // Leases Bytes of the server's in-flight budget (TByteBudget, Admission.h: within the
  // share of the peer's address; when the budget is full a silent holder of an address
  // that holds more may be closed for it); Granted runs on the strand.
  void AcquireBytes(size_t Bytes, std::function<void(std::shared_ptr<TByteLease>)> Granted);
  // What the connection does, for the choice of a connection to close when the listener's
  // connections or bytes run out (TActivity, Admission.h); from its own handlers.
  void SetActivity(TActivity Value) { FAdmission.SetActivity(Value); }
  // What the connection has done (TWork, Admission.h): a delivered document makes it go
  // last; from its own handlers.
  void SetWork(TWork Value) { FAdmission.SetWork(Value); }
  // Runs Work (it may block), then Then, on the strand, with what Work threw. Work runs
  // on the calling I/O thread when another I/O thread stays free for reads and writes and
  // no work waits for a thread, else on the runtime's handler pool
  // (TIoRuntime::PostHandlerNearby), where the works of each peer address take turns
  // while they wait. The connection does not end while Work runs; Then is dropped when it
  // was closed.
  void RunWork(std::function<void()> Work, TDoneHandler Then);

  // Closes the connection; any thread, any number of times. Pending reads and writes end
  // and their handlers are dropped; the connection ends once no work of it runs.
  void Close();
  // True once Close was called.
  bool ClosedLocally() const { return FClosing.load(); }

 private:
  friend class TTcpServer;
  struct TServerCore;
  TTcpConnection(std::shared_ptr<TServerCore> Server, boost::asio::ip::tcp::socket Socket);
  void Prepare();
  void ContinueRead();
  void Deliver(std::exception_ptr Error, std::string Bytes);
  void CloseOnStrand();
  void EndIfIdle();
  // The completion handler of one step of this connection's work, run on its strand
  // (GuardedStep.h): what the step throws (memory that cannot be had, a failing handler
  // of the listener) closes this connection at once and is logged (FailStep), instead
  // of reaching the I/O thread and leaving the connection unread.
  template <class TStep>
  auto Guarded(TStep Step);
  void FailStep(const char* What) noexcept;

  const std::shared_ptr<TServerCore> FServer;
  TIoStrand FStrand;
  boost::asio::ip::tcp::socket FSocket;
  boost::asio::steady_timer FWriteTimer;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
  std::shared_ptr<TObject> FData;
  TAdmission FAdmission;               // counts it in the runtime until it ends
  std::shared_ptr<TByteBudget> FBudget;  // the server's in-flight budget when it was accepted
  std::atomic<bool> FClosing{false};
  // The fields below belong to the strand.
  bool FClosed = false;
  bool FEnded = false;
  bool FPeerClosed = false;
  size_t FWorkRunning = 0;
  std::string FInput;  // received, not yet consumed from FInputPos on
  size_t FInputPos = 0;
  TReadHandler FReadHandler;
  size_t FReadCount = 0;  // 0: ReadSome
  uint64_t FBytesTicket = 0;  // of the budget request that waits, if any (it may have been granted since)
};

class TTcpServer {
 public:
  using TConnectionEvent = std::function<void(TTcpConnection& AContext)>;
  using TStartEvent = std::function<void(const std::shared_ptr<TTcpConnection>& AContext)>;
  using TLogEvent = std::function<void(const std::string& Text)>;

  explicit TTcpServer(TIoRuntime& Runtime);
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Events; set them while the server is inactive. Connect makes what goes in the data
  // slot; Start, right after the connection was listed, begins its reading; Disconnect
  // runs when it has ended. Exceptions escaping an event close the connection. Log
  // receives refused connections and accept failures.
  void SetOnConnect(TConnectionEvent Event);
  void SetOnStart(TStartEvent Event);
  void SetOnDisconnect(TConnectionEvent Event);
  void SetOnLog(TLogEvent Event);

  // The port to listen on at the next activation; 0 lets the system choose.
  void SetDefaultPort(uint16_t Port) { FDefaultPort = Port; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  // The port listened on while active; the default port otherwise.
  uint16_t Port() const;
  // Connections served at once; 0 counts as 1. Applies to connections accepted afterwards.
  void SetMaxConnections(size_t Value) { FRuntime.Connections().SetMost(Value); }
  size_t MaxConnections() const { return FRuntime.Connections().Most(); }
  // Connections from one peer address; 0 counts as 1. Applies to connections accepted
  // afterwards.
  void SetMaxConnectionsPerAddress(size_t Value) { FRuntime.Connections().SetMostPerAddress(Value); }
  size_t MaxConnectionsPerAddress() const { return FRuntime.Connections().MostPerAddress(); }
  // The payload bytes the connections of one peer address may hold; 0 counts as 1.
  // Applies from the next activation.
  void SetMaxBytesInFlightPerAddress(size_t Value);
  size_t MaxBytesInFlightPerAddress() const;

  // How long a stop and then the destructor wait for the connections (StopWaitMs until
  // set).
  void SetStopWaitMs(uint32_t Value) { FStopWaitMs = Value; }

  // With it, a port that cannot be bound at activation (another program holds it) is
  // waited for: the runtime binds again after a growing pause until it is bound or the
  // server is deactivated (TListenOptions::RetryBind); the log event hears of a later
  // failure for another reason and of the bind. Applies from the next activation.
  void SetPortRetry(bool Value) { FPortRetry = Value; }

  // Starts listening (throws korva::Exception when the port cannot be bound, unless the
  // port is waited for: see SetPortRetry) or stops: stops accepting (or waiting for the
  // port), closes every connection and waits for them (StopWaitMs at most).
  void SetActive(bool Value);
  // Activated: listening, or waiting for its port.
  bool Active() const { return FActive; }
  bool Listening() const { return FRuntime.Listening(); }
  // Why an activated server that waits for its port could not bind it ("Could not bind
  // socket on port N. <socket error>"); from the owner's thread.
  const std::string& PortProblem() const { return FPortProblem; }

  // The live connections, locked until the returned object goes.
  class TLockedList {
   public:
    using TList = std::vector<std::shared_ptr<TTcpConnection>>;
    TLockedList(TMutex& Lock, const TList& List) : FLock(Lock.native()), FList(&List) {}
    TList::const_iterator begin() const { return FList->begin(); }
    TList::const_iterator end() const { return FList->end(); }
    size_t size() const { return FList->size(); }

   private:
    std::unique_lock<std::mutex> FLock;
    const TList* FList;
  };
  TLockedList LockList() NO_THREAD_SAFETY_ANALYSIS;

  // Connections accepted that have not ended yet.
  size_t RunningCount() const;
  // The payload budget of the connections accepted since the last activation.
  std::shared_ptr<TByteBudget> Budget();

 private:
  friend class TTcpConnection;
  using TCore = TTcpConnection::TServerCore;
  void Activate() REQUIRES(FStateLock);
  void Deactivate() REQUIRES(FStateLock);
  // False when some still run after Ms.
  bool WaitForConnections(uint32_t Ms, bool AndJobs);

  TIoRuntime& FRuntime;
  std::atomic<uint16_t> FDefaultPort{0};
  std::atomic<bool> FActive{false};
  std::atomic<bool> FPortRetry{false};
  std::string FPortProblem;  // the owner's thread
  std::atomic<uint32_t> FStopWaitMs{StopWaitMs};
  const std::shared_ptr<TCore> FCore;
  TMutex FStateLock;  // serialises SetActive
};

// What a TTcpServer's connections and their work use of it, shared with them.
struct TTcpConnection::TServerCore {
  explicit TServerCore(TIoRuntime& ARuntime) : Runtime(ARuntime) {}

  // Calls the events (unless the server has gone); the I/O threads, one at a time per
  // connection. Exceptions of OnConnect and OnStart propagate; the others' are dropped.
  void Accepted(boost::asio::ip::tcp::socket Socket, const std::string& Address, TAdmission Admission,
                const std::shared_ptr<TServerCore>& Self);
  void Admit(const std::shared_ptr<TTcpConnection>& Connection);
  void ConnectionEnded(const std::shared_ptr<TTcpConnection>& Connection);
  void JobStarted();
  void JobEnded();
  void Log(const std::string& Text);

  // Used only while the runtime runs: a connection's strand handlers, which start all
  // work, never run after it stopped.
  TIoRuntime& Runtime;
  std::atomic<size_t> MaxBytesPerAddress{DefaultMaxBytesInFlightPerAddress};

  TSharedMutex EventLock;  // guards the events and Detached
  TTcpServer::TConnectionEvent OnConnect GUARDED_BY(EventLock), OnDisconnect GUARDED_BY(EventLock);
  TTcpServer::TStartEvent OnStart GUARDED_BY(EventLock);
  TTcpServer::TLogEvent OnLog GUARDED_BY(EventLock);
  bool Detached GUARDED_BY(EventLock) = false;  // the server has gone: no event is called

  TMutex ListLock;  // guards Connections, Accepting, Budget
  std::vector<std::shared_ptr<TTcpConnection>> Connections GUARDED_BY(ListLock);
  bool Accepting GUARDED_BY(ListLock) = false;
  // The payload bytes in flight, made at each activation; shared with the connections
  // and their leases, which handlers still queued may hold after the server has gone.
  std::shared_ptr<TByteBudget> Budget GUARDED_BY(ListLock) = MakeBudget(DefaultMaxBytesInFlightPerAddress);
  static std::shared_ptr<TByteBudget> MakeBudget(size_t PerAddress);

  TMutex RunLock;  // guards Running, Jobs
  std::condition_variable RunDone;
  size_t Running GUARDED_BY(RunLock) = 0;
  // Connection work on the runtime's handler pool or an I/O thread that may still hold a
  // connection; the destructor waits for it to reach zero (bounded).
  size_t Jobs GUARDED_BY(RunLock) = 0;
};

}  // namespace korva
