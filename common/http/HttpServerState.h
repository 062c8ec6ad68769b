// THttpServer::TState: what a THttpServer shares with its connections (options, routes,
// the closers of the open connections and the body bytes per address), and the two
// functions its accept loop hands an admitted connection to, one per stream kind.
// Internal to the HTTP layer: users of the server include HttpServer.h only.
//
// The server owns its state; every session holds it too (shared), so a session that
// outlives the server's Stop still reaches it. Threads: the I/O threads, the handler pool
// and the thread that starts and stops the server; Lock guards Sessions and Addresses
// (never held while calling out), RuntimeLock guards Running. The connections are counted
// by the runtime (each session holds its TAdmission).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "common/LoggerManager.h"
#include "common/http/HttpServer.h"
#include "common/platform/IoRuntime.h"

namespace korva {

// What the server shares with its connections.
struct THttpServer::TState {
  THttpServerOptions Options;
  THttpRouter Router;
  std::atomic<bool> Stopping{false};
  std::mutex Lock;  // guards Sessions, Addresses
  std::unordered_map<const void*, std::function<void()>> Sessions;  // closers of open connections
  // Per peer address: the body bytes its requests hold.
  std::unordered_map<std::string, size_t> Addresses;
  TIoRuntime* Runtime = nullptr;  // set while running; its handler pool runs the handlers
  // Held shared while a websocket handle reaches its connection, exclusively by Stop
  // before the I/O context goes; Running is false from then on.
  std::shared_mutex RuntimeLock;
  bool Running = false;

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

  // Forgets Session's closer (the session ended or became a websocket session).
  void Forget(const void* Session) {
    std::lock_guard lock(Lock);
    Sessions.erase(Session);
  }

  // Reserves Bytes of Address's body budget; false when they do not fit.
  bool ReserveBody(const std::string& Address, size_t Bytes) {
    std::lock_guard lock(Lock);
    size_t& held = Addresses[Address];
    if (held + Bytes > std::max(Options.BodyBytesPerAddress, Options.BodyLimit)) {
      if (held == 0) Addresses.erase(Address);
      return false;
    }
    held += Bytes;
    return true;
  }

  void ReleaseBody(const std::string& Address, size_t Bytes) {
    if (Bytes == 0) return;
    std::lock_guard lock(Lock);
    const auto share = Addresses.find(Address);
    if (share == Addresses.end()) return;
    share->second -= std::min(Bytes, share->second);
    if (share->second == 0) Addresses.erase(share);
  }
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
