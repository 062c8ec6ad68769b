#include "common/http/HttpServer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "common/LoggerManager.h"
#include "common/Object.h"
#include "common/Utilities.h"
#include "common/http/HttpMessage.h"
#include "common/platform/DescriptorLimit.h"

namespace korva {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// How long Stop waits for closed connections to finish before ending the threads anyway.
constexpr std::chrono::milliseconds StopGrace{2000};
// The pause after a failed accept (descriptors exhausted), so the loop does not spin.
constexpr std::chrono::milliseconds AcceptRetryPause{50};
// After refusing a request, the rest of what the peer sends is read and dropped (at most
// this much, for at most this long) before the connection closes, so a client still
// sending its body sees the answer instead of a reset.
constexpr size_t RejectDrainLimit = 8 << 20;
constexpr std::chrono::milliseconds RejectDrainTime{2000};
}  // namespace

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
  net::thread_pool* Handlers = nullptr;  // set while running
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

namespace {

using TState = THttpServer::TState;

// The two kinds of connection: plain TCP, and TLS over TCP (handshake first).
using TPlainStream = beast::tcp_stream;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class Stream>
constexpr bool IsTls = std::is_same_v<Stream, TTlsStream>;

template <class Stream>
class TWebSocketSession;

// What the server's users hold of a websocket connection. A Beast websocket stream must
// end before its I/O context, so the connection itself belongs to the server's I/O: the
// handle reaches it weakly and only while the server runs, and may outlive both.
template <class Stream>
class TWebSocketHandle final : public TWebSocketConnection {
 public:
  TWebSocketHandle(const std::shared_ptr<TWebSocketSession<Stream>>& Session, std::shared_ptr<TState> State,
                   std::string Key, std::string Path, std::string Remote)
      : FSession(Session),
        FState(std::move(State)),
        FKey(std::move(Key)),
        FPath(std::move(Path)),
        FRemote(std::move(Remote)) {}

  const std::string& Key() const override { return FKey; }
  const std::string& Path() const override { return FPath; }
  const std::string& RemoteAddress() const override { return FRemote; }

  bool Send(std::shared_ptr<const std::string> Text) override {
    std::shared_lock running(FState->RuntimeLock);
    const auto session = FSession.lock();
    return FState->Running && session && session->Send(std::move(Text));
  }

  void Close() override {
    std::shared_lock running(FState->RuntimeLock);
    if (const auto session = FSession.lock(); FState->Running && session) session->Close();
  }

 private:
  const std::weak_ptr<TWebSocketSession<Stream>> FSession;
  const std::shared_ptr<TState> FState;
  const std::string FKey;
  const std::string FPath;
  const std::string FRemote;
};

// One websocket connection, taken over from the HTTP session that read its upgrade
// request. All its work runs on the connection's strand; Send and Close post to it.
template <class Stream>
class TWebSocketSession final : public std::enable_shared_from_this<TWebSocketSession<Stream>> {
 public:
  // Key: the connection's key, given when it was accepted.
  TWebSocketSession(Stream&& Next, std::shared_ptr<TState> State, std::string Remote, std::string Path,
                    std::string Key)
      : FWs(std::move(Next)),
        FTimer(FWs.get_executor()),
        FState(std::move(State)),
        FRemote(std::move(Remote)),
        FPath(std::move(Path)),
        FKey(std::move(Key)) {
    FState->Count(FRemote);
  }

  ~TWebSocketSession() {
    // A connection whose upgrade never completed ends as a plain connection.
    if (!FOpened) FState->ReportDisconnect(FKey, FRemote);
    FState->Uncount(this, FRemote);
  }

  void Run(THttpBeastRequest&& Request) {
    std::weak_ptr<TWebSocketSession> weak = this->shared_from_this();
    FHandle = std::make_shared<TWebSocketHandle<Stream>>(this->shared_from_this(), FState, FKey, FPath, FRemote);
    {
      std::lock_guard lock(FState->Lock);
      FState->Sessions[this] = [weak] {
        if (auto self = weak.lock()) self->Close();
      };
    }
    const THttpServerOptions& options = FState->Options;
    beast::get_lowest_layer(FWs).expires_never();
    // A peer that answers no ping (sent after half the time without a frame from it) is
    // closed once WebSocketPingTimeout has passed: its descriptor is not held for ever.
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = options.WebSocketPingTimeout;
    timeouts.keep_alive_pings = true;
    FWs.set_option(timeouts);
    FWs.set_option(websocket::stream_base::decorator(
        [name = options.ServerName](websocket::response_type& Response) { Response.set(http::field::server, name); }));
    FWs.read_message_max(options.WebSocketMessageLimit);
    // A text message leaves as one frame: displays and their proxies need not join
    // continuations (an order's JSON is often larger than the write buffer).
    FWs.auto_fragment(false);
    FRequest = std::move(Request);
    FWs.async_accept(FRequest, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  bool Send(std::shared_ptr<const std::string> Text) {
    if (FClosed) return false;
    net::post(FWs.get_executor(), [self = this->shared_from_this(), text = std::move(Text)]() mutable {
      self->Enqueue(std::move(text));
    });
    return true;
  }

  void Close() {
    net::post(FWs.get_executor(), [self = this->shared_from_this()] { self->Shutdown(); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      FState->Log("Websocket upgrade from " + FRemote + " failed: " + ec.message());
      return Shutdown();
    }
    FOpen = true;
    FOpened = true;
    try {
      if (FState->Options.WebSockets.OnOpen) FState->Options.WebSockets.OnOpen(FHandle);
    } catch (const std::exception& e) {
      FState->Log("Websocket open handler failed for " + FRemote + ": " + e.what());
    }
    DoRead();
  }

  // Reads and drops what the client sends; the read ends when the connection does.
  void DoRead() {
    FWs.async_read(FBuffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnEnd(ec);
      self->FBuffer.consume(self->FBuffer.size());
      self->DoRead();
    });
  }

  void OnEnd(beast::error_code ec) {
    if (ec == websocket::error::message_too_big)
      FState->Log("Websocket " + FKey + " from " + FRemote + " closed: message larger than " +
                  std::to_string(FState->Options.WebSocketMessageLimit) + " bytes");
    else if (ec != websocket::error::closed && ec != net::error::operation_aborted && ec != net::error::eof &&
             ec != net::error::connection_reset && !FClosed)
      FState->Log("Websocket " + FKey + " from " + FRemote + " closed: " + ec.message());
    Shutdown();
    if (std::exchange(FOpen, false)) {
      try {
        if (FState->Options.WebSockets.OnClose) FState->Options.WebSockets.OnClose(FHandle);
      } catch (const std::exception& e) {
        FState->Log("Websocket close handler failed for " + FRemote + ": " + e.what());
      }
    }
  }

  void Enqueue(std::shared_ptr<const std::string> Text) {
    if (FClosed) return;
    if (FQueue.size() >= FState->Options.WebSocketQueueLimit) {
      FState->Log("Websocket " + FKey + " from " + FRemote + " closed: " +
                  std::to_string(FQueue.size()) + " messages waiting, the client does not read");
      return Shutdown();
    }
    FQueue.push_back(std::move(Text));
    if (!FWriting) WriteNext();
  }

  // One message at a time. The send bound is watched by one timer per connection that
  // stays armed while messages flow (no timer set and cancelled per message, which would
  // cost a push to many displays two system calls per display).
  void WriteNext() {
    FWriting = true;
    FWriteStarted = std::chrono::steady_clock::now();
    if (!FTimerArmed) WatchSend(FState->Options.WebSocketSendTimeout);
    FWs.text(true);
    FWs.async_write(net::buffer(*FQueue.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Shutdown();
        self->FWriting = false;
        self->FQueue.clear();
        return;
      }
      if (!self->FQueue.empty()) self->FQueue.pop_front();
      if (self->FQueue.empty() || self->FClosed)
        self->FWriting = false;
      else
        self->WriteNext();
    });
  }

  // Closes the connection when the write in progress has taken longer than the bound;
  // looks again when that write could still end in time, rests when none is in progress.
  void WatchSend(std::chrono::steady_clock::duration After) {
    FTimerArmed = true;
    FTimer.expires_after(After);
    FTimer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->FTimerArmed = false;
      if (ec || self->FClosed || !self->FWriting) return;
      const auto bound = std::chrono::steady_clock::duration(self->FState->Options.WebSocketSendTimeout);
      const auto elapsed = std::chrono::steady_clock::now() - self->FWriteStarted;
      if (elapsed < bound) return self->WatchSend(bound - elapsed);
      self->FState->Log("Websocket " + self->FKey + " from " + self->FRemote + " closed: a send took longer than " +
                        std::to_string(self->FState->Options.WebSocketSendTimeout.count()) + " ms");
      self->Shutdown();
    });
  }

  // Ends the connection at once (no closing handshake: the peer may not be reading).
  void Shutdown() {
    FClosed = true;
    // The message being written stays until its write completes (its bytes are in use).
    FQueue.erase(FWriting && !FQueue.empty() ? FQueue.begin() + 1 : FQueue.begin(), FQueue.end());
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(FWs).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<Stream> FWs;
  std::shared_ptr<TWebSocketHandle<Stream>> FHandle;  // what OnOpen and OnClose pass on
  net::steady_timer FTimer;
  std::shared_ptr<TState> FState;
  const std::string FRemote;
  const std::string FPath;
  const std::string FKey;
  THttpBeastRequest FRequest;
  beast::flat_buffer FBuffer;
  std::deque<std::shared_ptr<const std::string>> FQueue;
  std::atomic<bool> FClosed{false};
  bool FOpen = false;
  bool FOpened = false;  // OnOpen was called: its end is OnClose's
  bool FWriting = false;
  bool FTimerArmed = false;                          // FTimer watches the writes
  std::chrono::steady_clock::time_point FWriteStarted;  // of the write in progress
};

// One connection, over a TPlainStream or a TTlsStream; a TLS connection completes its
// handshake (within TlsHandshakeTimeout) before the first read.
template <class Stream>
class THttpSession : public std::enable_shared_from_this<THttpSession<Stream>> {
 public:
  // StreamArguments make the stream: the accepted socket, and the TLS context for TLS.
  // The connection was admitted (counted) under Remote.
  template <class... Arguments>
  explicit THttpSession(std::shared_ptr<TState> State, std::string Remote, Arguments&&... StreamArguments)
      : FStream(std::forward<Arguments>(StreamArguments)...),
        FState(std::move(State)),
        FRemote(std::move(Remote)),
        FKey(NewGUIDString()) {}

  ~THttpSession() {
    if (!FUpgraded) FState->ReportDisconnect(FKey, FRemote);
    FState->ReleaseBody(FRemote, FBodyReserved);
    FState->Uncount(this, FRemote);
  }

  // Registers the connection (its closer), reports it and starts reading.
  void Run() {
    FState->ReportConnect(FKey, FRemote);
    std::weak_ptr<THttpSession> weak = this->shared_from_this();
    {
      std::lock_guard lock(FState->Lock);
      FState->Sessions[this] = [weak, executor = FStream.get_executor()] {
        if (auto self = weak.lock()) net::post(executor, [self] { self->Close(); });
      };
    }
    net::dispatch(FStream.get_executor(), [self = this->shared_from_this()] {
      if constexpr (IsTls<Stream>)
        self->DoHandshake();
      else
        self->DoRead();
    });
  }

 private:
  // A peer that connects and sends nothing, or no TLS (plain HTTP on the TLS port), is
  // logged and dropped; the server keeps serving the others.
  void DoHandshake() {
    if (FState->Stopping) return Close();
    beast::get_lowest_layer(FStream).expires_after(FState->Options.TlsHandshakeTimeout);
    FStream.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) return self->DoRead();
      if (!self->FState->Stopping) {
        const auto& options = self->FState->Options;
        const std::string reason = ec == beast::error::timeout
                                       ? "not completed within " + std::to_string(options.TlsHandshakeTimeout.count()) + " ms"
                                       : ec.message();
        self->FState->Log("TLS handshake from " + self->FRemote + " failed: " + reason);
      }
      self->Close();
    });
  }

  // The header first (within ReadTimeout, the keep-alive wait included), then the body
  // (within BodyTimeout), each under its own deadline.
  void DoRead() {
    if (FState->Stopping) return Close();
    FState->ReleaseBody(FRemote, std::exchange(FBodyReserved, 0));
    FParser.emplace();
    LimitHttpParser(*FParser, FState->Options.BodyLimit, FState->Options.HeaderLimit);
    beast::get_lowest_layer(FStream).expires_after(FState->Options.ReadTimeout);
    http::async_read_header(FStream, FBuffer, *FParser,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    const auto& header = FParser->get();
    if (const auto coding = header.find(http::field::transfer_encoding);
        coding != header.end() && !IsChunkedOnly(coding->value()))
      return Reject(501, "Not Implemented", "transfer coding '" + std::string(coding->value()) + "' not supported");
    if (!FParser->is_done()) {
      // A body of unknown length may grow to the body limit.
      const size_t bytes = FParser->content_length() ? static_cast<size_t>(*FParser->content_length())
                                                     : FState->Options.BodyLimit;
      if (bytes > 0 && !FState->ReserveBody(FRemote, bytes))
        return Reject(503, "Service Unavailable", "request bodies from this address exceed " +
                                                      std::to_string(FState->Options.BodyBytesPerAddress) + " bytes");
      FBodyReserved = bytes;
    }
    beast::get_lowest_layer(FStream).expires_after(FState->Options.BodyTimeout);
    http::async_read(FStream, FBuffer, *FParser, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec == beast::error::timeout)
        self->FState->Log("Request from " + self->FRemote + " closed: its body did not arrive within " +
                          std::to_string(self->FState->Options.BodyTimeout.count()) + " ms");
      self->OnRead(ec);
    });
  }

  // True for "chunked" alone, the one transfer coding this server reads.
  static bool IsChunkedOnly(std::string_view Value) {
    while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t')) Value.remove_prefix(1);
    while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\t')) Value.remove_suffix(1);
    return beast::iequals(Value, "chunked");
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return Close();
    if (ec == http::error::body_limit) return Reject(413, "Payload Too Large", ec.message());
    if (ec == http::error::header_limit) return Reject(431, "Request Header Fields Too Large", ec.message());
    if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
        ec == http::make_error_code(http::error::bad_method))
      return Reject(400, "Bad Request", ec.message());
    if (ec) return Close();
    THttpBeastRequest message = FParser->release();
    if (FState->Options.WebSockets.OnOpen && websocket::is_upgrade(message)) return Upgrade(std::move(message));
    Handle(std::move(message));
  }

  // Hands the connection to a websocket session; this session ends here.
  void Upgrade(THttpBeastRequest&& Message) {
    {
      std::lock_guard lock(FState->Lock);
      FState->Sessions.erase(this);
    }
    FUpgraded = true;
    const std::string target(Message.target());
    std::make_shared<TWebSocketSession<Stream>>(std::move(FStream), FState, FRemote, target.substr(0, target.find('?')),
                                                FKey)
        ->Run(std::move(Message));
  }

  void Reject(unsigned Status, const std::string& Reason, const std::string& Why) {
    FState->Log("Request from " + FRemote + " rejected: " + Why);
    THttpResponse response;
    response.Status = Status;
    response.Reason = Reason;
    response.Body = Reason;
    response.Close = true;
    FDrainAfterWrite = true;
    Write(std::move(response), false);
  }

  // Reads and drops what the peer still sends, within the drain bounds, then closes.
  void Drain() {
    beast::error_code ec;
    beast::get_lowest_layer(FStream).socket().shutdown(tcp::socket::shutdown_send, ec);
    FDrainDeadline = std::chrono::steady_clock::now() + RejectDrainTime;
    DrainSome();
  }

  void DrainSome() {
    if (FDrained >= RejectDrainLimit || std::chrono::steady_clock::now() >= FDrainDeadline) return Close();
    beast::get_lowest_layer(FStream).expires_at(FDrainDeadline);
    FBuffer.clear();
    FStream.async_read_some(FBuffer.prepare(64 << 10), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->FDrained += n;
      self->DrainSome();
    });
  }

  void Handle(THttpBeastRequest&& Message) {
    auto request = std::make_shared<THttpRequest>(ToHttpRequest(std::move(Message), FRemote));

    // With CORS, every OPTIONS request is a preflight, answered before routing.
    if (FState->Options.Cors && request->Method == "OPTIONS") return Answer(*request, 200, "OK", "");
    const THttpHandler* handler = nullptr;
    std::string allowed;
    switch (FState->Router.Match(*request, handler, allowed)) {
      case THttpRouter::TMatch::mtFound:
        break;
      case THttpRouter::TMatch::mtWrongMethod:
        return Answer(*request, 405, "Method Not Allowed", allowed);
      case THttpRouter::TMatch::mtNotFound:
        return Answer(*request, 404, "Not Found", "");
    }
    net::post(*FState->Handlers, [self = this->shared_from_this(), handler, request] {
      THttpResponse response;
      try {
        (*handler)(*request, response);
      } catch (const std::exception& e) {
        self->FState->Log("Error handling " + request->Method + " " + request->Path + ". Reason : " + e.what());
        response = THttpResponse();
        response.Status = 500;
        response.ContentType = "application/json";
        response.Body = nlohmann::ordered_json{{"statuscode", 500}, {"errormessage", StripControlCharacters(e.what())}}.dump(
            -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      }
      net::post(self->FStream.get_executor(), [self, keepAlive = request->KeepAlive,
                                               response = std::move(response)]() mutable {
        self->Write(std::move(response), keepAlive);
      });
    });
  }

  void Answer(const THttpRequest& Request, unsigned Status, const std::string& Reason, const std::string& Allowed) {
    THttpResponse response;
    response.Status = Status;
    response.Reason = Reason;
    response.Body = Status == 200 ? "" : Reason;
    if (!Allowed.empty()) response.SetHeader("Allow", Allowed);
    Write(std::move(response), Request.KeepAlive);
  }

  void Write(THttpResponse&& Response, bool KeepAlive) {
    const THttpServerOptions& options = FState->Options;
    FResponse = {};
    FResponse.version(11);
    FResponse.result(Response.Status);
    if (!Response.Reason.empty()) FResponse.reason(StripControlCharacters(Response.Reason));
    FResponse.set(http::field::server, options.ServerName);
    if (!Response.Body.empty() || Response.Status != 204) FResponse.set(http::field::content_type, Response.ContentType);
    if (options.Cors) {
      FResponse.set(http::field::access_control_allow_origin, options.CorsOrigin);
      FResponse.set(http::field::access_control_allow_methods, CorsAllowMethods);
      FResponse.set(http::field::access_control_allow_headers, CorsAllowHeaders);
    }
    for (const auto& [name, value] : Response.Headers) FResponse.set(name, StripControlCharacters(value));
    FResponse.body() = std::move(Response.Body);
    FResponse.keep_alive(KeepAlive && !Response.Close && !FState->Stopping);
    FResponse.prepare_payload();
    beast::get_lowest_layer(FStream).expires_after(options.WriteTimeout);
    http::async_write(FStream, FResponse, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->FDrainAfterWrite) return self->Drain();
      if (ec || !self->FResponse.keep_alive()) return self->Close();
      self->DoRead();
    });
  }

  void Close() {
    if (FUpgraded) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(FStream).socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Stream FStream;
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  http::response<http::string_body> FResponse;
  std::shared_ptr<TState> FState;
  std::string FRemote;
  const std::string FKey;  // reported at connect and disconnect; a websocket made of it keeps it
  bool FDrainAfterWrite = false;
  bool FUpgraded = false;  // FStream went to a websocket session
  size_t FBodyReserved = 0;  // of the address's body budget, for the request being read
  size_t FDrained = 0;
  std::chrono::steady_clock::time_point FDrainDeadline;
};

}  // namespace

THttpRequest ToHttpRequest(THttpBeastRequest&& Message, std::string RemoteAddress) {
  THttpRequest request;
  request.Method = std::string(Message.method_string());
  request.Target = std::string(Message.target());
  const size_t question = request.Target.find('?');
  request.Path = request.Target.substr(0, question);
  if (question != std::string::npos) request.Query = ParseQuery(std::string_view(request.Target).substr(question + 1));
  for (const auto& field : Message) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.Body = std::move(Message.body());
  request.RemoteAddress = std::move(RemoteAddress);
  request.KeepAlive = Message.keep_alive();
  return request;
}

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
    } else if (State->Options.Tls) {
      std::make_shared<THttpSession<TTlsStream>>(State, address, std::move(socket), *State->Options.Tls)->Run();
    } else {
      std::make_shared<THttpSession<TPlainStream>>(State, address, std::move(socket))->Run();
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
