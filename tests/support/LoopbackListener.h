// The listening side of the tests' fake peers (HttpReceiver, TcpWorkstation): a TCP
// listener on a free loopback port, served by one thread of its own, that hands every
// accepted connection to OnAccept on that thread. The destructor stops the thread; the
// connections still open close with it, and their pending handlers are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include <boost/asio.hpp>

namespace korva::test {

class TLoopbackListener {
 public:
  using TAccept = std::function<void(boost::asio::ip::tcp::socket Socket)>;

  explicit TLoopbackListener(TAccept OnAccept);
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  uint16_t Port() const { return FPort; }

 private:
  void Accept();

  TAccept FOnAccept;
  boost::asio::io_context FIo;
  boost::asio::ip::tcp::acceptor FAcceptor{FIo};
  uint16_t FPort = 0;
  std::thread FRunner;  // last: joined before the rest goes
};

}  // namespace korva::test
