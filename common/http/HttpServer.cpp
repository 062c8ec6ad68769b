#include "common/http/HttpServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/LoggerManager.h"
#include "common/Object.h"
#include "common/http/HttpServerState.h"
#include "common/platform/DescriptorLimit.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/Memory.h"

namespace korva {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {
// How long Stop waits for its connections to end before ending the threads anyway: first
// (at most StopAnswerWait of it) for the handlers in flight and their answers, then for
// every connection closed.
constexpr std::chrono::milliseconds StopGrace{2000};
constexpr std::chrono::milliseconds StopAnswerWait{1000};
// After a failed accept (descriptors exhausted) the loop pauses, from the first pause
// doubling up to the longest, so it neither spins nor sleeps long once descriptors free.
constexpr std::chrono::milliseconds AcceptRetryFirst{50};
constexpr std::chrono::milliseconds AcceptRetryMost{1000};

using TState = THttpServer::TState;

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TState::HandshakeGone() noexcept {
  HandshakesSinceTrim.fetch_add(1);
  // The count is read once this connection has left the held ones: the one that leaves
  // last counts every handshake that left before it.
  if (HandshakesHeld.fetch_sub(1) != 1 || HandshakesSinceTrim.load() < HandshakeBurst) return;
  if (TrimComing.exchange(true)) return;  // the give-back on its way takes this memory too
  ReturnBurstMemory(std::chrono::milliseconds(
      std::max<int64_t>(0, LastTrimMs.load() + BurstTrimPause.count() - SteadyNowMs())));
}

void TState::SessionBegun() noexcept {
  const size_t open = SessionsOpen.fetch_add(1) + 1;
  // Written only when a connection raises the most since the last give-back.
  size_t most = SessionsMost.load();
  while (open > most && !SessionsMost.compare_exchange_weak(most, open)) {
  }
}

void TState::SessionGone() noexcept {
  const size_t open = SessionsOpen.fetch_sub(1) - 1;
  size_t fewest = SessionsFewest.load();
  while (open < fewest && !SessionsFewest.compare_exchange_weak(fewest, open)) {
  }
  fewest = std::min(fewest, open);
  const size_t most = SessionsMost.load();
  if (most < fewest + ConnectionBurst || open > fewest + (most - fewest) / 2) return;
  if (TrimComing.exchange(true)) return;  // the give-back on its way takes this memory too
  // A pause from now is a pause after the last give-back too; the rest of the fall goes
  // within it.
  ReturnBurstMemory(BurstTrimPause);
}

void TState::ReturnBurstMemory(std::chrono::milliseconds Wait) noexcept {
  bool started = false;
  try {
    started = WhileRunning([&] {
      if (Wait > std::chrono::milliseconds::zero()) {
        auto timer = std::make_shared<net::steady_timer>(Runtime->Context(), Wait);
        timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& Error) {
          const auto state = weak.lock();
          if (!state) return;
          if (Error)
            state->TrimComing = false;
          else
            state->ReturnBurstMemory(std::chrono::milliseconds::zero());
        });
        return;
      }
      LastTrimMs = SteadyNowMs();
      HandshakesSinceTrim = 0;
      const size_t open = SessionsOpen.load();  // the next burst rises from here
      SessionsFewest = open;
      SessionsMost = open;
      TrimComing = false;
      Runtime->PostHandler([] { ReturnFreeMemory(); });
    });
  } catch (...) {
    started = false;
  }
  if (!started) TrimComing = false;  // stopping: the memory goes with the server
}

THttpServer::THttpServer(THttpServerOptions Options, THttpRouter Router) : FState(std::make_shared<TState>()) {
  FState->Options = std::move(Options);
  FState->Router = std::move(Router);
  const THttpServerOptions& options = FState->Options;
  FState->Bodies = std::make_shared<TByteBudget>(
      TByteBudgetOptions{.Capacity = std::max(options.BodyBytesTotal, options.BodyLimit),
                         .PerAddress = std::max(options.BodyBytesPerAddress, options.BodyLimit)});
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
    // An idle connection (a display waiting for pushes, a handshake waiting for its
    // peer) holds no read and write buffers of its own.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    auto handshakes = std::make_shared<TConnectionTable>();
    handshakes->SetMost(options.MaxPendingHandshakes);
    // No handful of peers fills it either.
    handshakes->SetMostPerAddress(std::min(options.MaxConnectionsPerAddress,
                                           std::max<size_t>(1, options.MaxPendingHandshakes / MinPeersToFillATable)));
    handshakes->SetWhat("pending TLS handshakes");
    FState->Handshakes = std::move(handshakes);
  }
  const unsigned handlers = std::max(1u, options.HandlerThreads);
  auto runtime = std::make_unique<TIoRuntime>(TIoRuntimeOptions{.ThreadPrefix = options.ThreadPrefix,
                                                                .IoThreads = std::max(1u, options.IoThreads),
                                                                .HandlerThreads = handlers,
                                                                .HandlerThreadsMost = handlers,
                                                                .OnFailure = [State = FState](const std::string& Text) {
                                                                  State->Log("I/O work failed, its thread goes on. Reason : " +
                                                                             (Text.empty() ? "unknown failure" : Text));
                                                                }});
  {
    // Every connection holds a descriptor: the cap leaves the others (the POS listener
    // above all) theirs.
    const uint64_t limit = DescriptorLimit();
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(options.MaxConnections, HttpConnectionShare(limit)));
    runtime->Connections().SetMost(cap);
    runtime->Connections().SetMostPerAddress(options.MaxConnectionsPerAddress);
    if (cap < options.MaxConnections) {
      const std::string text = "Connections capped at " + std::to_string(cap) + " instead of " +
                               std::to_string(options.MaxConnections) + ": the open file limit is " +
                               std::to_string(limit);
      FState->Log(text);
      // Displays or sensors beyond the cap are refused: the journal hears of it once.
      std::string server = options.LogPrefix.empty() ? std::string("HTTP server") : options.LogPrefix;
      if (server.back() == '_') server.pop_back();
      server += " on port " + std::to_string(options.Port);
      TellJournalOnce("connection cap of " + server, server + ": " + text);
    }
  }
  FState->Stopping = false;
  FState->TrimComing = false;  // a give-back the last stop cut short
  FState->Runtime = runtime.get();
  TAcceptEvents events;
  events.Accepted = [State = FState](tcp::socket&& Socket, const std::string& Address, uint16_t,
                                     TAdmission&& Admission) {
    if (State->Stopping) return;
    beast::error_code ignored;
    // A display's message is one write: sent at once, not held back until the display
    // acknowledges the previous one.
    Socket.set_option(tcp::no_delay(true), ignored);
    if (State->Options.Tls)
      detail::RunTlsHttpSession(State, Address, std::move(Socket), *State->Options.Tls, std::move(Admission));
    else
      detail::RunPlainHttpSession(State, Address, std::move(Socket), std::move(Admission));
  };
  events.Refused = [State = FState](const std::string& Address, uint16_t, const TConnectionTable::TRefusal& Refusal) {
    State->Log("Connection refused: " + (Refusal.PerAddress
                                             ? std::to_string(Refusal.Open) + " connections open from " + PeerShare(Address)
                                             : std::to_string(Refusal.Open) + " connections open"));
  };
  events.Failed = [State = FState](const std::string& Reason, bool Repeated) {
    if (!Repeated) State->Log("Accept failed, retrying: " + Reason);  // once per kind, not per retry
  };
  events.Resumed = [State = FState](size_t Attempts, const std::string& LastReason) {
    // The failure's own line may have been lost for want of descriptors.
    State->Log("Accepting connections again after " + std::to_string(Attempts) +
               " failed attempts. Last reason : " + LastReason);
  };
  events.BindFailed = [OnPortWait = options.OnPortWait](const std::string& Reason, bool Repeated) {
    if (!Repeated && OnPortWait) OnPortWait(Reason);
  };
  events.Bound = [Listen = FListenState, OnListening = options.OnListening](uint16_t Port, size_t Attempts) {
    Listen->Port = Port;
    Listen->Waiting = false;
    Listen->Active = true;
    if (OnListening) OnListening(Port, Attempts);
  };
  // Before the listening: a port waited for may be bound before Listen has returned.
  FListenState->Waiting = options.RetryPort;
  const boost::system::error_code bound = runtime->Listen({.BindAddress = options.BindAddress,
                                                           .Port = options.Port,
                                                           .RetryFirst = AcceptRetryFirst,
                                                           .RetryMost = AcceptRetryMost,
                                                           .RetryBind = options.RetryPort},
                                                          std::move(events));
  FPortProblem.clear();
  if (bound) {
    FPortProblem = "Could not bind socket to port " + std::to_string(options.Port) + ". " + bound.message();
    if (!runtime->WaitingForPort()) {
      FState->Runtime = nullptr;
      FListenState->Waiting = false;
      throw Exception(FPortProblem);
    }
  } else {
    FListenState->Waiting = false;
    FListenState->Port = runtime->Port();
    FListenState->Active = true;
  }
  FRuntime = std::move(runtime);
  FState->SetRunning(true);
}

void THttpServer::Stop() {
  if (!FRuntime) return;
  FState->Stopping = true;
  FRuntime->StopListening();
  // An answer that a handler has made gets out: the idle connections close at once, those
  // whose request is handled or answered once the answer is written; what is left after
  // StopAnswerWait (a handler still busy, a peer that does not read) is closed then. The
  // closers hold executors of the I/O context: they go before it does.
  const auto started = std::chrono::steady_clock::now();
  for (auto& close : FState->Closers()) close(false);
  if (!FRuntime->Connections().WaitUntilNone(StopAnswerWait)) {
    for (auto& close : FState->Closers()) close(true);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    FRuntime->Connections().WaitUntilNone(std::max(StopGrace - waited, std::chrono::milliseconds(0)));
  }
  if (const size_t left = FRuntime->Stop())
    FState->Log(std::to_string(left) + " threads still running after the stop; left to end on their own");
  // From here no handle reaches a connection, so none ends after the I/O context.
  FState->SetRunning(false);
  FState->ForgetAll();  // closers left by connections that outlived the grace
  FRuntime.reset();
  FState->Runtime = nullptr;
  FListenState->Active = false;
  FListenState->Waiting = false;
  FListenState->Port = 0;
}

bool THttpServer::Active() const { return FListenState->Active; }

bool THttpServer::Waiting() const { return FListenState->Waiting; }

uint16_t THttpServer::Port() const { return FListenState->Port; }

const THttpServerOptions& THttpServer::Options() const { return FState->Options; }

}  // namespace korva
