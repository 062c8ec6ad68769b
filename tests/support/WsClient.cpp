/*
 * Websocket clients for tests. TWsClient drives a Beast stream, plain or over TLS, synchronously
 * on its own io_context. Open connects, runs the TLS handshake when Wss is set, then the websocket
 * handshake, and starts a reader thread that blocks in read. The reader queues each message under
 * Lock or hands it to OnMessage, and on any error sets Ended. Next and WaitClosed wait on Changed
 * for these. TSilentWsClient writes the upgrade request by hand on a socket with a small receive
 * buffer and never reads again. TRawWsClient uses a POSIX socket and parses each frame header
 * itself.
 */
#include "support/WsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  // Only ConnectTls loads an authority file into this context and uses it.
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
  std::atomic<size_t> Pings{0};

  // Calls Action with the websocket stream in use.
  template <class TAction>
  void WithStream(TAction&& Action) {
    // Connect or ConnectTls makes exactly one of the two streams before Open, and Wss is checked
    // first.
    if (Wss)
      Action(*Wss);
    else
      Action(*Ws);
  }

  // Under TLS the TCP socket sits below the ssl_stream, so get_lowest_layer reaches it; on the
  // plain stream it is the next layer.
  tcp::socket& Socket() { return Wss ? beast::get_lowest_layer(*Wss) : Ws->next_layer(); }

  void Open(const std::string& Host, uint16_t Port, const std::string& Path, TOnMessage Handler,
            const std::string& Source = {}) {
    tcp::resolver resolver(Io);
    // Resolving, connecting and both handshakes throw on failure, which is how Connect and
    // ConnectTls report it.
    const auto endpoints = resolver.resolve(Host, std::to_string(Port));
    if (Source.empty()) {
      // The range form tries each resolved endpoint in turn.
      net::connect(Socket(), endpoints);
    } else {
      // One endpoint, on the socket as bound: the range form of connect would open a new one.
      Socket().open(endpoints.begin()->endpoint().protocol());
      // Port 0 lets the system pick the local port, while the address is Source.
      Socket().bind(tcp::endpoint(net::ip::make_address(Source), 0));
      Socket().connect(endpoints.begin()->endpoint());
    }
    // Nagle's delay is turned off, so small frames leave at once.
    Socket().set_option(tcp::no_delay(true));
    // The TLS handshake must come first, because the upgrade request travels inside TLS.
    if (Wss) Wss->next_layer().handshake(net::ssl::stream_base::client);
    WithStream([&](auto& Stream) {
      Stream.handshake(Host + ":" + std::to_string(Port), Path);
      // Beast calls this inside read on the reader thread and answers the ping itself. Pings is
      // atomic because PingsAnswered reads it from other threads.
      Stream.control_callback([this](websocket::frame_type Kind, beast::string_view) {
        if (Kind == websocket::frame_type::ping) ++Pings;
      });
    });
    // The handler is set before the thread starts, so the reader uses it without locking.
    OnMessage = std::move(Handler);
    Reader = std::thread([this] { Read(); });
  }

  void Read() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      // Blocks until a whole message or an error, such as the server's close or the shutdown that
      // Close makes.
      WithStream([&](auto& Stream) { Stream.read(buffer, ec); });
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      // Consuming the buffer makes the next message start from an empty buffer.
      buffer.consume(buffer.size());
      if (OnMessage) {
        // The handler runs without Lock held, and its messages never reach the queue.
        OnMessage(text);
        continue;
      }
      std::lock_guard lock(Lock);
      Messages.push_back(std::move(text));
      Changed.notify_all();
    }
    std::lock_guard lock(Lock);
    // Ended is set under the lock, so waiters in Next and WaitClosed see it when they wake.
    Ended = true;
    Changed.notify_all();
  }
};

TWsClient::TWsClient() : FImpl(std::make_unique<TImpl>()) {}

TWsClient::~TWsClient() { Close(); }

void TWsClient::Connect(uint16_t Port, const std::string& Path, const std::string& Host, TOnMessage OnMessage,
                        const std::string& Source) {
  FImpl->Ws = std::make_unique<websocket::stream<tcp::socket>>(FImpl->Io);
  FImpl->Open(Host, Port, Path, std::move(OnMessage), Source);
}

void TWsClient::ConnectTls(uint16_t Port, const std::string& Path, const std::string& AuthorityFile,
                           const std::string& Host, TOnMessage OnMessage) {
  // load_verify_file throws when the file cannot be read.
  FImpl->Tls.load_verify_file(AuthorityFile);
  FImpl->Tls.set_verify_mode(net::ssl::verify_peer);
  FImpl->Wss = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(FImpl->Io, FImpl->Tls);
  auto& tls = FImpl->Wss->next_layer();
  // Sets the SNI name that the server sees in the handshake.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), Host.c_str())) throw std::runtime_error("bad TLS host name");
  // The certificate's names are checked against Host during the TLS handshake.
  tls.set_verify_callback(net::ssl::host_name_verification(Host));
  FImpl->Open(Host, Port, Path, std::move(OnMessage));
}

std::optional<std::string> TWsClient::Next(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FImpl->Lock);
  // Messages still queued when the reader has ended are returned first, since only the queue's
  // emptiness decides below.
  FImpl->Changed.wait_for(lock, Timeout, [this] { return !FImpl->Messages.empty() || FImpl->Ended; });
  // The queue is still empty after the timeout or after the connection ended.
  if (FImpl->Messages.empty()) return std::nullopt;
  std::string text = std::move(FImpl->Messages.front());
  FImpl->Messages.pop_front();
  return text;
}

size_t TWsClient::PingsAnswered() const { return FImpl->Pings; }

bool TWsClient::WaitClosed(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FImpl->Lock);
  // Returns the predicate's value at the end of the wait, so an earlier close also gives true.
  return FImpl->Changed.wait_for(lock, Timeout, [this] { return FImpl->Ended; });
}

void TWsClient::SendRaw(const std::string& Bytes) {
  beast::error_code ignored;  // the server may close before it has read everything
  // Writes below the websocket layer, so the bytes go out unframed; under TLS they are still
  // encrypted.
  FImpl->WithStream([&](auto& Stream) { net::write(Stream.next_layer(), net::buffer(Bytes), ignored); });
}

void TWsClient::SendText(const std::string& Text) {
  FImpl->WithStream([&](auto& Stream) {
    // Marks the frames that follow as text frames.
    Stream.text(true);
    Stream.write(net::buffer(Text));
  });
}

void TWsClient::Close() {
  // Returns at once when neither Connect nor ConnectTls has made a stream.
  if (!FImpl || (!FImpl->Ws && !FImpl->Wss)) return;
  beast::error_code ignored;
  auto& socket = FImpl->Socket();
  // Shutting the socket down makes the reader's blocking read fail, so the join below returns.
  if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (FImpl->Reader.joinable()) FImpl->Reader.join();
  // A second call finds the socket closed and the reader already joined, so the destructor after
  // an explicit Close does no more.
  socket.close(ignored);
}

struct TSilentWsClient::TImpl {
  net::io_context Io;
  tcp::socket Socket{Io};
};

TSilentWsClient::TSilentWsClient(uint16_t Port, const std::string& Path, const std::string& Host,
                                 const std::string& Source)
    : FImpl(std::make_unique<TImpl>()) {
  tcp::resolver resolver(FImpl->Io);
  const auto endpoints = resolver.resolve(Host, std::to_string(Port));
  FImpl->Socket.open(endpoints.begin()->endpoint().protocol());
  // The receive buffer is set before connecting, so the small window is in force from the TCP
  // handshake on.
  FImpl->Socket.set_option(net::socket_base::receive_buffer_size(4096));
  // Binding comes before connect so that the connection leaves from Source, with the port chosen
  // by the system.
  if (!Source.empty()) FImpl->Socket.bind(tcp::endpoint(net::ip::make_address(Source), 0));
  // One endpoint, on the socket as set up: the range form of connect would close it and
  // open a new one without the small buffer and the source address.
  FImpl->Socket.connect(endpoints.begin()->endpoint());
  const std::string request = "GET " + Path + " HTTP/1.1\r\nHost: " + Host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  net::write(FImpl->Socket, net::buffer(request));
  std::string answer;
  // read_until may read past the header into answer; those bytes are ignored and the socket is not
  // read again.
  net::read_until(FImpl->Socket, net::dynamic_buffer(answer), "\r\n\r\n");
  // "HTTP/1.1 101 Switching Protocols" passes this check; "HTTP/1.1 403 Forbidden" throws with the
  // whole answer.
  if (answer.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused: " + answer);
}

TSilentWsClient::~TSilentWsClient() = default;

TRawWsClient::TRawWsClient() = default;

TRawWsClient::~TRawWsClient() {
  if (FSocket >= 0) close(FSocket);
}

void TRawWsClient::Connect(uint16_t Port, const std::string& Path) {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Short-circuiting checks FSocket before connect. A socket that fails to connect stays in
  // FSocket and the destructor closes it.
  if (FSocket < 0 || connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  const std::string request = "GET " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
  if (send(FSocket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("send failed");
  // The answer's header, byte by byte: the first frame may follow in the same segment.
  const auto deadline = std::chrono::steady_clock::now() + kExpectedWithin;
  std::string answer;
  // The loop stops at the blank line that ends the header. The 16384-byte cap stops it reading a
  // header that never ends.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    char c = 0;
    if (answer.size() > 16384 || !ReadExactly(&c, 1, deadline)) throw std::runtime_error("no upgrade answer");
    answer += c;
  }
  if (answer.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused: " + answer);
}

bool TRawWsClient::ReadExactly(char* Data, size_t Count, std::chrono::steady_clock::time_point Deadline) {
  while (Count > 0) {
    // The time left is worked out again on each pass, so partial reads all share the one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    pollfd entry{FSocket, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both give false, as does a deadline
    // already passed.
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(FSocket, Data, Count, 0);
    // recv returns 0 when the peer has closed the connection.
    if (n <= 0) return false;
    Data += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<TRawWsClient::TFrame> TRawWsClient::NextFrame(std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  unsigned char head[2];
  if (!ReadExactly(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
  TFrame frame;
  // The FIN flag is the top bit and the opcode the low four bits, so 0x81 gives Fin true and
  // Opcode 1, a text frame.
  frame.Fin = (head[0] & 0x80) != 0;
  frame.Opcode = head[0] & 0x0F;
  // The mask bit is dropped and no masking key is read, so the frame is read as unmasked.
  uint64_t length = head[1] & 0x7F;
  // A 126 means a 2-byte big-endian length follows and a 127 an 8-byte one, so 126 followed by
  // 0x01 0x00 gives 256.
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    unsigned char bytes[8];
    if (!ReadExactly(reinterpret_cast<char*>(bytes), extra, deadline)) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = length << 8 | bytes[i];
  }
  // 64u << 20 is 64 MiB; a larger length is refused before any memory is reserved for it.
  if (length > (64u << 20)) return std::nullopt;  // no server frame of ours is that large
  frame.Payload.resize(length);
  if (!ReadExactly(frame.Payload.data(), length, deadline)) return std::nullopt;
  return frame;
}

}  // namespace korva::test
