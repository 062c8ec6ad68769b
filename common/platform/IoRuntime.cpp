#include "common/platform/IoRuntime.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "common/LogBudget.h"
#include "common/MessageThread.h"
#include "common/platform/HandlerPool.h"
#include "common/platform/ThreadName.h"

namespace korva {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// "<Prefix>-<Kind>", or Kind alone without a prefix.
std::string ThreadNameBase(const std::string& Prefix, const char* Kind) {
  return Prefix.empty() ? std::string(Kind) : Prefix + "-" + Kind;
}

}  // namespace

std::string PeerAddressText(const asio::ip::address& Address) {
  if (Address.is_v6() && Address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, Address.to_v6()).to_string();
  return Address.to_string();
}

// ---------------------------------------------------------------------------------------
// TIoRuntime

TIoRuntime::TCore::TCore(TIoRuntimeOptions AOptions)
    : Options(std::move(AOptions)),
      // The hint is the number of threads that run the context: with one, Asio leaves
      // out the locking that several need.
      Context(static_cast<int>(std::max(1u, Options.IoThreads))) {}

void TIoRuntime::TCore::Report(const std::string& Text) const {
  if (!Options.OnFailure) return;
  try {
    Options.OnFailure(Text);
  } catch (...) {
  }
}

TIoRuntime::TIoRuntime(TIoRuntimeOptions Options)
    : FCore(std::make_shared<TCore>(std::move(Options))),
      FWorkGuard(asio::make_work_guard(FCore->Context)),
      FCount(std::make_shared<TConnectionTable>()),
      FAcceptStrand(asio::make_strand(FCore->Context)) {
  const TIoRuntimeOptions& options = FCore->Options;
  if (options.HandlerThreads > 0)
    // A handler thread left running past Stop's bound keeps the context it posts to.
    FHandlers = std::make_unique<THandlerPool>(options.HandlerThreads, options.HandlerThreadsMost,
                                               ThreadNameBase(options.ThreadPrefix, "work"), FCore);
  for (unsigned i = 0; i < std::max(1u, options.IoThreads); ++i)
    FIoThreads.emplace_back([core = FCore, i] { RunIoThread(core, i + 1); });
}

TIoRuntime::~TIoRuntime() { Stop(); }

void TIoRuntime::RunIoThread(const std::shared_ptr<TCore>& Core, unsigned Index) {
  SetCurrentThreadName(ThreadNameBase(Core->Options.ThreadPrefix, "io") + "-" + std::to_string(Index));
  for (;;) {
    try {
      Core->Context.run();
      break;
    } catch (const std::exception& e) {
      Core->Report(e.what());
    } catch (...) {
      Core->Report("");
    }
  }
  Core->IoEnds.MarkEnded();
}

TIoStrand TIoRuntime::MakeStrand() { return asio::make_strand(FCore->Context); }

void TIoRuntime::PostHandler(std::function<void()> Handler, const std::string& Key) {
  if (!FHandlers) throw std::logic_error("The runtime has no handler pool");
  FHandlers->Post(std::move(Handler), Key);
}

size_t TIoRuntime::QueuedHandlers() const { return FHandlers ? FHandlers->QueuedCount() : 0; }

void TIoRuntime::PostHandlerNearby(std::function<void()> Handler, const std::string& Key) {
  TCore& core = *FCore;
  // A handler that waits for a pool thread is never overtaken by one posted after it.
  const bool waiting = FHandlers && FHandlers->QueuedCount() > 0;
  if (!waiting && core.Context.get_executor().running_in_this_thread()) {
    size_t running = core.NearbyHandlers.load();
    while (running + 1 < std::max(1u, core.Options.IoThreads))
      if (core.NearbyHandlers.compare_exchange_weak(running, running + 1)) {
        // Deferred: it runs once the handler that posts it returns, outside its strand.
        asio::defer(core.Context, [&core, Handler = std::move(Handler)] {
          try {
            Handler();
          } catch (...) {
          }
          core.NearbyHandlers.fetch_sub(1);
        });
        return;
      }
  }
  PostHandler(std::move(Handler), Key);
}

size_t TIoRuntime::Stop() {
  TLockGuard lock(FStateLock);
  if (FStopped) return 0;
  FStopped = true;
  const auto deadline = std::chrono::steady_clock::now() + StopBound();
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  StopListeningLocked(left());
  // Handlers hold connections, whose I/O objects belong to the context: they run out
  // before the context stops.
  size_t running = FHandlers ? FHandlers->Join(left()) : 0;
  FWorkGuard.reset();
  FCore->Context.stop();
  // A thread busy in a handler past the bound is left to end on its own: it keeps the core.
  running += FCore->IoEnds.JoinOrDetach(FIoThreads, left());
  return running;
}

std::chrono::milliseconds TIoRuntime::StopBound() const {
  return std::chrono::milliseconds(ProgramEndMsLeft(static_cast<uint32_t>(FCore->Options.StopWait.count())));
}

error_code TIoRuntime::Bind(const TListenOptions& Options, std::unique_ptr<tcp::acceptor>& Acceptor) {
  auto acceptor = std::make_unique<tcp::acceptor>(FAcceptStrand);
  error_code ec;
  tcp::endpoint endpoint;
  if (!Options.BindAddress.empty()) {
    const asio::ip::address address = asio::ip::make_address(Options.BindAddress, ec);
    if (ec) return ec;
    endpoint = tcp::endpoint(address, Options.Port);
    acceptor->open(endpoint.protocol(), ec);
  } else if (Options.DualStack) {
    // One IPv6 socket that also takes IPv4 connections; plain IPv4 where IPv6 is missing.
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), Options.Port);
    if (ec) {
      acceptor->close(ec);
      acceptor->open(tcp::v4(), ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), Options.Port);
    }
  } else {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), Options.Port);
    acceptor->open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) Acceptor = std::move(acceptor);
  return ec;
}

error_code TIoRuntime::Listen(const TListenOptions& Options, TAcceptEvents Events) {
  TLockGuard lock(FStateLock);
  if (FStopped) return asio::error::shut_down;
  StopListeningLocked(StopBound());
  std::unique_ptr<tcp::acceptor> acceptor;
  const error_code ec = Bind(Options, acceptor);
  // An address that is no address never binds: only a port is waited for.
  const bool wait = ec && Options.RetryBind && ec != asio::error::invalid_argument;
  if (ec && !wait) return ec;
  if (!ec) {
    error_code ignored;
    FPort = acceptor->local_endpoint(ignored).port();
  }
  const uint64_t generation = ++FGeneration;
  // Before the strand has the listening: a port waited for is bound there.
  FListening = !ec;
  FWaitingForPort = wait;
  // Taken over by the accept strand; nothing waits for it: a StopListening posted later
  // runs after it.
  asio::post(FAcceptStrand, [this, Options, generation, reason = ec.message(), Events = std::move(Events),
                             acceptor = acceptor.release()]() mutable {
    FAcceptor.reset(acceptor);
    FRetryTimer = std::make_unique<asio::steady_timer>(FAcceptStrand);
    FEvents = std::move(Events);
    FListen = Options;
    FAcceptBackoff = TBackoff(Options.RetryFirst, Options.RetryMost);
    FLastAcceptError.clear();
    if (FAcceptor) return StartAccept();
    FBindBackoff = TBackoff(Options.BindRetryFirst, Options.BindRetryMost);
    FLastBindError = reason;
    ScheduleBind(generation);
  });
  return ec;
}

void TIoRuntime::ScheduleBind(uint64_t Generation) {
  FRetryTimer->expires_after(FBindBackoff.Next());
  FRetryTimer->async_wait(asio::bind_executor(FAcceptStrand, [this, Generation](const error_code& ec) {
    if (!ec && Generation == FGeneration) RetryBind(Generation);
  }));
}

void TIoRuntime::RetryBind(uint64_t Generation) {
  std::unique_ptr<tcp::acceptor> acceptor;
  const error_code ec = Bind(FListen, acceptor);
  if (ec) {
    const bool repeated = ec.message() == FLastBindError;
    FLastBindError = ec.message();
    if (FEvents.BindFailed) {
      try {
        FEvents.BindFailed(FLastBindError, repeated);
      } catch (...) {
      }
    }
    return ScheduleBind(Generation);
  }
  FAcceptor = std::move(acceptor);
  error_code ignored;
  FPort = FAcceptor->local_endpoint(ignored).port();
  FListening = true;
  FWaitingForPort = false;
  if (FEvents.Bound) {
    try {
      FEvents.Bound(FPort, FBindBackoff.Attempts());
    } catch (...) {
    }
  }
  StartAccept();
}

void TIoRuntime::StopListening() {
  TLockGuard lock(FStateLock);
  StopListeningLocked(StopBound());
}

void TIoRuntime::StopListeningLocked(std::chrono::milliseconds Bound) {
  if (!FListening && !FWaitingForPort) return;
  ++FGeneration;  // a bind attempt handed to the strand before does nothing
  FListening = false;
  FWaitingForPort = false;
  FPort = 0;
  // The accept strand never blocks and an I/O thread is always free for it, so this
  // ends at once; the bound only keeps a stuck runtime from holding its owner.
  auto stopped = std::make_shared<std::promise<void>>();
  asio::post(FAcceptStrand, [this, stopped] {
    FRetryTimer.reset();
    FAcceptor.reset();  // a pending accept ends as aborted
    // A bind that succeeded on the strand after the flags above were cleared.
    FListening = false;
    FWaitingForPort = false;
    FPort = 0;
    stopped->set_value();
  });
  if (stopped->get_future().wait_for(Bound) != std::future_status::ready)
    FCore->Report("The accept loop did not stop within " + std::to_string(Bound.count()) + " ms");
}

void TIoRuntime::StartAccept() {
  if (!FAcceptor) return;
  // Each connection gets a strand of its own, not one inside the accept strand (which
  // would serialise every connection).
  FAcceptor->async_accept(asio::make_strand(FCore->Context),
                          asio::bind_executor(FAcceptStrand, [this](const error_code& ec, tcp::socket socket) {
                            OnAccept(ec, std::move(socket));
                          }));
}

void TIoRuntime::RetryAccept(const std::string& Reason) {
  const std::chrono::milliseconds pause = FAcceptBackoff.Next();
  const bool repeated = Reason == FLastAcceptError;
  FLastAcceptError = Reason;
  if (FEvents.Failed) {
    try {
      FEvents.Failed(Reason, repeated);
    } catch (...) {
    }
  }
  FRetryTimer->expires_after(pause);
  FRetryTimer->async_wait(asio::bind_executor(FAcceptStrand, [this](const error_code& ec) {
    if (!ec) StartAccept();
  }));
}

void TIoRuntime::OnAccept(const error_code& Error, tcp::socket Socket) {
  if (!FAcceptor) return;  // stopped
  if (Error) return RetryAccept(Error.message());
  try {
    if (FAcceptBackoff.Attempts() > 0 && FEvents.Resumed) FEvents.Resumed(FAcceptBackoff.Attempts(), FLastAcceptError);
    FAcceptBackoff.Reset();
    FLastAcceptError.clear();
    error_code ec;
    const tcp::endpoint peer = Socket.remote_endpoint(ec);
    const std::string address = ec ? std::string("0.0.0.0") : PeerAddressText(peer.address());
    const uint16_t port = ec ? 0 : peer.port();
    TAdmission admission;
    TConnectionTable::TRefusal refusal;
    if (!FCount->Admit(address, admission, refusal)) {
      Socket.close(ec);
      const TLogPeerScope logFor(address);  // the refusal's line counts against the refused peer
      if (FEvents.Refused) FEvents.Refused(address, port, refusal);
    } else {
      FEvents.Accepted(std::move(Socket), address, port, std::move(admission));
    }
  } catch (const std::exception& e) {
    return RetryAccept(e.what());
  } catch (...) {
    return RetryAccept("unknown failure");
  }
  StartAccept();
}

}  // namespace korva
