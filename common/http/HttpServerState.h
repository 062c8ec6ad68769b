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
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/LoggerManager.h"
#include "common/http/HttpServer.h"
#include "common/platform/IoRuntime.h"
#include "common/platform/Mutex.h"

namespace korva {

// After a burst of at least this many TLS handshakes, the memory they held goes back to the
// system once no connection holds a handshake's memory any more; at most once in this
// pause, so a burst that ends sooner after the last give-back has its memory given back
// when the pause is over.
constexpr size_t HandshakeBurst = 64;
constexpr std::chrono::milliseconds HandshakeTrimPause{1000};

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
  // The TLS connections that hold a handshake's memory (THandshakeMemory, HttpSession.h),
  // the handshakes ended since the memory was last given back, when that was (steady
  // clock, ms), and whether a give-back is on its way (waiting for the pause to end).
  std::atomic<size_t> HandshakesHeld{0};
  std::atomic<size_t> HandshakesSinceTrim{0};
  std::atomic<int64_t> LastTrimMs{0};
  std::atomic<bool> TrimComing{false};

  // A TLS connection was accepted: it holds its handshake's memory until HandshakeGone.
  void HandshakeBegun() { ++HandshakesHeld; }

  // A TLS connection's handshake completed, or the memory of one whose handshake did not
  // was freed. Once none is held after a burst, the memory the burst freed goes back to
  // the system on the handler pool, at once or when HandshakeTrimPause since the last
  // give-back is over (HttpServer.cpp). Called from destructors: never throws.
  void HandshakeGone() noexcept;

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
