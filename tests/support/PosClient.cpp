#include "support/PosClient.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace korva::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TPosClient::TImpl {
  asio::io_context Context;
  tcp::socket Socket{Context};

  // Runs the pending operation for at most Timeout; cancels it when time runs out.
  void RunFor(std::chrono::milliseconds timeout, const bool& done) {
    Context.restart();
    Context.run_for(timeout);
    if (done) return;
    error_code ignored;
    Socket.cancel(ignored);
    Context.restart();
    Context.run();
  }
};

TPosClient::TPosClient() : FImpl(std::make_unique<TImpl>()) {}

TPosClient::~TPosClient() { Close(); }

void TPosClient::Connect(uint16_t Port) {
  FImpl->Socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port));
  FImpl->Socket.set_option(tcp::no_delay(true));
}

void TPosClient::Send(std::string_view Bytes) {
  asio::write(FImpl->Socket, asio::buffer(Bytes.data(), Bytes.size()));
}

int TPosClient::ReadByte(std::chrono::milliseconds Timeout) {
  unsigned char byte = 0;
  bool done = false;
  error_code result;
  size_t received = 0;
  FImpl->Socket.async_read_some(asio::buffer(&byte, 1), [&](const error_code& ec, size_t n) {
    done = true;
    result = ec;
    received = n;
  });
  FImpl->RunFor(Timeout, done);
  if (received == 1) return byte;
  if (result == asio::error::operation_aborted) return TimedOut;
  return Closed;
}

bool TPosClient::WaitClosed(std::chrono::milliseconds Timeout, std::string* Received) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int byte = ReadByte(left);
    if (byte == Closed) return true;
    if (byte == TimedOut) return false;
    if (Received) *Received += static_cast<char>(byte);
  }
}

void TPosClient::ShutdownSend() { FImpl->Socket.shutdown(tcp::socket::shutdown_send); }

void TPosClient::Close() {
  error_code ignored;
  FImpl->Socket.close(ignored);
}

uint16_t TPosClient::LocalPort() const {
  error_code ignored;
  return FImpl->Socket.local_endpoint(ignored).port();
}

}  // namespace korva::test
