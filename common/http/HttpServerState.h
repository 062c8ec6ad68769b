// THttpServer::TState: what a THttpServer shares with its connections (options, routes,
// the open connections and their counts per address), and the two functions its acceptor
// hands an admitted connection to, one per stream kind. Internal to the HTTP layer: users
// of the server include HttpServer.h only.
//
// The server owns its state; every session holds it too (shared), so a session that
// outlives the server's Stop still reaches it. Threads: the I/O threads, the handler pool
// and the thread that starts and stops the server; Lock guards Sessions, Connections and
// Addresses (never held while calling out), RuntimeLock guards Running.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/LoggerManager.h"
#include "common/http/HttpServer.h"

namespace korva {

// What the server shares with its connections.
struct THttpServer::TState {
  THttpServerOptions Options;
  THttpRouter Router;
  std::atomic<bool> Stopping{false};
  std::mutex Lock;  // guards Sessions, Connections, Addresses
  std::condition_variable Closed;
  std::unordered_map<const void*, std::function<void()>> Sessions;  // closers of open connections
  size_t Connections = 0;
  // Per peer address: its open connections and the body bytes its requests hold.
  struct TAddressShare {
    size_t Connections = 0;
    size_t BodyBytes = 0;
  };
  std::unordered_map<std::string, TAddressShare> Addresses;
  size_t ConnectionCap = 0;  // MaxConnections, lowered at Start to fit the descriptor limit
  boost::asio::thread_pool* Handlers = nullptr;  // set while running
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

  // Counts a new connection of Address; false (nothing counted) with the reason when a
  // cap is reached.
  bool Admit(const std::string& Address, std::string& Refusal) {
    std::lock_guard lock(Lock);
    if (Connections >= ConnectionCap) {
      Refusal = std::to_string(ConnectionCap) + " connections open";
      return false;
    }
    TAddressShare& share = Addresses[Address];
    if (share.Connections >= Options.MaxConnectionsPerAddress) {
      Refusal = std::to_string(share.Connections) + " connections open from " + Address;
      return false;
    }
    ++share.Connections;
    ++Connections;
    return true;
  }

  // Counts a connection that continues one already admitted (a websocket upgrade).
  void Count(const std::string& Address) {
    std::lock_guard lock(Lock);
    ++Addresses[Address].Connections;
    ++Connections;
  }

  // Ends what Admit or Count counted; Session's closer goes too.
  void Uncount(const void* Session, const std::string& Address) {
    std::lock_guard lock(Lock);
    Sessions.erase(Session);
    --Connections;
    const auto share = Addresses.find(Address);
    if (share != Addresses.end() && --share->second.Connections == 0 && share->second.BodyBytes == 0)
      Addresses.erase(share);
    Closed.notify_all();
  }

  // Reserves Bytes of Address's body budget; false when they do not fit.
  bool ReserveBody(const std::string& Address, size_t Bytes) {
    std::lock_guard lock(Lock);
    TAddressShare& share = Addresses[Address];
    if (share.BodyBytes + Bytes > std::max(Options.BodyBytesPerAddress, Options.BodyLimit)) return false;
    share.BodyBytes += Bytes;
    return true;
  }

  void ReleaseBody(const std::string& Address, size_t Bytes) {
    if (Bytes == 0) return;
    std::lock_guard lock(Lock);
    const auto share = Addresses.find(Address);
    if (share == Addresses.end()) return;
    share->second.BodyBytes -= std::min(Bytes, share->second.BodyBytes);
    if (share->second.Connections == 0 && share->second.BodyBytes == 0) Addresses.erase(share);
  }
};

namespace detail {

// Serves Socket, a connection admitted (counted) under Remote, as plain HTTP
// (HttpSessionPlain.cpp).
void RunPlainHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                         boost::asio::ip::tcp::socket&& Socket);

// Serves Socket, a connection admitted (counted) under Remote, over TLS with the server's
// context Tls, handshake first (HttpSessionTls.cpp).
void RunTlsHttpSession(const std::shared_ptr<THttpServer::TState>& State, const std::string& Remote,
                       boost::asio::ip::tcp::socket&& Socket, boost::asio::ssl::context& Tls);

}  // namespace detail

}  // namespace korva
