// THttpServer: the one HTTP/1.1 server of the system (Boost.Beast), used by the SOAP
// sensor service and the plug-ins' REST and websocket servers.
//
// A server is declared by its options and a route table (HttpRouter.h), then started and
// stopped:
//   THttpRouter router;
//   router.Add("POST", "/soap*", SoapHandler).Add("*", "/*", InfoPage);
//   THttpServer server({.Port = 8093, .BodyLimit = 1 << 20}, std::move(router));
//   server.Start();   // throws when the port cannot be bound
//
// Connections are served asynchronously by a few I/O threads (IoThreads), so an idle
// keep-alive connection costs memory only; handlers run on a separate pool
// (HandlerThreads), where a handler that blocks (a database call, a relay to the main
// loop) delays only its own request. Every read and write has a deadline: ReadTimeout
// covers a request's header including the keep-alive wait before it, BodyTimeout its
// body once the header is in (a body that trickles is closed and logged), WriteTimeout
// one response. A request that expects "100-continue" gets it once its header is
// accepted (a refusal below is its final answer instead). A request whose body exceeds
// BodyLimit is answered 413 and its connection closed; malformed requests get 400, an oversized header 431, a transfer coding other
// than "chunked" 501; a path no route matches gets 404 "Not Found", a method the matching
// routes do not take 405 with "Allow". A handler that throws is answered 500 with
// {"statuscode":500,"errormessage":"..."}. At most MaxConnections connections are open at
// once (fewer when the open file limit is low: see HttpConnectionShare in
// common/platform/DescriptorLimit.h), at most MaxConnectionsPerAddress from one peer (an
// address, an IPv6 /64); beyond either new ones are closed at once and logged, except that
// a full table makes room by closing a connection that has completed no request, or one
// of the peer that holds the most for a peer that holds fewer (common/platform/Admission.h).
// Once the open connections (HTTP and websocket) have risen by ConnectionBurst or more
// above the fewest since the memory was last given back and fallen back by half the rise
// (a crowd gone, the displays that stay left), the memory their sessions freed goes back
// to the system BurstTrimPause later (ReturnFreeMemory; HttpServerState.h).
// The bodies being read and handled hold at most BodyBytesPerAddress for one peer and
// BodyBytesTotal for all (a body of unknown length counts as BodyLimit); a request beyond
// its peer's share, or with all held and nothing that may give way to it, is answered 503
// and its connection closed; otherwise it waits for bytes a silent holder gives up
// (within BodyTimeout). With Cors, every response carries
// the CORS headers (Access-Control-Allow-Origin
// CorsOrigin, -Methods CorsAllowMethods, -Headers CorsAllowHeaders) and every OPTIONS
// request is answered 200 with an empty body before routing (the plug-ins' displays and
// POS pages rely on exactly these texts).
//
// Stop closes the listener and every idle connection, lets the handlers in flight finish
// and their answers be written (at most a second, then it closes every connection left:
// it never waits on a peer beyond that), then ends the threads. A stopped server can be
// started again.
//
// TLS: with Options.Tls (a server context holding the certificate and key), every
// connection on the port is TLS 1.2 or newer (a lower minimum on the context is raised
// at Start): the handshake comes first and must complete within
// TlsHandshakeTimeout; a failed handshake (a plain-HTTP client, an old protocol, a peer
// that sends nothing) is logged and that connection dropped. The handshakes in progress
// have a table of their own (MaxPendingHandshakes, per peer MaxConnectionsPerAddress but
// at most a sixteenth of the table, MinPeersToFillATable):
// a full one takes the place of the pending handshake idle the longest. OpenSSL's
// buffers are given back while a connection is idle (SSL_MODE_RELEASE_BUFFERS), and once
// a burst of handshakes (HandshakeBurst or more) has ended and the last connection that
// failed its handshake is gone, the memory freed goes back to the system
// (ReturnFreeMemory; at most once every BurstTrimPause, a burst that ends sooner
// having its turn when the pause is over). HTTP, routes and websocket
// upgrades (wss) then work as over plain TCP. Start throws when the context has no
// matching certificate and key: a TLS server never falls back to plain HTTP.
//
// Each connection is a THttpSession<Stream> over a TCP or a TLS stream; the websocket
// upgrade hands a session's stream and request to a websocket session over the same stream.
//
// Threads: Start and Stop from one controlling thread; Active and Port from any thread.
// Handlers run concurrently on the handler pool and must be thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http/HttpRouter.h"

namespace boost::asio::ssl {
class context;
}

namespace korva {

class TIoRuntime;

// One accepted websocket connection. Send never blocks: the text goes into the
// connection's own outgoing queue (at most WebSocketQueueLimit messages); a connection
// whose queue overflows, or whose write of one message takes longer than
// WebSocketSendTimeout, is closed and logged, so a display that stops reading never
// delays the others. Every bound is the connection's own (its queue, its write, its
// system send buffer, WebSocketSendBuffer): what others on the same path do not read
// never closes one that reads. Any thread may call Send and Close. A connection may be kept after
// the server has stopped (or gone): Send then returns false and Close does nothing.
class TWebSocketConnection {
 public:
  virtual ~TWebSocketConnection() = default;
  // A new GUID text ("{XXXXXXXX-...}") made when the connection was accepted.
  virtual const std::string& Key() const = 0;
  // The request path of the upgrade (up to '?', not decoded).
  virtual const std::string& Path() const = 0;
  virtual const std::string& RemoteAddress() const = 0;
  // Queues Text as one text message, sent as a single frame. False when the connection is closed (or closes now
  // because its queue overflowed). The same bytes may be queued on many connections.
  virtual bool Send(std::shared_ptr<const std::string> Text) = 0;
  virtual void Close() = 0;
};

// What the server calls for websocket connections. OnOpen runs once the upgrade has been
// accepted; OnClose once when the connection has ended (also when the server stops).
// Both run on the server's I/O threads and must not block. Messages the clients send are
// read (within WebSocketMessageLimit) and dropped.
struct TWebSocketHandler {
  std::function<void(const std::shared_ptr<TWebSocketConnection>&)> OnOpen;
  std::function<void(const std::shared_ptr<TWebSocketConnection>&)> OnClose;
};

// What the server calls for every accepted connection, HTTP or websocket: OnConnect once
// when it is accepted (before a TLS handshake), with the connection's key (a new GUID
// text, the same that a websocket made of it carries) and the peer's address;
// OnDisconnect once when it ends, unless it became a websocket connection, whose end is
// reported by TWebSocketHandler::OnClose instead. Both run on the server's I/O threads
// (OnDisconnect also on the thread that stops the server) and must not block.
struct TConnectionHandler {
  std::function<void(const std::string& Key, const std::string& RemoteAddress)> OnConnect;
  std::function<void(const std::string& Key, const std::string& RemoteAddress)> OnDisconnect;
};

constexpr char CorsAllowMethods[] = "POST, GET, OPTIONS, PUT, DELETE";
constexpr char CorsAllowHeaders[] = "content-type";

struct THttpServerOptions {
  std::string BindAddress{};  // empty: every local IPv4 address
  uint16_t Port = 0;        // 0: a free port chosen by the system (see Port())
  size_t BodyLimit = 1 << 20;
  size_t HeaderLimit = 16 << 10;
  std::chrono::milliseconds ReadTimeout{30000};  // keep-alive wait and header
  std::chrono::milliseconds BodyTimeout{10000};  // the body, from the end of its header
  std::chrono::milliseconds WriteTimeout{30000};
  size_t MaxConnections = 1024;
  size_t MaxConnectionsPerAddress = 64;
  size_t BodyBytesPerAddress = 32 << 20;  // at least BodyLimit counts
  size_t BodyBytesTotal = 64 << 20;       // of all addresses together; at least BodyLimit counts
  // Whose threads they are: "<prefix>-io-N" and "<prefix>-work-N" (TIoRuntimeOptions).
  std::string ThreadPrefix = "http";
  unsigned IoThreads = 2;
  unsigned HandlerThreads = 4;
  bool Cors = false;
  std::string CorsOrigin = "*";
  std::string ServerName = "Korva";  // the Server header
  std::string LogPrefix{};             // where rejected requests and handler failures are logged; empty: nowhere
  // A request whose body is at least this large became many times its size while it was
  // handled (a document, its values): once its handler is done, the memory freed goes back
  // to the system (ReturnFreeMemory), not to the handler thread's arena. 0: never.
  size_t ReturnMemoryAfterBodyBytes = 0;
  // With OnOpen set, a websocket upgrade request on any path becomes a websocket
  // connection; without it, upgrade requests go to the routes like any request.
  TWebSocketHandler WebSockets{};
  TConnectionHandler Connections{};
  // With a context, every connection is TLS (handshake first, on the same port).
  std::shared_ptr<boost::asio::ssl::context> Tls{};
  std::chrono::milliseconds TlsHandshakeTimeout{5000};  // from accept to a completed handshake
  // TLS handshakes in progress at once (each holds its TLS buffers, some 90 KiB); beyond
  // it a newcomer takes the place of the one idle the longest (Admission.h), and none is
  // ever held longer than TlsHandshakeTimeout.
  size_t MaxPendingHandshakes = 256;
  size_t WebSocketMessageLimit = 64 << 10;  // larger incoming messages close the connection
  size_t WebSocketQueueLimit = 256;         // queued outgoing messages per connection
  std::chrono::milliseconds WebSocketSendTimeout{2000};
  // With RetryPort, a port that cannot be bound (another program holds it) does not fail
  // Start: the server waits for its port (Waiting(), PortProblem()) and binds again after
  // a growing pause (TListenOptions::RetryBind, common/platform/IoRuntime.h) until it is
  // bound or the server stops. OnPortWait hears of a later attempt that failed for
  // another reason than the one before; OnListening, once the port is bound (Attempts:
  // the failed ones). Both run on an I/O thread and must not block.
  bool RetryPort = false;
  std::function<void(const std::string& Reason)> OnPortWait{};
  std::function<void(uint16_t Port, size_t Attempts)> OnListening{};
  // The system's send buffer of a websocket connection (SO_SNDBUF; the system doubles it
  // for its bookkeeping): what a peer that never reads keeps of the server's socket memory.
  // Left to grow, the buffers of many silent peers take the system's TCP memory, and then
  // no connection can send, those that read included.
  size_t WebSocketSendBuffer = 128 << 10;
  // A websocket peer is pinged after half this time without a frame from it, and closed
  // (logged) when nothing has come when it has passed.
  std::chrono::milliseconds WebSocketPingTimeout{30000};
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions Options, THttpRouter Router);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and listens, then serves. Throws korva::Exception with the socket error's text
  // when the address cannot be bound (the port in use; with RetryPort the server waits
  // for its port instead), or when Tls has no matching certificate and key; the server
  // then stays inactive.
  void Start();
  // Stops serving, or waiting for the port.
  void Stop();
  // Listening and serving.
  bool Active() const;
  // Started with RetryPort, and waiting for its port.
  bool Waiting() const;
  // Why a server that waits for its port could not bind it at Start ("Could not bind
  // socket to port N. <socket error>"); from the controlling thread.
  const std::string& PortProblem() const { return FPortProblem; }
  // The port listened on while active (the chosen one when Options.Port is 0).
  uint16_t Port() const;
  const THttpServerOptions& Options() const;

  struct TState;

 private:
  // Whether and where the server listens: also set by the runtime's I/O thread when a port
  // waited for is bound.
  struct TListenState {
    std::atomic<bool> Active{false};
    std::atomic<bool> Waiting{false};
    std::atomic<uint16_t> Port{0};
  };
  std::shared_ptr<TState> FState;
  const std::shared_ptr<TListenState> FListenState = std::make_shared<TListenState>();
  std::string FPortProblem;
  std::unique_ptr<TIoRuntime> FRuntime;  // last: its threads end before the rest goes
};

}  // namespace korva
