#include "support/WsClient.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace korva::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct TWsClient::TImpl {
  net::io_context Io;
  net::ssl::context Tls{net::ssl::context::tls_client};
  // One of the two: ws:// or wss://.
  std::unique_ptr<websocket::stream<tcp::socket>> Ws;
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> Wss;
  std::thread Reader;
  std::mutex Lock;  // guards Messages, Ended
  std::condition_variable Changed;
  std::deque<std::string> Messages;
  bool Ended = false;
  TOnMessage OnMessage;

  // Calls Action with the websocket stream in use.
  template <class TAction>
  void WithStream(TAction&& Action) {
    if (Wss)
      Action(*Wss);
    else
      Action(*Ws);
  }

  tcp::socket& Socket() { return Wss ? beast::get_lowest_layer(*Wss) : Ws->next_layer(); }

  void Open(const std::string& Host, uint16_t Port, const std::string& Path, TOnMessage Handler) {
    tcp::resolver resolver(Io);
    net::connect(Socket(), resolver.resolve(Host, std::to_string(Port)));
    Socket().set_option(tcp::no_delay(true));
    if (Wss) Wss->next_layer().handshake(net::ssl::stream_base::client);
    WithStream([&](auto& Stream) { Stream.handshake(Host + ":" + std::to_string(Port), Path); });
    OnMessage = std::move(Handler);
    Reader = std::thread([this] { Read(); });
  }

  void Read() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      WithStream([&](auto& Stream) { Stream.read(buffer, ec); });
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
  FImpl->Ws = std::make_unique<websocket::stream<tcp::socket>>(FImpl->Io);
  FImpl->Open(Host, Port, Path, std::move(OnMessage));
}

void TWsClient::ConnectTls(uint16_t Port, const std::string& Path, const std::string& AuthorityFile,
                           const std::string& Host, TOnMessage OnMessage) {
  FImpl->Tls.load_verify_file(AuthorityFile);
  FImpl->Tls.set_verify_mode(net::ssl::verify_peer);
  FImpl->Wss = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(FImpl->Io, FImpl->Tls);
  auto& tls = FImpl->Wss->next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), Host.c_str())) throw std::runtime_error("bad TLS host name");
  tls.set_verify_callback(net::ssl::host_name_verification(Host));
  FImpl->Open(Host, Port, Path, std::move(OnMessage));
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
  FImpl->WithStream([&](auto& Stream) { net::write(Stream.next_layer(), net::buffer(Bytes), ignored); });
}

void TWsClient::SendText(const std::string& Text) {
  FImpl->WithStream([&](auto& Stream) {
    Stream.text(true);
    Stream.write(net::buffer(Text));
  });
}

void TWsClient::Close() {
  if (!FImpl || (!FImpl->Ws && !FImpl->Wss)) return;
  beast::error_code ignored;
  auto& socket = FImpl->Socket();
  if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (FImpl->Reader.joinable()) FImpl->Reader.join();
  socket.close(ignored);
}

struct TSilentWsClient::TImpl {
  net::io_context Io;
  tcp::socket Socket{Io};
};

TSilentWsClient::TSilentWsClient(uint16_t Port, const std::string& Path, const std::string& Host)
    : FImpl(std::make_unique<TImpl>()) {
  tcp::resolver resolver(FImpl->Io);
  const auto endpoints = resolver.resolve(Host, std::to_string(Port));
  FImpl->Socket.open(endpoints.begin()->endpoint().protocol());
  FImpl->Socket.set_option(net::socket_base::receive_buffer_size(4096));
  net::connect(FImpl->Socket, endpoints);
  const std::string request = "GET " + Path + " HTTP/1.1\r\nHost: " + Host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  net::write(FImpl->Socket, net::buffer(request));
  std::string answer;
  net::read_until(FImpl->Socket, net::dynamic_buffer(answer), "\r\n\r\n");
  if (answer.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused: " + answer);
}

TSilentWsClient::~TSilentWsClient() = default;

}  // namespace korva::test
