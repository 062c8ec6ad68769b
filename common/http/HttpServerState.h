// THttpServer::TState: what a THttpServer shares with its connections (options, routes,
// the closers of the open connections and the body bytes), and the two
// functions its accept loop hands an admitted connection to, one per stream kind.
// Internal to the HTTP layer: users of the server include HttpServer.h only.
//
// The server owns its state; every session holds it too (shared), so a session that
// outlives the server's Stop still reaches it. Threads: the I/O threads, the handler pool
// and the thread that starts and stops the server. Locking: FLock guards FSessions
// (never held while calling out); FRuntimeLock guards FRunning, held shared
// while a websocket handle reaches its connection (WhileRunning). The connections are
// counted by the runtime (each session holds its TAdmission).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/LoggerManager.h"
#include "common/http/HttpServer.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/Mutex.h"

namespace korva {

// The memory of a burst goes back to the system (ReturnFreeMemory, on the handler pool),
// at most once in BurstTrimPause; a give-back due sooner waits for the pause to end on a
// timer. A burst is either of:
// - at least HandshakeBurst TLS handshakes, once no connection holds a handshake's memory
//   any more;
// - a rise of the open connections by at least ConnectionBurst above the fewest since the
//   last give-back, once they have fallen back by half the rise or more (connections that
//   stay, displays, are no part of it). Its give-back waits BurstTrimPause, so that the
//   rest of the fall goes with it.
constexpr size_t HandshakeBurst = 64;
constexpr size_t ConnectionBurst = 256;
constexpr std::chrono::milliseconds BurstTrimPause{1000};

// What the server shares with its connections.
struct THttpServer::TState : std::enable_shared_from_this<THttpServer::TState> {
  THttpServerOptions Options;
  THttpRouter Router;
  std::atomic<bool> Stopping{false};
  TIoRuntime* Runtime = nullptr;  // set while running; its handler pool runs the handlers
  // The bytes of the request bodies being read and handled, per address and in all.
  std::shared_ptr<TByteBudget> Bodies;
  // The TLS handshakes in progress (a TLS server's), against MaxPendingHandshakes.
  std::shared_ptr<TConnectionTable> Handshakes;
  // The TLS connections that hold a handshake's memory (TBurstMemory, below) and
  // the handshakes ended since the memory was last given back; the open connections
  // (HTTP and websocket sessions alive) and the fewest and most of them since then; when
  // that was (steady clock, ms), and whether a give-back is on its way.
  std::atomic<size_t> HandshakesHeld{0};
  std::atomic<size_t> HandshakesSinceTrim{0};
  std::atomic<size_t> SessionsOpen{0};
  std::atomic<size_t> SessionsFewest{0};
  std::atomic<size_t> SessionsMost{0};
  std::atomic<int64_t> LastTrimMs{0};
  std::atomic<bool> TrimComing{false};

  // A TLS connection was accepted: it holds its handshake's memory until HandshakeGone.
  void HandshakeBegun() { ++HandshakesHeld; }

  // A TLS connection's handshake completed, or the memory of one whose handshake did not
  // was freed. Once none is held after a burst, the memory the burst freed goes back to
  // the system (HttpServer.cpp). Called from destructors: never throws.
  void HandshakeGone() noexcept;

  // A session (HTTP or websocket) was made: it counts as open until SessionGone.
  void SessionBegun() noexcept;

  // A session's memory was freed. Once the open ones have fallen back by half a burst's
  // rise, the memory goes back to the system (HttpServer.cpp). Called from destructors.
  void SessionGone() noexcept;

  void Log(const std::string& Text) const {
    if (!Options.LogPrefix.empty()) CurrentLoggerManager()->LogError(Options.LogPrefix, Text);
  }

  void ReportConnect(const std::string& Key, const std::string& Remote) const {
    try {
      if (Options.Connections.OnConnect) Options.Connections.OnConnect(Key, Remote);
    } catch (const std::exception& e) {
      Log("Connect handler failed for " + Remote + ": " + e.what());
    }
  }

  // Called from destructors: never throws.
  void ReportDisconnect(const std::string& Key, const std::string& Remote) const noexcept {
    try {
      if (Options.Connections.OnDisconnect) Options.Connections.OnDisconnect(Key, Remote);
    } catch (const std::exception& e) {
      Log("Disconnect handler failed for " + Remote + ": " + e.what());
    } catch (...) {
    }
  }

  // Closes a connection: with Force at once; without, one whose request is handled or
  // whose answer is being written is left to close itself once the answer is out.
  using TCloser = std::function<void(bool Force)>;

  // Registers the closer of Session, an open connection; Stop runs it.
  void Register(const void* Session, TCloser Closer) EXCLUDES(FLock) {
    TLockGuard lock(FLock);
    FSessions[Session] = std::move(Closer);
  }

  // Forgets Session's closer (the session ended or became a websocket session).
  void Forget(const void* Session) EXCLUDES(FLock) {
    TLockGuard lock(FLock);
    FSessions.erase(Session);
  }

  // The closers of the open connections, to be run outside the lock.
  std::vector<TCloser> Closers() EXCLUDES(FLock) {
    std::vector<TCloser> closers;
    TLockGuard lock(FLock);
    for (const auto& [session, closer] : FSessions) closers.push_back(closer);
    return closers;
  }

  // Drops the closers left by connections that outlived the stop's grace.
  void ForgetAll() EXCLUDES(FLock) {
    TLockGuard lock(FLock);
    FSessions.clear();
  }

  // Set by Start once the runtime runs; cleared by Stop, exclusively, before the I/O
  // context goes.
  void SetRunning(bool Value) EXCLUDES(FRuntimeLock) {
    TBasicLockGuard<TSharedMutex> lock(FRuntimeLock);
    FRunning = Value;
  }

  // Runs Action while the runtime runs, holding it running (shared) until Action returns;
  // false, with nothing run, once Stop has ended it. Action must not block.
  template <class TAction>
  bool WhileRunning(TAction&& Action) EXCLUDES(FRuntimeLock) {
    TReadLock<TSharedMutex> lock(FRuntimeLock);
    if (!FRunning) return false;
    Action();
    return true;
  }

 private:
  TMutex FLock;  // guards FSessions
  std::unordered_map<const void*, TCloser> FSessions GUARDED_BY(FLock);  // closers of open connections
  TSharedMutex FRuntimeLock;  // guards FRunning
  bool FRunning GUARDED_BY(FRuntimeLock) = false;

  // Gives the free memory back on the handler pool after Wait (a timer of the I/O
  // context), the next burst counted from then; once the server has stopped, nothing.
  void ReturnBurstMemory(std::chrono::milliseconds Wait) noexcept;
};

namespace detail {

// A session's part in the memory of a burst (TState), held from the session's first member
// to its last, so that what the session holds is freed before it lets go: a Session part
// counts it among the open connections; a Handshake part counts a TLS connection among
// those that hold a handshake's memory, from its accept until its handshake completes
// (Release) or its stream is gone. Made with no state, it holds nothing.
class TBurstMemory {
 public:
  enum class TPart { Session, Handshake };

  TBurstMemory(std::shared_ptr<THttpServer::TState> State, TPart Part) : FState(std::move(State)), FPart(Part) {
    if (!FState) return;
    if (FPart == TPart::Handshake)
      FState->HandshakeBegun();
    else
      FState->SessionBegun();
  }
  ~TBurstMemory() { Release(); }
  TBurstMemory(const TBurstMemory&) = delete;
  TBurstMemory& operator=(const TBurstMemory&) = delete;

  void Release() noexcept {
    const auto state = std::exchange(FState, nullptr);
    if (!state) return;
    if (FPart == TPart::Handshake)
      state->HandshakeGone();
    else
      state->SessionGone();
  }

 private:
  std::shared_ptr<THttpServer::TState> FState;
  const TPart FPart;
};

// Serves Socket, a connection of Remote counted by Admission, as plain HTTP
// (HttpSessionPlain.cpp).
void RunPlainHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                         boost::asio::ip::tcp::socket&& Socket, TAdmission&& Admission);

// Serves Socket, a connection of Remote counted by Admission, over TLS with the server's
// context Tls, handshake first (HttpSessionTls.cpp).
void RunTlsHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                       boost::asio::ip::tcp::socket&& Socket, boost::asio::ssl::context& Tls,
                       TAdmission&& Admission);

}  // namespace detail

}  // namespace korva
