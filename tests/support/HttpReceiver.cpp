/*
 * Serves the test's HTTP endpoint: the loopback listener hands each accepted socket to Serve,
 * which makes a shared connection object that reads requests in turn and records each under the
 * lock before it answers or holds it. In answer mode each request gets the fixed status and body,
 * and the next request is read when the client keeps the connection alive. In hold mode the
 * connection sends nothing and waits for the client to close, then counts it as abandoned. The
 * accessors read the recorded state under the same lock and wait on its condition variable.
 */
#include "support/HttpReceiver.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/LoopbackListener.h"

namespace korva::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct THttpReceiver::TImpl {
  TImpl(TMode AMode, unsigned AStatus, std::string ABody) : Mode(AMode), Status(AStatus), Body(std::move(ABody)) {}

  const TMode Mode;
  const unsigned Status;
  const std::string Body;
  mutable std::mutex Lock;  // guards Received, AbandonedCount
  mutable std::condition_variable Changed;
  std::vector<TRequest> Received;
  size_t AbandonedCount = 0;
  // Members are destroyed in reverse order, so the listener and its I/O stop before the lock, the
  // condition variable and Received that its handlers use are destroyed.
  TLoopbackListener Listener{[this](tcp::socket Socket) { Serve(std::move(Socket)); }};  // last: ends first

  void Serve(tcp::socket Socket);

  void Record(TRequest Request) {
    std::lock_guard lock(Lock);
    Received.push_back(std::move(Request));
    Changed.notify_all();
  }

  void MarkAbandoned() {
    std::lock_guard lock(Lock);
    ++AbandonedCount;
    Changed.notify_all();
  }
};

namespace {

// One client connection: reads requests one after another (keep-alive) and answers or
// holds each. Its handlers own it; it refers to the receiver, which outlives its I/O.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(THttpReceiver::TImpl& Owner, tcp::socket Socket) : FOwner(Owner), FSocket(std::move(Socket)) {}

  void Read() {
    // The message is cleared before each read, so headers and body of the previous request on the
    // same connection do not carry over.
    FRequest = {};
    http::async_read(FSocket, FBuffer, FRequest, [self = shared_from_this()](beast::error_code Error, size_t) {
      if (Error) return;
      // Fields in TRequest order; a header the request lacks is recorded as an empty string.
      self->FOwner.Record({std::string(self->FRequest.method_string()), std::string(self->FRequest.target()),
                           std::string(self->FRequest[http::field::content_type]), self->FRequest.body(),
                           std::string(self->FRequest[http::field::host]),
                           std::string(self->FRequest[http::field::authorization])});
      // The request is recorded before it is answered or held, so WaitRequests sees a held request
      // too.
      if (self->FOwner.Mode == THttpReceiver::TMode::mdHold)
        self->Hold();
      else
        self->Answer();
    });
  }

 private:
  // Waits for the client to give up: it sends nothing more, so any end of the read is
  // the connection's end.
  void Hold() {
    // Any bytes the client still sends are read and dropped; only an error such as the client
    // closing ends the hold and counts it.
    FSocket.async_read_some(net::buffer(FByte), [self = shared_from_this()](beast::error_code Error, size_t) {
      if (Error) {
        self->FOwner.MarkAbandoned();
        return;
      }
      self->Hold();
    });
  }

  void Answer() {
    FResponse = {};
    FResponse.version(FRequest.version());
    FResponse.result(FOwner.Status);
    FResponse.set(http::field::content_type, "text/plain");
    FResponse.body() = FOwner.Body;
    // The response keeps the request's HTTP version and keep-alive choice, and prepare_payload
    // sets Content-Length from the body.
    FResponse.keep_alive(FRequest.keep_alive());
    FResponse.prepare_payload();
    http::async_write(FSocket, FResponse, [self = shared_from_this()](beast::error_code Error, size_t) {
      // On a write error or a closing response, no handler is left to hold the connection, so it
      // and its socket go.
      if (!Error && self->FResponse.keep_alive()) self->Read();
    });
  }

  THttpReceiver::TImpl& FOwner;
  tcp::socket FSocket;
  beast::flat_buffer FBuffer;
  http::request<http::string_body> FRequest;
  http::response<http::string_body> FResponse;
  char FByte[1] = {};
};

}  // namespace


// The object lives only through the shared_ptr its handlers capture.
void THttpReceiver::TImpl::Serve(tcp::socket Socket) { std::make_shared<TConnection>(*this, std::move(Socket))->Read(); }

THttpReceiver::THttpReceiver(TMode Mode, unsigned Status, std::string Body)
    : FImpl(std::make_unique<TImpl>(Mode, Status, std::move(Body))) {}

// The connections still waiting go with the listener's I/O context, which closes them.
THttpReceiver::~THttpReceiver() = default;

uint16_t THttpReceiver::Port() const { return FImpl->Listener.Port(); }

std::string THttpReceiver::Url(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + Path;
}

std::vector<THttpReceiver::TRequest> THttpReceiver::Requests() const {
  std::lock_guard lock(FImpl->Lock);
  return FImpl->Received;
}

bool THttpReceiver::WaitRequests(size_t Count, std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FImpl->Lock);
  // Notified by Record and MarkAbandoned; a Count of 0 is met at once.
  return FImpl->Changed.wait_for(lock, Timeout, [&] { return FImpl->Received.size() >= Count; });
}

size_t THttpReceiver::Abandoned() const {
  std::lock_guard lock(FImpl->Lock);
  return FImpl->AbandonedCount;
}

}  // namespace korva::test
