#include "common/http/HttpServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Object.h"
#include "common/http/HttpServerState.h"
#include "common/platform/DescriptorLimit.h"

namespace korva {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {
// How long Stop waits for closed connections to finish before ending the threads anyway.
constexpr std::chrono::milliseconds StopGrace{2000};
// The pause after a failed accept (descriptors exhausted), so the loop does not spin.
constexpr std::chrono::milliseconds AcceptRetryPause{50};

using TState = THttpServer::TState;
}  // namespace

struct THttpServer::TRuntime {
  net::io_context Io;
  // The acceptor's completions, its retry timer and Stop's close run on one strand: with
  // several I/O threads they would otherwise touch the acceptor at the same time.
  net::strand<net::io_context::executor_type> AcceptStrand{net::make_strand(Io)};
  tcp::acceptor Acceptor{AcceptStrand};
  net::steady_timer RetryTimer{AcceptStrand};
  net::thread_pool Handlers;
  uint16_t Port = 0;
  std::vector<std::thread> Threads;

  explicit TRuntime(unsigned HandlerThreads) : Io(1), Handlers(HandlerThreads) {}
};

namespace {

void Accept(tcp::acceptor& Acceptor, net::steady_timer& RetryTimer, const std::shared_ptr<TState>& State) {
  // Each connection gets a strand of its own on the I/O context (not one inside the
  // acceptor's strand, which would serialise every connection).
  auto& io = static_cast<net::io_context&>(net::query(Acceptor.get_executor(), net::execution::context));
  Acceptor.async_accept(net::make_strand(io), [&Acceptor, &RetryTimer, State](
                                                                         beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !Acceptor.is_open() || State->Stopping) return;
    if (ec) {
      State->Log("Accept failed: " + ec.message());
      RetryTimer.expires_after(AcceptRetryPause);
      RetryTimer.async_wait([&Acceptor, &RetryTimer, State](beast::error_code waited) {
        if (!waited) Accept(Acceptor, RetryTimer, State);
      });
      return;
    }
    beast::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const std::string address = ignored ? std::string() : remote.address().to_string();
    std::string refusal;
    if (!State->Admit(address, refusal)) {
      State->Log("Connection refused: " + refusal);
      socket.close(ignored);
    } else {
      // A display's message is one write: sent at once, not held back until the
      // display acknowledges the previous one.
      socket.set_option(tcp::no_delay(true), ignored);
      if (State->Options.Tls)
        detail::RunTlsHttpSession(State, address, std::move(socket), *State->Options.Tls);
      else
        detail::RunPlainHttpSession(State, address, std::move(socket));
    }
    Accept(Acceptor, RetryTimer, State);
  });
}

}  // namespace

THttpServer::THttpServer(THttpServerOptions Options, THttpRouter Router) : FState(std::make_shared<TState>()) {
  FState->Options = std::move(Options);
  FState->Router = std::move(Router);
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Start() {
  if (FRuntime) return;
  const THttpServerOptions& options = FState->Options;
  if (options.Tls) {
    // Fail closed: a TLS server without a usable certificate and key does not start.
    SSL_CTX* context = options.Tls->native_handle();
    if (SSL_CTX_check_private_key(context) != 1) {
      ERR_clear_error();
      throw Exception("TLS is configured without a matching certificate and private key");
    }
    const long lowest = SSL_CTX_get_min_proto_version(context);
    if (lowest == 0 || lowest < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  }
  auto runtime = std::make_unique<TRuntime>(std::max(1u, options.HandlerThreads));
  try {
    const net::ip::address address =
        options.BindAddress.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(options.BindAddress);
    const tcp::endpoint endpoint(address, options.Port);
    runtime->Acceptor.open(endpoint.protocol());
    runtime->Acceptor.set_option(net::socket_base::reuse_address(true));
    runtime->Acceptor.bind(endpoint);
    runtime->Acceptor.listen(net::socket_base::max_listen_connections);
    runtime->Port = runtime->Acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw Exception("Could not bind socket to port " + std::to_string(options.Port) + ". " + e.code().message());
  }
  {
    // Every connection holds a descriptor: the cap leaves the others (the POS listener
    // above all) theirs.
    const uint64_t limit = DescriptorLimit();
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(options.MaxConnections, HttpConnectionShare(limit)));
    {
      std::lock_guard lock(FState->Lock);
      FState->ConnectionCap = cap;
    }
    if (cap < options.MaxConnections)
      FState->Log("Connections capped at " + std::to_string(cap) + " instead of " +
                  std::to_string(options.MaxConnections) + ": the open file limit is " + std::to_string(limit));
  }
  FState->Stopping = false;
  FState->Handlers = &runtime->Handlers;
  Accept(runtime->Acceptor, runtime->RetryTimer, FState);
  for (unsigned i = 0; i < std::max(1u, options.IoThreads); ++i)
    runtime->Threads.emplace_back([io = &runtime->Io] { io->run(); });
  FPort = runtime->Port;
  FRuntime = std::move(runtime);
  {
    std::unique_lock running(FState->RuntimeLock);
    FState->Running = true;
  }
  FActive = true;
}

void THttpServer::Stop() {
  if (!FRuntime) return;
  FState->Stopping = true;
  net::post(FRuntime->Acceptor.get_executor(), [runtime = FRuntime.get()] {
    beast::error_code ignored;
    runtime->Acceptor.close(ignored);
    runtime->RetryTimer.cancel();
  });
  {
    // The closers hold executors of the I/O context: they must go before it does.
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(FState->Lock);
      for (auto& [session, closer] : FState->Sessions) closers.push_back(closer);
    }
    for (auto& close : closers) close();
  }
  {
    std::unique_lock lock(FState->Lock);
    FState->Closed.wait_for(lock, StopGrace, [this] { return FState->Connections == 0; });
  }
  FRuntime->Handlers.join();
  FRuntime->Io.stop();
  for (std::thread& thread : FRuntime->Threads) thread.join();
  {
    // From here no handle reaches a connection, so none ends after the I/O context.
    std::unique_lock running(FState->RuntimeLock);
    FState->Running = false;
  }
  {
    std::lock_guard lock(FState->Lock);
    FState->Sessions.clear();  // closers left by connections that outlived the grace
  }
  FRuntime.reset();
  FState->Handlers = nullptr;
  FActive = false;
  FPort = 0;
}

bool THttpServer::Active() const { return FActive; }

uint16_t THttpServer::Port() const { return FPort; }

const THttpServerOptions& THttpServer::Options() const { return FState->Options; }

}  // namespace korva
