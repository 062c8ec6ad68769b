#include "common/platform/TcpServer.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/LogBudget.h"
#include "common/MessageThread.h"
#include "common/platform/GuardedStep.h"

namespace korva {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kChunkSize = 64 * 1024;

std::exception_ptr TcpError(const error_code& ec) {
  return std::make_exception_ptr(ETcpError(ec.message()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TTcpConnection

TTcpConnection::TTcpConnection(std::shared_ptr<TServerCore> Server, tcp::socket Socket)
    : FServer(std::move(Server)),
      FStrand(FServer->Runtime.MakeStrand()),
      FSocket(std::move(Socket)),
      FWriteTimer(FStrand) {}

TTcpConnection::~TTcpConnection() = default;

template <class TStep>
auto TTcpConnection::Guarded(TStep Step) {
  return GuardedStep(shared_from_this(), std::move(Step),
                     [](TTcpConnection& Self, const char* What) noexcept { Self.FailStep(What); });
}

void TTcpConnection::FailStep(const char* What) noexcept {
  try {
    FServer->Log("Connection from " + FPeerIP + ":" + std::to_string(FPeerPort) +
                 " closed: its work failed. Reason : " + What);
  } catch (...) {
  }
  try {
    CloseOnStrand();
  } catch (...) {
    error_code ignored;
    FSocket.close(ignored);
  }
}

void TTcpConnection::Prepare() {
  error_code ec;
  const tcp::endpoint peer = FSocket.remote_endpoint(ec);
  if (!ec) {
    FPeerIP = PeerAddressText(peer.address());
    FPeerPort = peer.port();
  }
  FSocket.set_option(tcp::no_delay(true), ec);  // the one-byte answers must not wait
  FSocket.non_blocking(true, ec);
}

void TTcpConnection::ReadExactly(size_t Count, TReadHandler Handler) {
  FReadCount = Count == 0 ? 1 : Count;
  FReadHandler = std::move(Handler);
  ContinueRead();
}

void TTcpConnection::ReadSome(TReadHandler Handler) {
  FReadCount = 0;
  FReadHandler = std::move(Handler);
  ContinueRead();
}

void TTcpConnection::Deliver(std::exception_ptr Error, std::string Bytes) {
  // Always through the strand's queue: frames already buffered must not nest handlers.
  // Deferred: the handler follows on this I/O thread rather than waking the other one.
  asio::defer(FStrand, Guarded([handler = std::move(FReadHandler), Error,
                                bytes = std::move(Bytes)](TTcpConnection& Self) mutable {
    if (Self.FClosed) return;
    const TLogPeerScope peer(Self.FPeerIP);  // what the handler logs counts against the peer
    handler(Error, std::move(bytes));
  }));
  FReadHandler = nullptr;
}

void TTcpConnection::ContinueRead() {
  if (FClosed || !FReadHandler) return;
  const size_t available = FInput.size() - FInputPos;
  if (FReadCount > 0 ? available >= FReadCount : available > 0) {
    const size_t take = FReadCount > 0 ? FReadCount : available;
    std::string bytes = FInput.substr(FInputPos, take);
    FInputPos += take;
    if (FInputPos == FInput.size()) {
      FInput.clear();
      FInputPos = 0;
    }
    Deliver(nullptr, std::move(bytes));
    return;
  }
  if (FPeerClosed) {
    if (FReadCount > 0)
      Deliver(std::make_exception_ptr(ETcpClosedGracefully()), {});
    else
      Deliver(nullptr, {});
    return;
  }
  // Wait for readiness first: an idle connection holds no buffer.
  FSocket.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(FStrand, Guarded([](TTcpConnection& Self, const error_code& ec) {
                       if (Self.FClosed) return;
                       if (ec) return Self.Deliver(TcpError(ec), {});
                       if (Self.FInputPos > 0) {
                         Self.FInput.erase(0, Self.FInputPos);
                         Self.FInputPos = 0;
                       }
                       // Read into the I/O thread's scratch buffer: a connection's input
                       // grows by what arrived, never by a whole chunk to be cut back.
                       thread_local std::vector<char> scratch;
                       if (scratch.empty()) scratch.resize(kChunkSize);
                       error_code readError;
                       const size_t n = Self.FSocket.read_some(asio::buffer(scratch), readError);
                       if (n > 0) Self.FAdmission.Touch();
                       Self.FInput.append(scratch.data(), n);
                       if (readError == asio::error::eof)
                         Self.FPeerClosed = true;
                       else if (readError && readError != asio::error::would_block && readError != asio::error::try_again)
                         return Self.Deliver(TcpError(readError), {});
                       Self.ContinueRead();
                     })));
}

void TTcpConnection::Write(std::string Bytes, TDoneHandler Handler) {
  auto data = std::make_shared<std::string>(std::move(Bytes));
  size_t sent = 0;
  if (FStrand.running_in_this_thread() && !FClosed && FSocket.non_blocking()) {
    // Most writes fit in the socket's buffer: sent here, with no timer armed, and the
    // handler follows on this I/O thread rather than waking another one.
    error_code ec;
    sent = FSocket.send(asio::buffer(*data), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec || sent == data->size()) {
      asio::defer(FStrand, Guarded([error = ec ? TcpError(ec) : nullptr,
                                    handler = std::move(Handler)](TTcpConnection& Self) {
        if (!Self.FClosed) handler(error);
      }));
      return;
    }
  }
  auto timedOut = std::make_shared<bool>(false);
  FWriteTimer.expires_after(std::chrono::milliseconds(WriteTimeoutMs));
  FWriteTimer.async_wait([self = shared_from_this(), timedOut](const error_code& ec) {
    if (ec || self->FClosed) return;
    *timedOut = true;
    error_code ignored;
    self->FSocket.cancel(ignored);
  });
  asio::async_write(FSocket, asio::buffer(*data) + sent,
                    asio::bind_executor(FStrand, Guarded([data, timedOut, handler = std::move(Handler)](
                                                             TTcpConnection& Self, const error_code& ec, size_t) {
                      Self.FWriteTimer.cancel();
                      if (Self.FClosed) return;
                      if (*timedOut) return handler(std::make_exception_ptr(ETcpError("Write timed out")));
                      handler(ec ? TcpError(ec) : nullptr);
                    })));
}

void TTcpConnection::AcquireBytes(size_t Bytes, std::function<void(std::shared_ptr<TByteLease>)> Granted) {
  FBytesTicket = 0;
  uint64_t ticket = 0;
  const TByteBudget::TAnswer answer = FBudget->Acquire(
      FAdmission.Record(), Bytes,
      [self = shared_from_this(), Granted = std::move(Granted)](TByteLease lease) {
        auto shared = std::make_shared<TByteLease>(std::move(lease));
        // Deferred: granted at once, the read follows on this I/O thread; granted by a
        // release on another thread, it wakes an I/O thread like a post.
        asio::defer(self->FStrand, self->Guarded([Granted, shared](TTcpConnection& Self) {
          if (!Self.FClosed) Granted(shared);
        }));
      },
      {}, &ticket);
  // A request still waiting when the connection closes is withdrawn (CloseOnStrand).
  if (answer == TByteBudget::TAnswer::Waiting) FBytesTicket = ticket;
}

void TTcpConnection::RunWork(std::function<void()> Work, TDoneHandler Then) {
  ++FWorkRunning;
  auto finish = [self = shared_from_this(), Then = std::move(Then)](std::exception_ptr error) mutable {
    auto& strand = self->FStrand;
    // From an I/O thread (a work run there) it follows on that thread; from a pool
    // thread it wakes an I/O thread.
    asio::defer(strand, self->Guarded([Then = std::move(Then), error](TTcpConnection& Self) {
      --Self.FWorkRunning;
      if (Self.FClosed) return Self.EndIfIdle();
      const TLogPeerScope peer(Self.FPeerIP);
      Then(error);
    }));
  };
  // The job holds the server's core: its end is counted even after the server has gone.
  std::shared_ptr<TServerCore> server = FServer;
  server->JobStarted();
  try {
    // The job lets go of the connection (and of everything its work holds) before it
    // counts itself done: the server's destructor waits for that count, so the last
    // reference to a connection never outlives the I/O context its objects belong to.
    // The works of one peer (an IPv6 one by its /64) take turns with those of the others.
    server->Runtime.PostHandlerNearby([server, Work = std::move(Work), finish, peerIP = FPeerIP]() mutable {
      {
        std::exception_ptr error;
        try {
          const TLogPeerScope peer(std::move(peerIP));
          auto work = std::move(Work);
          work();
        } catch (...) {
          error = std::current_exception();
        }
        auto done = std::move(finish);
        done(error);
      }
      server->JobEnded();
    }, PeerShare(FPeerIP));
  } catch (...) {
    server->JobEnded();
    finish(std::current_exception());  // no thread for it
  }
}

void TTcpConnection::Close() {
  if (FClosing.exchange(true)) return;
  asio::post(FStrand, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void TTcpConnection::CloseOnStrand() {
  FClosing = true;
  if (FClosed) return;
  FClosed = true;
  FReadHandler = nullptr;
  if (FBytesTicket != 0) FBudget->Cancel(std::exchange(FBytesTicket, 0));
  error_code ec;
  FWriteTimer.cancel();
  FSocket.shutdown(tcp::socket::shutdown_both, ec);
  FSocket.close(ec);
  EndIfIdle();
}

void TTcpConnection::EndIfIdle() {
  if (FEnded || FWorkRunning > 0) return;
  FEnded = true;
  FServer->ConnectionEnded(shared_from_this());
}

// ---------------------------------------------------------------------------------------
// TTcpServer

TTcpServer::TTcpServer(TIoRuntime& Runtime) : FRuntime(Runtime), FCore(std::make_shared<TCore>(Runtime)) {
  FRuntime.Connections().SetMost(DefaultMaxConnections);
  FRuntime.Connections().SetMostPerAddress(DefaultMaxConnectionsPerAddress);
}

TTcpServer::~TTcpServer() {
  SetActive(false);
  // Connections that outlived the bounded wait of the deactivation, and work that may
  // still hold one, get as long again; what is left after that keeps the core alive and
  // no longer reaches the owner through the events.
  if (!WaitForConnections(FStopWaitMs, true))
    FCore->Log("Connections or their work still running after the stop; left to end on their own");
  {
    TBasicLockGuard<TSharedMutex> lock(FCore->EventLock);
    FCore->Detached = true;
    FCore->OnConnect = nullptr;
    FCore->OnDisconnect = nullptr;
    FCore->OnStart = nullptr;
    FCore->OnLog = nullptr;
  }
  // The list no longer holds what is left (those connections hold the core).
  TLockGuard lock(FCore->ListLock);
  FCore->Connections.clear();
}

void TTcpServer::SetOnConnect(TConnectionEvent Event) {
  TBasicLockGuard<TSharedMutex> lock(FCore->EventLock);
  FCore->OnConnect = std::move(Event);
}

void TTcpServer::SetOnStart(TStartEvent Event) {
  TBasicLockGuard<TSharedMutex> lock(FCore->EventLock);
  FCore->OnStart = std::move(Event);
}

void TTcpServer::SetOnDisconnect(TConnectionEvent Event) {
  TBasicLockGuard<TSharedMutex> lock(FCore->EventLock);
  FCore->OnDisconnect = std::move(Event);
}

void TTcpServer::SetOnLog(TLogEvent Event) {
  TBasicLockGuard<TSharedMutex> lock(FCore->EventLock);
  FCore->OnLog = std::move(Event);
}

void TTcpServer::SetMaxBytesInFlightPerAddress(size_t Value) { FCore->MaxBytesPerAddress = Value == 0 ? 1 : Value; }

size_t TTcpServer::MaxBytesInFlightPerAddress() const { return FCore->MaxBytesPerAddress; }

TTcpServer::TLockedList TTcpServer::LockList() { return TLockedList(FCore->ListLock, FCore->Connections); }

std::shared_ptr<TByteBudget> TTcpServer::Budget() {
  TLockGuard lock(FCore->ListLock);
  return FCore->Budget;
}

uint16_t TTcpServer::Port() const {
  const uint16_t bound = FRuntime.Port();  // 0 while the port is waited for
  return FActive && bound != 0 ? bound : FDefaultPort.load();
}

size_t TTcpServer::RunningCount() const {
  TLockGuard lock(FCore->RunLock);
  return FCore->Running;
}

void TTcpServer::SetActive(bool Value) {
  TLockGuard lock(FStateLock);
  if (Value == FActive) return;
  if (Value)
    Activate();
  else
    Deactivate();
}

void TTcpServer::Activate() {
  {
    TLockGuard lock(FCore->ListLock);
    FCore->Accepting = true;
    FCore->Budget = TCore::MakeBudget(FCore->MaxBytesPerAddress);
  }
  // The accept events hold the core, not the server: an accept that was under way when
  // the listening stopped finds the server's core, whatever has gone.
  TAcceptEvents events;
  events.Accepted = [core = FCore](tcp::socket&& Socket, const std::string& Address, uint16_t,
                                   TAdmission&& Admission) {
    core->Accepted(std::move(Socket), Address, std::move(Admission), core);
  };
  events.Refused = [core = FCore](const std::string& Address, uint16_t Port, const TConnectionTable::TRefusal& Refusal) {
    const std::string text = Address + ":" + std::to_string(Port);
    if (!Refusal.PerAddress)
      core->Log("Connection from " + text + " refused: " + std::to_string(Refusal.Open) +
                " connections are open, the most this listener serves");
    else
      core->Log("Connection from " + text + " refused: " + std::to_string(Refusal.Open) + " connections from " +
                PeerShare(Address) + " are open, the most this listener serves one address");
  };
  events.Failed = [core = FCore](const std::string& Reason, bool Repeated) {
    if (!Repeated)  // once per kind of failure, not once per retry
      core->Log("Accepting a connection failed, retrying. Reason : " + Reason);
  };
  events.Resumed = [core = FCore](size_t Attempts, const std::string& LastReason) {
    // The failure's own line may have been lost for want of descriptors.
    core->Log("Accepting connections again after " + std::to_string(Attempts) + " failed attempts. Last reason : " +
              LastReason);
  };
  const uint16_t port = FDefaultPort;
  events.BindFailed = [core = FCore, port](const std::string& Reason, bool Repeated) {
    if (!Repeated) core->Log("Could not bind socket on port " + std::to_string(port) + ". " + Reason + "; it is tried again until it is free");
  };
  events.Bound = [core = FCore](uint16_t Port, size_t Attempts) {
    core->Log("Listening on port " + std::to_string(Port) + " after " + std::to_string(Attempts) +
              " failed attempts");
  };
  const error_code ec = FRuntime.Listen({.DualStack = true, .Port = port, .RetryBind = FPortRetry}, std::move(events));
  FPortProblem = ec ? "Could not bind socket on port " + std::to_string(port) + ". " + ec.message() : std::string();
  if (ec && !FRuntime.WaitingForPort()) {
    TLockGuard lock(FCore->ListLock);
    FCore->Accepting = false;
    throw Exception(FPortProblem);
  }
  FActive = true;
}

void TTcpServer::Deactivate() {
  FRuntime.StopListening();
  {
    TLockGuard lock(FCore->ListLock);
    FCore->Accepting = false;
    for (const auto& connection : FCore->Connections) connection->Close();
  }
  FActive = false;
  FPortProblem.clear();
  WaitForConnections(FStopWaitMs, false);
}

bool TTcpServer::WaitForConnections(uint32_t Ms, bool AndJobs) {
  TUniqueLock lock(FCore->RunLock);
  return FCore->RunDone.wait_for(lock.native(), std::chrono::milliseconds(ProgramEndMsLeft(Ms)),
                                 [this, AndJobs]() NO_THREAD_SAFETY_ANALYSIS {
                                   return FCore->Running == 0 && (!AndJobs || FCore->Jobs == 0);
                                 });
}

// ---------------------------------------------------------------------------------------
// TTcpConnection::TServerCore

void TTcpConnection::TServerCore::Log(const std::string& Text) {
  TReadLock<TSharedMutex> lock(EventLock);
  if (Detached || !OnLog) return;
  try {
    OnLog(Text);
  } catch (...) {
  }
}

void TTcpConnection::TServerCore::JobStarted() {
  TLockGuard lock(RunLock);
  ++Jobs;
}

void TTcpConnection::TServerCore::JobEnded() {
  TLockGuard lock(RunLock);
  --Jobs;
  RunDone.notify_all();
}

void TTcpConnection::TServerCore::Accepted(tcp::socket Socket, const std::string& Address, TAdmission Admission,
                                           const std::shared_ptr<TServerCore>& Self) {
  std::shared_ptr<TTcpConnection> connection(new TTcpConnection(Self, std::move(Socket)));
  {
    TLockGuard lock(ListLock);
    connection->FBudget = Budget;
  }
  connection->FAdmission = std::move(Admission);
  connection->Prepare();
  // Closed to make room for another address's connection or bytes (Admission.h).
  connection->FAdmission.SetCloser([weak = std::weak_ptr<TTcpConnection>(connection), core = Self,
                                    peer = Address + ":" + std::to_string(connection->FPeerPort)](
                                       const std::string& Why) {
    core->Log("Connection from " + peer + " closed " + Why);
    if (const auto connection = weak.lock()) connection->Close();
  });
  {
    TLockGuard lock(RunLock);
    ++Running;
  }
  asio::post(connection->FStrand, [connection] { connection->FServer->Admit(connection); });
}

std::shared_ptr<TByteBudget> TTcpConnection::TServerCore::MakeBudget(size_t PerAddress) {
  return std::make_shared<TByteBudget>(TByteBudgetOptions{.Capacity = MaxBytesInFlight, .PerAddress = PerAddress});
}

void TTcpConnection::TServerCore::Admit(const std::shared_ptr<TTcpConnection>& Connection) {
  try {
    TReadLock<TSharedMutex> events(EventLock);
    if (!Detached && OnConnect) OnConnect(*Connection);
    bool listed = false;
    {
      TLockGuard lock(ListLock);
      if (Accepting && !Detached) {
        Connections.push_back(Connection);
        listed = true;
      }
    }
    if (!listed) return Connection->CloseOnStrand();
    if (OnStart) OnStart(Connection);
  } catch (const std::exception& e) {
    Log(std::string("A connection failed to start. Reason : ") + e.what());
    Connection->CloseOnStrand();
  }
}

void TTcpConnection::TServerCore::ConnectionEnded(const std::shared_ptr<TTcpConnection>& Connection) {
  {
    TLockGuard lock(ListLock);
    std::erase(Connections, Connection);
  }
  Connection->FAdmission.Reset();
  {
    TReadLock<TSharedMutex> events(EventLock);
    try {
      if (!Detached && OnDisconnect) OnDisconnect(*Connection);
    } catch (...) {
    }
  }
  Connection->SetData(nullptr);
  TLockGuard lock(RunLock);
  --Running;
  RunDone.notify_all();
}

}  // namespace korva
