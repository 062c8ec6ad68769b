#include "support/TcpWorkstation.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace korva::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TTcpWorkstation::TImpl {
  std::string Reply;
  net::io_context Io;
  tcp::acceptor Acceptor{Io};
  uint16_t Port = 0;
  mutable std::mutex Lock;  // guards Received
  mutable std::condition_variable Changed;
  std::vector<std::string> Received;
  std::thread Runner;  // runs Io; joined before the members go

  void Accept() {
    Acceptor.async_accept([this](boost::system::error_code Error, tcp::socket Socket) {
      if (Error) return;
      Serve(std::make_shared<tcp::socket>(std::move(Socket)), std::make_shared<std::string>());
      Accept();
    });
  }

  // Reads up to the first NUL or the peer's close, records, answers, then waits for the
  // peer to close.
  void Serve(std::shared_ptr<tcp::socket> Socket, std::shared_ptr<std::string> Bytes) {
    auto chunk = std::make_shared<std::array<char, 4096>>();
    Socket->async_read_some(net::buffer(*chunk), [this, Socket, Bytes, chunk](boost::system::error_code Error,
                                                                              size_t Count) {
      Bytes->append(chunk->data(), Count);
      const size_t nul = Bytes->find('\0');
      if (!Error && nul == std::string::npos) return Serve(Socket, Bytes);
      Record(nul == std::string::npos ? *Bytes : Bytes->substr(0, nul + 1));
      if (Error) return;
      if (!Reply.empty()) net::write(*Socket, net::buffer(Reply), Error);
      Drain(Socket);
    });
  }

  void Drain(std::shared_ptr<tcp::socket> Socket) {
    auto chunk = std::make_shared<std::array<char, 256>>();
    Socket->async_read_some(net::buffer(*chunk), [this, Socket, chunk](boost::system::error_code Error, size_t) {
      if (!Error) Drain(Socket);
    });
  }

  void Record(std::string Message) {
    std::lock_guard lock(Lock);
    Received.push_back(std::move(Message));
    Changed.notify_all();
  }
};

TTcpWorkstation::TTcpWorkstation(std::string Reply) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Reply = std::move(Reply);
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  FImpl->Acceptor.open(endpoint.protocol());
  FImpl->Acceptor.set_option(tcp::acceptor::reuse_address(true));
  FImpl->Acceptor.bind(endpoint);
  FImpl->Acceptor.listen();
  FImpl->Port = FImpl->Acceptor.local_endpoint().port();
  FImpl->Accept();
  FImpl->Runner = std::thread([impl = FImpl.get()] { impl->Io.run(); });
}

TTcpWorkstation::~TTcpWorkstation() {
  FImpl->Io.stop();
  FImpl->Runner.join();
}

uint16_t TTcpWorkstation::Port() const { return FImpl->Port; }

std::vector<std::string> TTcpWorkstation::Messages() const {
  std::lock_guard lock(FImpl->Lock);
  return FImpl->Received;
}

bool TTcpWorkstation::WaitMessages(size_t Count, std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FImpl->Lock);
  return FImpl->Changed.wait_for(lock, Timeout, [&] { return FImpl->Received.size() >= Count; });
}

}  // namespace korva::test
