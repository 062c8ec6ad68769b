#include "support/WsClient.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace korva::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct TWsClient::TImpl {
  net::io_context Io;
  websocket::stream<tcp::socket> Ws{Io};
  std::thread Reader;
  std::mutex Lock;  // guards Messages, Ended
  std::condition_variable Changed;
  std::deque<std::string> Messages;
  bool Ended = false;
  TOnMessage OnMessage;

  void Read() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      Ws.read(buffer, ec);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (OnMessage) {
        OnMessage(text);
        continue;
      }
      std::lock_guard lock(Lock);
      Messages.push_back(std::move(text));
      Changed.notify_all();
    }
    std::lock_guard lock(Lock);
    Ended = true;
    Changed.notify_all();
  }
};

TWsClient::TWsClient() : FImpl(std::make_unique<TImpl>()) {}

TWsClient::~TWsClient() { Close(); }

void TWsClient::Connect(uint16_t Port, const std::string& Path, const std::string& Host, TOnMessage OnMessage) {
  tcp::resolver resolver(FImpl->Io);
  net::connect(FImpl->Ws.next_layer(), resolver.resolve(Host, std::to_string(Port)));
  FImpl->Ws.next_layer().set_option(tcp::no_delay(true));
  FImpl->Ws.handshake(Host + ":" + std::to_string(Port), Path);
  FImpl->OnMessage = std::move(OnMessage);
  FImpl->Reader = std::thread([impl = FImpl.get()] { impl->Read(); });
}

std::optional<std::string> TWsClient::Next(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FImpl->Lock);
  FImpl->Changed.wait_for(lock, Timeout, [this] { return !FImpl->Messages.empty() || FImpl->Ended; });
  if (FImpl->Messages.empty()) return std::nullopt;
  std::string text = std::move(FImpl->Messages.front());
  FImpl->Messages.pop_front();
  return text;
}

bool TWsClient::WaitClosed(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FImpl->Lock);
  return FImpl->Changed.wait_for(lock, Timeout, [this] { return FImpl->Ended; });
}

void TWsClient::SendRaw(const std::string& Bytes) {
  beast::error_code ignored;  // the server may close before it has read everything
  net::write(FImpl->Ws.next_layer(), net::buffer(Bytes), ignored);
}

void TWsClient::SendText(const std::string& Text) {
  FImpl->Ws.text(true);
  FImpl->Ws.write(net::buffer(Text));
}

void TWsClient::Close() {
  if (!FImpl) return;
  beast::error_code ignored;
  auto& socket = FImpl->Ws.next_layer();
  if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (FImpl->Reader.joinable()) FImpl->Reader.join();
  socket.close(ignored);
}

}  // namespace korva::test
