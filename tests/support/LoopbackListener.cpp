#include "support/LoopbackListener.h"

#include <utility>

namespace korva::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TLoopbackListener::TLoopbackListener(TAccept OnAccept) : FOnAccept(std::move(OnAccept)) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  FAcceptor.open(endpoint.protocol());
  FAcceptor.set_option(tcp::acceptor::reuse_address(true));
  FAcceptor.bind(endpoint);
  FAcceptor.listen();
  FPort = FAcceptor.local_endpoint().port();
  // The accept is queued before run starts; with no work queued, run would return at once.
  Accept();
  FRunner = std::thread([this] { FIo.run(); });
}

TLoopbackListener::~TLoopbackListener() {
  FIo.stop();
  FRunner.join();
}

void TLoopbackListener::Accept() {
  FAcceptor.async_accept([this](boost::system::error_code Error, tcp::socket Socket) {
    if (Error) return;
    FOnAccept(std::move(Socket));
    // Re-arming keeps accepting, while an error ends the chain.
    Accept();
  });
}

}  // namespace korva::test
