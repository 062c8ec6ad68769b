#include "common/platform/IoRuntime.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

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
// TAdmission, TConnectionCount

TAdmission& TAdmission::operator=(TAdmission&& Other) noexcept {
  if (this != &Other) {
    Reset();
    FCount = std::move(Other.FCount);
    FAddress = std::move(Other.FAddress);
  }
  return *this;
}

void TAdmission::Reset() {
  if (const auto count = std::move(FCount)) count->Release(FAddress);
  FCount = nullptr;
}

bool TConnectionCount::Admit(const std::string& Address, TAdmission& Admission, TRefusal& Refusal) {
  {
    TLockGuard lock(FLock);
    if (FOpen >= FMost) {
      Refusal = {false, FOpen};
      return false;
    }
    const auto share = FAddresses.find(Address);
    const size_t fromAddress = share == FAddresses.end() ? 0 : share->second;
    if (fromAddress >= FMostPerAddress) {
      Refusal = {true, fromAddress};
      return false;
    }
    ++FAddresses[Address];
    ++FOpen;
  }
  Admission = TAdmission();
  Admission.FCount = shared_from_this();
  Admission.FAddress = Address;
  return true;
}

void TConnectionCount::Release(const std::string& Address) {
  TLockGuard lock(FLock);
  --FOpen;
  const auto share = FAddresses.find(Address);
  if (share != FAddresses.end() && --share->second == 0) FAddresses.erase(share);
  FNone.notify_all();
}

size_t TConnectionCount::Open() {
  TLockGuard lock(FLock);
  return FOpen;
}

bool TConnectionCount::WaitUntilNone(std::chrono::milliseconds Bound) {
  const auto bound = std::chrono::milliseconds(ProgramEndMsLeft(static_cast<uint32_t>(Bound.count())));
  TUniqueLock lock(FLock);
  return FNone.wait_for(lock.native(), bound, [this]() NO_THREAD_SAFETY_ANALYSIS { return FOpen == 0; });
}

// ---------------------------------------------------------------------------------------
// TIoRuntime

TIoRuntime::TIoRuntime(TIoRuntimeOptions Options)
    : FOptions(std::move(Options)),
      // The hint is the number of threads that run the context: with one, Asio leaves
      // out the locking that several need.
      FContext(static_cast<int>(std::max(1u, FOptions.IoThreads))),
      FWorkGuard(asio::make_work_guard(FContext)),
      FCount(std::make_shared<TConnectionCount>()),
      FAcceptStrand(asio::make_strand(FContext)) {
  if (FOptions.HandlerThreads > 0)
    FHandlers = std::make_unique<THandlerPool>(FOptions.HandlerThreads, FOptions.HandlerThreadsMost,
                                               ThreadNameBase(FOptions.ThreadPrefix, "work"));
  for (unsigned i = 0; i < std::max(1u, FOptions.IoThreads); ++i) FIoThreads.emplace_back([this, i] { RunIoThread(i + 1); });
}

TIoRuntime::~TIoRuntime() { Stop(); }

void TIoRuntime::RunIoThread(unsigned Index) {
  SetCurrentThreadName(ThreadNameBase(FOptions.ThreadPrefix, "io") + "-" + std::to_string(Index));
  for (;;) {
    try {
      FContext.run();
      return;
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("");
    }
  }
}

void TIoRuntime::Report(const std::string& Text) {
  if (!FOptions.OnFailure) return;
  try {
    FOptions.OnFailure(Text);
  } catch (...) {
  }
}

TIoStrand TIoRuntime::MakeStrand() { return asio::make_strand(FContext); }

void TIoRuntime::PostHandler(std::function<void()> Handler) {
  if (!FHandlers) throw std::logic_error("The runtime has no handler pool");
  FHandlers->Post(std::move(Handler));
}

void TIoRuntime::PostHandlerNearby(std::function<void()> Handler) {
  if (FContext.get_executor().running_in_this_thread()) {
    size_t running = FNearbyHandlers.load();
    while (running + 1 < std::max(1u, FOptions.IoThreads))
      if (FNearbyHandlers.compare_exchange_weak(running, running + 1)) {
        // Deferred: it runs once the handler that posts it returns, outside its strand.
        asio::defer(FContext, [this, Handler = std::move(Handler)] {
          try {
            Handler();
          } catch (...) {
          }
          FNearbyHandlers.fetch_sub(1);
        });
        return;
      }
  }
  PostHandler(std::move(Handler));
}

void TIoRuntime::Stop() {
  TLockGuard lock(FStateLock);
  if (FStopped) return;
  FStopped = true;
  StopListeningLocked();
  // Handlers hold connections, whose I/O objects belong to the context: they run out
  // before the context stops.
  if (FHandlers) FHandlers->Join();
  FWorkGuard.reset();
  FContext.stop();
  for (std::thread& thread : FIoThreads) thread.join();
}

error_code TIoRuntime::Listen(const TListenOptions& Options, TAcceptEvents Events) {
  TLockGuard lock(FStateLock);
  if (FStopped) return asio::error::shut_down;
  StopListeningLocked();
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
  if (ec) return ec;
  FPort = acceptor->local_endpoint(ec).port();
  std::promise<void> started;
  asio::post(FAcceptStrand, [this, &started, &Options, &Events, acceptor = acceptor.release()] {
    FAcceptor.reset(acceptor);
    FRetryTimer = std::make_unique<asio::steady_timer>(FAcceptStrand);
    FEvents = std::move(Events);
    FListen = Options;
    FRetryPause = std::chrono::milliseconds(0);
    FLastAcceptError.clear();
    FFailedAccepts = 0;
    StartAccept();
    started.set_value();
  });
  started.get_future().wait();
  FListening = true;
  return {};
}

void TIoRuntime::StopListening() {
  TLockGuard lock(FStateLock);
  StopListeningLocked();
}

void TIoRuntime::StopListeningLocked() {
  if (!FListening) return;
  std::promise<void> stopped;
  asio::post(FAcceptStrand, [this, &stopped] {
    FRetryTimer.reset();
    FAcceptor.reset();  // a pending accept ends as aborted
    stopped.set_value();
  });
  stopped.get_future().wait();
  FListening = false;
  FPort = 0;
}

void TIoRuntime::StartAccept() {
  if (!FAcceptor) return;
  // Each connection gets a strand of its own, not one inside the accept strand (which
  // would serialise every connection).
  FAcceptor->async_accept(asio::make_strand(FContext),
                          asio::bind_executor(FAcceptStrand, [this](const error_code& ec, tcp::socket socket) {
                            OnAccept(ec, std::move(socket));
                          }));
}

void TIoRuntime::RetryAccept(const std::string& Reason) {
  FRetryPause = std::clamp(FRetryPause * 2, FListen.RetryFirst, std::max(FListen.RetryFirst, FListen.RetryMost));
  ++FFailedAccepts;
  const bool repeated = Reason == FLastAcceptError;
  FLastAcceptError = Reason;
  if (FEvents.Failed) {
    try {
      FEvents.Failed(Reason, repeated);
    } catch (...) {
    }
  }
  FRetryTimer->expires_after(FRetryPause);
  FRetryTimer->async_wait(asio::bind_executor(FAcceptStrand, [this](const error_code& ec) {
    if (!ec) StartAccept();
  }));
}

void TIoRuntime::OnAccept(const error_code& Error, tcp::socket Socket) {
  if (!FAcceptor) return;  // stopped
  if (Error) return RetryAccept(Error.message());
  try {
    if (FFailedAccepts > 0 && FEvents.Resumed) FEvents.Resumed(FFailedAccepts, FLastAcceptError);
    FFailedAccepts = 0;
    FRetryPause = std::chrono::milliseconds(0);
    FLastAcceptError.clear();
    error_code ec;
    const tcp::endpoint peer = Socket.remote_endpoint(ec);
    const std::string address = ec ? std::string("0.0.0.0") : PeerAddressText(peer.address());
    const uint16_t port = ec ? 0 : peer.port();
    TAdmission admission;
    TConnectionCount::TRefusal refusal;
    if (!FCount->Admit(address, admission, refusal)) {
      Socket.close(ec);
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
