// TWebSocketSession<Stream>: one websocket connection of a THttpServer, over the stream
// (plain TCP or TLS) of the HTTP session that read its upgrade request; and
// TWebSocketHandle<Stream>, the TWebSocketConnection that the server's users hold of it.
// Internal to the HTTP layer (see HttpSession.h): each stream kind is instantiated in a
// translation unit of its own.
//
// A session belongs to the server's I/O (shared by its pending operations); handles reach
// it weakly. Threads: all of a session's work runs on its connection's strand; a handle's
// Send and Close may come from any thread and post to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/LogBudget.h"
#include "common/platform/GuardedStep.h"
#include "common/http/HttpMessage.h"
#include "common/http/HttpServerState.h"

namespace korva::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using TState = THttpServer::TState;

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
    bool sent = false;
    FState->WhileRunning([&] {
      if (const auto session = FSession.lock()) sent = session->Send(std::move(Text));
    });
    return sent;
  }

  void Close() override {
    FState->WhileRunning([&] {
      if (const auto session = FSession.lock()) session->Close();
    });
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
  // Key: the connection's key, given when it was accepted; Admission counts it.
  TWebSocketSession(Stream&& Next, std::shared_ptr<TState> State, std::string Remote, std::string Path,
                    std::string Key, TAdmission&& Admission)
      : FSessionMemory(State, TBurstMemory::TPart::Session),
        FWs(std::move(Next)),
        FTimer(FWs.get_executor()),
        FState(std::move(State)),
        FRemote(std::move(Remote)),
        FPath(std::move(Path)),
        FKey(std::move(Key)),
        FAdmission(std::move(Admission)) {}

  ~TWebSocketSession() {
    // A connection whose upgrade never completed ends as a plain connection.
    if (!FOpened) FState->ReportDisconnect(FKey, FRemote);
    FState->Forget(this);
  }

  void Run(THttpBeastRequest&& Request) {
    std::weak_ptr<TWebSocketSession> weak = this->shared_from_this();
    FHandle = std::make_shared<TWebSocketHandle<Stream>>(this->shared_from_this(), FState, FKey, FPath, FRemote);
    FState->Register(this, [weak](bool) {
      if (auto self = weak.lock()) self->Close();
    });
    // An open display waits for pushes: like an idle connection, it may be closed to make
    // room when its peer holds the most of a full table, but after the connections that
    // have done less, and last once it answers pings (Admission.h).
    FAdmission.SetActivity(TActivity::Waiting);
    FAdmission.SetCloser([weak, state = FState, remote = FRemote](const std::string& Why) {
      state->Log("Connection from " + remote + " closed " + Why);
      if (auto self = weak.lock()) self->Close();
    });
    const THttpServerOptions& options = FState->Options;
    beast::get_lowest_layer(FWs).expires_never();
    beast::error_code ignored;  // the system's default buffer serves as well
    beast::get_lowest_layer(FWs).socket().set_option(
        net::socket_base::send_buffer_size(static_cast<int>(options.WebSocketSendBuffer)), ignored);
    // A peer that answers no ping (sent after half the time without a frame from it) is
    // closed once WebSocketPingTimeout has passed: its descriptor is not held for ever.
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = options.WebSocketPingTimeout;
    timeouts.keep_alive_pings = true;
    FWs.set_option(timeouts);
    FWs.set_option(websocket::stream_base::decorator(
        [name = options.ServerName](websocket::response_type& Response) { Response.set(http::field::server, name); }));
    FWs.read_message_max(options.WebSocketMessageLimit);
    // A pong (or a ping) is a display at work: it goes last when room is made. Called on
    // the strand while a read of this session runs.
    FWs.control_callback([this](websocket::frame_type, beast::string_view) { FAdmission.SetWork(TWork::Proven); });
    // A text message leaves as one frame: displays and their proxies need not join
    // continuations (an order's JSON is often larger than the write buffer).
    FWs.auto_fragment(false);
    FRequest = std::move(Request);
    FWs.async_accept(FRequest, Guarded([](TWebSocketSession& Self, beast::error_code ec) { Self.OnAccept(ec); }));
  }

  bool Send(std::shared_ptr<const std::string> Text) {
    if (FClosed) return false;
    net::post(FWs.get_executor(), Guarded([text = std::move(Text)](TWebSocketSession& Self) mutable {
      Self.Enqueue(std::move(text));
    }));
    return true;
  }

  void Close() {
    net::post(FWs.get_executor(), Guarded([](TWebSocketSession& Self) { Self.Shutdown(); }));
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      FState->Log("Websocket upgrade from " + FRemote + " failed: " + ec.message());
      return Shutdown();
    }
    FOpen = true;
    FOpened = true;
    FAdmission.SetWork(TWork::Requests);
    try {
      const TLogPeerScope peer(FRemote);  // what the handler logs counts against the peer
      if (FState->Options.WebSockets.OnOpen) FState->Options.WebSockets.OnOpen(FHandle);
    } catch (const std::exception& e) {
      FState->Log("Websocket open handler failed for " + FRemote + ": " + e.what());
    }
    DoRead();
  }

  // Reads and drops what the client sends; the read ends when the connection does.
  void DoRead() {
    FWs.async_read(FBuffer, Guarded([](TWebSocketSession& Self, beast::error_code ec, size_t) {
      if (ec) return Self.OnEnd(ec);
      Self.FAdmission.SetWork(TWork::Proven);
      Self.FBuffer.consume(Self.FBuffer.size());
      Self.DoRead();
    }));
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
      return Shutdown(true);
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
    FWs.async_write(net::buffer(*FQueue.front()), Guarded([](TWebSocketSession& Self, beast::error_code ec, size_t) {
      if (ec) {
        Self.Shutdown();
        Self.FWriting = false;
        Self.FQueue.clear();
        return;
      }
      if (!Self.FQueue.empty()) Self.FQueue.pop_front();
      if (Self.FQueue.empty() || Self.FClosed)
        Self.FWriting = false;
      else
        Self.WriteNext();
    }));
  }

  // Closes the connection when the write in progress has taken longer than the bound;
  // looks again when that write could still end in time, rests when none is in progress.
  void WatchSend(std::chrono::steady_clock::duration After) {
    FTimerArmed = true;
    FTimer.expires_after(After);
    FTimer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->Guarded([ec](TWebSocketSession& Self) { Self.OnSendWatch(ec); })();
    });
  }

  void OnSendWatch(beast::error_code ec) {
    FTimerArmed = false;
    if (ec || FClosed || !FWriting) return;
    const auto bound = std::chrono::steady_clock::duration(FState->Options.WebSocketSendTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - FWriteStarted;
    if (elapsed < bound) return WatchSend(bound - elapsed);
    FState->Log("Websocket " + FKey + " from " + FRemote + " closed: a send took longer than " +
                std::to_string(FState->Options.WebSocketSendTimeout.count()) + " ms");
    Shutdown(true);
  }

  // The completion handler of one step of this connection's work, run on its strand
  // (GuardedStep): a failure ends this connection alone (Fail).
  template <class TStep>
  auto Guarded(TStep Step) {
    return GuardedStep(this->shared_from_this(), std::move(Step),
                       [](TWebSocketSession& Self, const char* What) noexcept { Self.Fail(What); });
  }

  void Fail(const char* What) noexcept {
    try {
      FState->Log("Websocket " + FKey + " from " + FRemote + " closed: its work failed. Reason : " + What);
    } catch (...) {
    }
    try {
      OnEnd(net::error::operation_aborted);
    } catch (...) {
      beast::error_code ignored;
      beast::get_lowest_layer(FWs).socket().close(ignored);
    }
  }

  // Ends the connection at once (no closing handshake: the peer may not be reading).
  // Abort, for a peer that does not read: what the system still holds for it is dropped
  // (a reset) rather than kept and retried after the close.
  void Shutdown(bool Abort = false) {
    FClosed = true;
    // The message being written stays until its write completes (its bytes are in use).
    FQueue.erase(FWriting && !FQueue.empty() ? FQueue.begin() + 1 : FQueue.begin(), FQueue.end());
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(FWs).socket();
    if (Abort) socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  TBurstMemory FSessionMemory;  // before FWs: released once the stream is gone
  websocket::stream<Stream> FWs;
  std::shared_ptr<TWebSocketHandle<Stream>> FHandle;  // what OnOpen and OnClose pass on
  net::steady_timer FTimer;
  std::shared_ptr<TState> FState;
  const std::string FRemote;
  const std::string FPath;
  const std::string FKey;
  TAdmission FAdmission;  // counts the connection until it ends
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

}  // namespace korva::detail
