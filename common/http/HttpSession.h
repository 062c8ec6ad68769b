// THttpSession<Stream>: one connection of a THttpServer, over plain TCP (TPlainStream) or
// TLS (TTlsStream), from its acceptance to its close or its upgrade to a websocket session
// (WebSocketSession.h). Internal to the HTTP layer: the server's acceptor starts sessions
// through RunPlainHttpSession and RunTlsHttpSession (HttpServerState.h), and each stream
// kind is instantiated in a translation unit of its own (HttpSessionPlain.cpp,
// HttpSessionTls.cpp), so the two compile apart and in parallel.
//
// A session is owned by its pending operations (shared); the server reaches it through
// the closer it registers in TState::Sessions. Threads: its reads and writes run on its
// connection's strand, its handler on the server's handler pool.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/optional.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/LogBudget.h"
#include "common/Utilities.h"
#include "common/platform/GuardedStep.h"
#include "common/http/HttpMessage.h"
#include "common/http/HttpServerState.h"
#include "common/http/WebSocketSession.h"
#include "common/platform/Memory.h"

namespace korva::detail {

// After refusing a request, the rest of what the peer sends is read and dropped (at most
// this much, for at most this long) before the connection closes, so a client still
// sending its body sees the answer instead of a reset.
constexpr size_t RejectDrainLimit = 8 << 20;
constexpr std::chrono::milliseconds RejectDrainTime{2000};
// How often a request waiting for body bytes gives the budget another try (holders that
// have fallen silent since may be closed for it).
constexpr std::chrono::milliseconds BodyWaitRetry{250};

// Answers from this size count against their address's byte budget until written;
// smaller ones are at most one per connection, within the connection caps.
constexpr size_t CountedAnswerBytes = 64 << 10;

// A response body that is a shared text, never changed: an answer made once (an order's
// document) is written to many connections without a copy each.
struct TSharedTextBody {
  using value_type = std::shared_ptr<const std::string>;  // never null once set

  static std::uint64_t size(const value_type& Body) { return Body ? Body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& Body) : FBody(Body) {}
    void init(beast::error_code& Error) { Error = {}; }
    // The whole text at once (the serializer asks once: nothing more follows).
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& Error) {
      Error = {};
      if (!FBody || FBody->empty()) return boost::none;
      return {{const_buffers_type(FBody->data(), FBody->size()), false}};
    }

   private:
    const value_type& FBody;
  };
};

// The two kinds of connection: plain TCP, and TLS over TCP (handshake first).
using TPlainStream = beast::tcp_stream;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class Stream>
constexpr bool IsTls = std::is_same_v<Stream, TTlsStream>;

// One connection, over a TPlainStream or a TTlsStream; a TLS connection completes its
// handshake (within TlsHandshakeTimeout) before the first read.
template <class Stream>
class THttpSession : public std::enable_shared_from_this<THttpSession<Stream>> {
 public:
  // StreamArguments make the stream: the accepted socket, and the TLS context for TLS.
  // The connection of Remote is counted by Admission.
  template <class... Arguments>
  explicit THttpSession(std::shared_ptr<TState> State, std::string Remote, TAdmission&& Admission,
                        Arguments&&... StreamArguments)
      : FSessionMemory(State, TBurstMemory::TPart::Session),
        FHandshakeMemory(IsTls<Stream> ? State : nullptr, TBurstMemory::TPart::Handshake),
        FStream(std::forward<Arguments>(StreamArguments)...),
        FState(std::move(State)),
        FRemote(std::move(Remote)),
        FAdmission(std::move(Admission)),
        FKey(NewGUIDString()) {
    LimitHttpReadBuffer(FBuffer, FState->Options.HeaderLimit);
  }

  ~THttpSession() {
    if (!FUpgraded) FState->ReportDisconnect(FKey, FRemote);
    FState->Forget(this);
  }

  // Registers the connection (its closer, for the stop and for the admission's choice of
  // a connection to close: Admission.h), reports it and starts reading.
  void Run() {
    FState->ReportConnect(FKey, FRemote);
    std::weak_ptr<THttpSession> weak = this->shared_from_this();
    FState->Register(this, [weak, executor = FStream.get_executor()](bool Force) {
      if (auto self = weak.lock())
        net::post(executor, self->Guarded([Force](THttpSession& Self) {
          // An answer being made or written gets out first: the write closes the
          // connection once the server is stopping.
          if (Force || !Self.FAnswering) Self.Close();
        }));
    });
    FAdmission.SetCloser([weak, executor = FStream.get_executor(), state = FState, remote = FRemote](
                             const std::string& Why) {
      state->Log("Connection from " + remote + " closed " + Why);
      if (auto self = weak.lock()) net::post(executor, self->Guarded([](THttpSession& Self) { Self.Close(); }));
    });
    net::dispatch(FStream.get_executor(), Guarded([](THttpSession& Self) {
      if constexpr (IsTls<Stream>)
        Self.DoHandshake();
      else
        Self.DoRead();
    }));
  }

 private:
  // A peer that connects and sends nothing, or no TLS (plain HTTP on the TLS port), is
  // logged and dropped; the server keeps serving the others.
  void DoHandshake() {
    if (FState->Stopping) return Close();
    // Each pending handshake holds its TLS buffers: they have a small table of their own,
    // where a newcomer takes the place of the one idle the longest (Admission.h).
    TConnectionTable::TRefusal refusal;
    if (!FState->Handshakes->Admit(FAdmission.Record(), FHandshake, refusal)) {
      const TLogPeerScope peer(FRemote);  // the refusal's line counts against the refused peer
      FState->Log("TLS handshake from " + FRemote + " refused: " + std::to_string(refusal.Open) +
                  " handshakes pending" + (refusal.PerAddress ? " from " + PeerShare(FRemote) : ""));
      return Close();
    }
    beast::get_lowest_layer(FStream).expires_after(FState->Options.TlsHandshakeTimeout);
    FStream.async_handshake(net::ssl::stream_base::server, Guarded([](THttpSession& Self, beast::error_code ec) {
      Self.FHandshake.Reset();
      if (!ec) {
        // What the handshake held OpenSSL has freed; a failed one's goes with the session.
        Self.FHandshakeMemory.Release();
        Self.FAdmission.SetWork(TWork::Requests);
        return Self.DoRead();
      }
      // One closed to make room has its line already.
      if (!Self.FState->Stopping && !Self.FClosed) {
        const auto& options = Self.FState->Options;
        const std::string reason = ec == beast::error::timeout
                                       ? "not completed within " + std::to_string(options.TlsHandshakeTimeout.count()) + " ms"
                                       : ec.message();
        Self.FState->Log("TLS handshake from " + Self.FRemote + " failed: " + reason);
      }
      Self.Close();
    }));
  }

  // The header first (within ReadTimeout, the keep-alive wait included), then the body
  // (within BodyTimeout), each under its own deadline.
  void DoRead() {
    if (FState->Stopping) return Close();
    FBody = TByteLease();
    FAdmission.SetActivity(TActivity::Waiting);
    FParser.emplace();
    LimitHttpParser(*FParser, FState->Options.BodyLimit, FState->Options.HeaderLimit);
    beast::get_lowest_layer(FStream).expires_after(FState->Options.ReadTimeout);
    Parse([](THttpSession& Self) { return Self.FParser->is_header_done(); },
          [](THttpSession& Self, beast::error_code ec) { Self.OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    const auto& header = FParser->get();
    if (const auto coding = header.find(http::field::transfer_encoding);
        coding != header.end() && !IsChunkedOnly(coding->value()))
      return Reject(501, "Not Implemented", "transfer coding '" + std::string(coding->value()) + "' not supported");
    if (FParser->is_done()) return ReadBody();
    FAdmission.SetActivity(TActivity::Receiving);
    // The body's bytes come from the server's body budget first: a body of unknown length
    // may grow to the body limit. Beyond its address's share, or with every byte held and
    // this address holding the most, the request is refused; else it waits (within the
    // body deadline) for bytes, which a silent holder of an address that holds more may
    // have to give up (Admission.h).
    const size_t bytes = FParser->content_length() ? static_cast<size_t>(*FParser->content_length())
                                                   : FState->Options.BodyLimit;
    std::string why;
    const auto answer = FState->Bodies->Acquire(
        FAdmission.Record(), bytes,
        [self = this->shared_from_this(), executor = FStream.get_executor()](TByteLease Lease) {
          net::post(executor, self->Guarded([lease = std::make_shared<TByteLease>(std::move(Lease))](THttpSession& Self) {
            Self.OnBodyBytes(std::move(*lease));
          }));
        },
        {.RefuseBeyondAddress = true, .RefuseUnlessFair = true}, &FBodyTicket, &why);
    if (answer == TByteBudget::TAnswer::Refused) return Reject(503, "Service Unavailable", "request bodies: " + why);
    FBodyWaiting = true;
    if (answer == TByteBudget::TAnswer::Waiting) {
      FBodyWaitStart = std::chrono::steady_clock::now();
      WaitForBodyBytes();
    }
  }

  // Gives the body budget another try every BodyWaitRetry while the request waits for
  // bytes; refuses the request when BodyTimeout has passed.
  void WaitForBodyBytes() {
    FWaitTimer.expires_after(BodyWaitRetry);
    FWaitTimer.async_wait(Guarded([](THttpSession& Self, beast::error_code ec) {
      THttpSession* self = &Self;
      if (ec || !self->FBodyWaiting) return;
      if (std::chrono::steady_clock::now() - self->FBodyWaitStart >= self->FState->Options.BodyTimeout) {
        if (!self->FState->Bodies->Cancel(self->FBodyTicket)) return;  // granted meanwhile
        self->FBodyWaiting = false;
        return self->Reject(503, "Service Unavailable",
                            "request bodies: all " + std::to_string(self->FState->Bodies->Capacity()) +
                                " bytes stayed held for " +
                                std::to_string(self->FState->Options.BodyTimeout.count()) + " ms");
      }
      self->FState->Bodies->Rebalance();
      self->WaitForBodyBytes();
    }));
  }

  // The body's bytes were granted (on the strand).
  void OnBodyBytes(TByteLease Lease) {
    if (!FBodyWaiting || FClosed) return;  // refused or closed meanwhile: the bytes go back
    FBodyWaiting = false;
    FWaitTimer.cancel();
    FBody = std::move(Lease);
    // A client that waits for leave to send its body gets it now; a refusal above was its
    // final answer instead.
    const auto& header = FParser->get();
    if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(FStream).expires_after(FState->Options.BodyTimeout);
    net::async_write(FStream, net::buffer(kContinue.data(), kContinue.size()),
                     Guarded([](THttpSession& Self, beast::error_code ec, size_t) {
                       if (ec) return Self.Close();
                       Self.ReadBody();
                     }));
  }

  // The body, within BodyTimeout from here, read piece by piece so that its arrival
  // counts as activity (a body that stops arriving may have to make room for others).
  void ReadBody() {
    beast::get_lowest_layer(FStream).expires_after(FState->Options.BodyTimeout);
    Parse([](THttpSession& Self) { return Self.FParser->is_done(); },
          [](THttpSession& Self, beast::error_code ec) {
            if (ec == beast::error::timeout)
              Self.FState->Log("Request from " + Self.FRemote + " closed: its body did not arrive within " +
                               std::to_string(Self.FState->Options.BodyTimeout.count()) + " ms");
            Self.OnRead(ec);
          });
  }

  // Feeds the parser from FBuffer, reading more from the peer while it needs more, until
  // Enough(*this) holds or reading or parsing fails; then Next(*this, error), the error
  // buffer_overflow when a chunk line or the trailer exceeds the header limit
  // (HttpMessage.h). Beast's read operations would do the same inside a composed operation
  // of theirs, where a failure the parser throws (memory for a field or the body) escapes
  // onto the I/O thread; here the parser runs inside this connection's own guarded step.
  // Arriving bytes count as activity (a request that stops arriving may have to make room).
  template <class TEnough, class TNext>
  void Parse(TEnough Enough, TNext Next) {
    beast::error_code ec;
    if (FeedHttpParser(*FParser, FBuffer, [&] { return Enough(*this); }, ec) || ec) return Next(*this, ec);
    const size_t room = HttpReadRoom(FBuffer);
    if (room == 0) return Next(*this, beast::error_code(http::error::buffer_overflow));
    FStream.async_read_some(
        FBuffer.prepare(room), Guarded([Enough, Next](THttpSession& Self, beast::error_code ec, size_t n) {
          Self.FBuffer.commit(n);
          if (ec == net::error::eof) {
            // A message cut short is not one; a connection closed between messages ends.
            if (!Self.FParser->got_some()) return Next(Self, beast::error_code(http::error::end_of_stream));
            ec = {};
            Self.FParser->put_eof(ec);
            if (!ec && Enough(Self)) return Next(Self, ec);
            return Next(Self, ec ? ec : beast::error_code(http::error::partial_message));
          }
          if (ec) return Next(Self, ec);
          if (n > 0) Self.FAdmission.Touch();
          Self.Parse(Enough, Next);
        }));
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
    if (ec == http::error::buffer_overflow)
      return Reject(431, "Request Header Fields Too Large",
                    "a chunk line or the trailer fields exceed the header limit of " +
                        std::to_string(FState->Options.HeaderLimit) + " bytes");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
        ec == http::make_error_code(http::error::bad_method))
      return Reject(400, "Bad Request", ec.message());
    if (ec) return Close();
    FAdmission.SetWork(TWork::Requests);  // the rule of Admission.h: it no longer goes first
    THttpBeastRequest message = FParser->release();
    if (FState->Options.WebSockets.OnOpen && websocket::is_upgrade(message)) return Upgrade(std::move(message));
    Handle(std::move(message));
  }

  // Hands the connection to a websocket session; this session ends here.
  void Upgrade(THttpBeastRequest&& Message) {
    const std::string target(Message.target());
    auto next = std::make_shared<TWebSocketSession<Stream>>(std::move(FStream), FState, FRemote,
                                                            target.substr(0, target.find('?')), FKey, std::move(FAdmission));
    FState->Forget(this);
    FUpgraded = true;
    next->Run(std::move(Message));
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
    FAdmission.SetActivity(TActivity::Waiting);  // nothing of it is served any more
    beast::error_code ec;
    beast::get_lowest_layer(FStream).socket().shutdown(tcp::socket::shutdown_send, ec);
    FDrainDeadline = std::chrono::steady_clock::now() + RejectDrainTime;
    DrainSome();
  }

  void DrainSome() {
    if (FDrained >= RejectDrainLimit || std::chrono::steady_clock::now() >= FDrainDeadline) return Close();
    beast::get_lowest_layer(FStream).expires_at(FDrainDeadline);
    FBuffer.clear();
    FStream.async_read_some(FBuffer.prepare(std::min(HttpReadPieceBytes, FBuffer.max_size())),
                            Guarded([](THttpSession& Self, beast::error_code ec, size_t n) {
                              if (ec) return Self.Close();
                              Self.FDrained += n;
                              Self.DrainSome();
                            }));
  }

  void Handle(THttpBeastRequest&& Message) {
    FAdmission.SetActivity(TActivity::Busy);  // handled and answered: never closed to make room
    FAnswering = true;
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
    FState->Runtime->PostHandler([self = this->shared_from_this(), handler, request] {
      try {
        const TLogPeerScope peer(self->FRemote);  // what the handler logs counts against the peer
        self->RunHandler(*handler, *request);
      } catch (const std::exception& e) {
        self->FailOffStrand(e.what());
      } catch (...) {
        self->FailOffStrand("unknown failure");
      }
    });
  }

  // Runs Handler for Request on a handler thread and has its answer written on the strand.
  void RunHandler(const THttpHandler& Handler, const THttpRequest& Request) {
    THttpResponse response;
    try {
      Handler(Request, response);
    } catch (const std::exception& e) {
      FState->Log("Error handling " + Request.Method + " " + Request.Path + ". Reason : " + e.what());
      response = THttpResponse();
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = nlohmann::ordered_json{{"statuscode", 500}, {"errormessage", StripControlCharacters(e.what())}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (const size_t large = FState->Options.ReturnMemoryAfterBodyBytes; large > 0 && Request.Body.size() >= large)
      ReturnFreeMemory();
    net::post(FStream.get_executor(), Guarded([keepAlive = Request.KeepAlive,
                                               response = std::move(response)](THttpSession& Self) mutable {
      Self.Write(std::move(response), keepAlive);
    }));
  }

  void Answer(const THttpRequest& Request, unsigned Status, const std::string& Reason, const std::string& Allowed) {
    THttpResponse response;
    response.Status = Status;
    response.Reason = Reason;
    response.Body = Status == 200 ? "" : Reason;
    if (!Allowed.empty()) response.SetHeader("Allow", Allowed);
    Write(std::move(response), Request.KeepAlive);
  }

  // Writes Response. An answer of CountedAnswerBytes and more counts against its
  // address's share of the byte budget until it is written, so that a peer that does not
  // read holds at most that share, and while it is written its connection may be closed
  // to make room once its peer has read nothing for SilentRequestMs (as a body that stops
  // arriving). An answer that does not fit at once is answered 503 instead: it never
  // waits in memory. When its address holds less than another, connections of the
  // address that holds the most that read nothing are closed for it, so that its next
  // request finds room.
  void Write(THttpResponse&& Response, bool KeepAlive) {
    const THttpServerOptions& options = FState->Options;
    FBody = TByteLease();  // the request was handled: its body's bytes go back first
    auto body = Response.SharedBody ? std::move(Response.SharedBody)
                                    : std::make_shared<const std::string>(std::move(Response.Body));
    const bool counted = body->size() >= CountedAnswerBytes;
    if (counted && !TakeAnswerBytes(body->size())) {
      Response = THttpResponse();
      Response.Status = 503;
      Response.Reason = "Service Unavailable";
      body = std::make_shared<const std::string>(Response.Reason);
    }
    FResponse = {};
    FResponse.version(11);
    FResponse.result(Response.Status);
    if (!Response.Reason.empty()) FResponse.reason(StripControlCharacters(Response.Reason));
    FResponse.set(http::field::server, options.ServerName);
    if (!body->empty() || Response.Status != 204) FResponse.set(http::field::content_type, Response.ContentType);
    if (options.Cors) {
      FResponse.set(http::field::access_control_allow_origin, options.CorsOrigin);
      FResponse.set(http::field::access_control_allow_methods, CorsAllowMethods);
      FResponse.set(http::field::access_control_allow_headers, CorsAllowHeaders);
    }
    for (const auto& [name, value] : Response.Headers) FResponse.set(name, StripControlCharacters(value));
    FResponse.body() = std::move(body);
    FResponse.keep_alive(KeepAlive && !Response.Close && !FState->Stopping);
    FResponse.prepare_payload();
    beast::get_lowest_layer(FStream).expires_after(options.WriteTimeout);
    FAnswering = true;
    if (FAnswerBytes.Size() > 0) FAdmission.SetActivity(TActivity::Receiving);
    FSerializer.emplace(FResponse);
    WriteSome();
  }

  // Takes Bytes of the byte budget for the answer about to be written (FAnswerBytes);
  // false, logged, when they are not free at once.
  bool TakeAnswerBytes(size_t Bytes) {
    std::string why;
    uint64_t ticket = 0;
    auto granted = std::make_shared<TByteLease>();  // filled at once, or never
    const auto answer = FState->Bodies->Acquire(
        FAdmission.Record(), Bytes, [granted](TByteLease Lease) { *granted = std::move(Lease); },
        {.RefuseBeyondAddress = true, .RefuseUnlessFair = true}, &ticket, &why);
    if (answer == TByteBudget::TAnswer::Granted) {
      FAnswerBytes = std::move(*granted);
      return true;
    }
    if (answer == TByteBudget::TAnswer::Waiting) {
      // Room is being made for this address; the bytes go to the next request.
      FState->Bodies->Cancel(ticket);
      why = "all " + std::to_string(FState->Bodies->Capacity()) + " bytes are held (" +
            std::to_string(FState->Bodies->InUseBy(FAdmission.Address())) + " for " + FAdmission.Address() +
            "); connections of the address that holds the most that read nothing are closed to make room";
    }
    FState->Log("Request from " + FRemote + " rejected: answers: " + why);
    return false;
  }

  // Writes the answer piece by piece: each piece the peer takes counts as activity.
  void WriteSome() {
    http::async_write_some(FStream, *FSerializer, Guarded([](THttpSession& Self, beast::error_code ec, size_t n) {
      if (!ec && n > 0) Self.FAdmission.Touch();
      if (!ec && !Self.FSerializer->is_done()) return Self.WriteSome();
      Self.FAnswering = false;
      Self.FSerializer.reset();
      Self.FAnswerBytes = TByteLease();
      if (!ec && Self.FDrainAfterWrite) return Self.Drain();
      if (ec || !Self.FResponse.keep_alive()) return Self.Close();
      Self.DoRead();
    }));
  }

  // The completion handler of one step of this connection's work, run on its strand
  // (GuardedStep): a failure closes this connection alone (Fail).
  template <class TStep>
  auto Guarded(TStep Step) {
    return GuardedStep(this->shared_from_this(), std::move(Step),
                       [](THttpSession& Self, const char* What) noexcept { Self.Fail(What); });
  }

  // Logs that this connection's work failed and closes it (on its strand).
  void Fail(const char* What) noexcept {
    try {
      FState->Log("Connection from " + FRemote + " closed: its work failed. Reason : " + What);
    } catch (...) {
    }
    try {
      Close();
    } catch (...) {
      beast::error_code ignored;
      beast::get_lowest_layer(FStream).socket().close(ignored);
    }
  }

  // As Fail, from a handler thread: the close goes to the strand; when even that cannot be
  // posted, the connection closes as its last owner lets go of it.
  void FailOffStrand(const char* What) noexcept {
    try {
      FState->Log("Connection from " + FRemote + " closed: its work failed. Reason : " + What);
      net::post(FStream.get_executor(), Guarded([](THttpSession& Self) { Self.Close(); }));
    } catch (...) {
    }
  }

  void Close() {
    if (FUpgraded) return;
    FClosed = true;
    if (std::exchange(FBodyWaiting, false)) {
      FState->Bodies->Cancel(FBodyTicket);
      FWaitTimer.cancel();
    }
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(FStream).socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  // Before FStream: released once the stream, and with it the TLS state, is gone.
  TBurstMemory FSessionMemory;
  TBurstMemory FHandshakeMemory;  // a TLS connection's, until its handshake completes
  Stream FStream;
  beast::flat_buffer FBuffer;
  std::optional<THttpRequestParser> FParser;
  http::response<TSharedTextBody> FResponse;
  std::optional<http::response_serializer<TSharedTextBody>> FSerializer;  // of FResponse, while it is written
  std::shared_ptr<TState> FState;
  std::string FRemote;
  TAdmission FAdmission;  // counts the connection until it ends or becomes a websocket
  TAdmission FHandshake;  // counts its TLS handshake among the pending ones, until it ends
  const std::string FKey;  // reported at connect and disconnect; a websocket made of it keeps it
  bool FDrainAfterWrite = false;
  bool FUpgraded = false;  // FStream went to a websocket session
  bool FClosed = false;
  bool FAnswering = false;  // a request is handled or its answer written: a stop lets it out
  TByteLease FBody;           // of the server's body budget, for the request being read and handled
  TByteLease FAnswerBytes;    // of the same budget, for the answer being written
  bool FBodyWaiting = false;  // for FBody's bytes, as request FBodyTicket of the budget
  uint64_t FBodyTicket = 0;
  std::chrono::steady_clock::time_point FBodyWaitStart;
  net::steady_timer FWaitTimer{FStream.get_executor()};  // retries the body budget while waiting
  size_t FDrained = 0;
  std::chrono::steady_clock::time_point FDrainDeadline;
};

}  // namespace korva::detail
