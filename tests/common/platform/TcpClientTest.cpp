#include "common/platform/TcpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/TempFolder.h"

namespace korva {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A peer on a free loopback port that accepts one connection and runs Script on it.
class TPeer {
 public:
  explicit TPeer(std::function<void(tcp::socket&)> Script)
      : FAcceptor(FContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        FThread([this, Script = std::move(Script)] {
          tcp::socket socket(FContext);
          boost::system::error_code ec;
          FAcceptor.accept(socket, ec);
          if (!ec) Script(socket);
        }) {}
  ~TPeer() {
    boost::system::error_code ignored;
    FAcceptor.close(ignored);
    FThread.join();
  }
  uint16_t Port() const { return FAcceptor.local_endpoint().port(); }

 private:
  asio::io_context FContext;
  tcp::acceptor FAcceptor;
  std::thread FThread;
};

TEST(TcpClientTest, WritesWholeTextsAndReadsUpToADelimiterAndToTheClose) {
  TPeer peer([](tcp::socket& s) {
    std::string text(5, '\0');
    asio::read(s, asio::buffer(text));
    asio::write(s, asio::buffer("ok:" + text + std::string(1, '\0') + "tail"));
  });
  TTcpClient client;
  client.Connect("localhost", peer.Port(), 5s);
  EXPECT_TRUE(client.Connected());
  client.Write("hello", 5s);
  std::string answer;
  ASSERT_TRUE(client.ReadUntil(answer, '\0', 100, 5s));
  EXPECT_EQ(answer, std::string("ok:hello") + '\0');
  std::string rest;
  EXPECT_TRUE(client.ReadToClose(rest, 100, 5s));
  EXPECT_EQ(rest, "tail");
  EXPECT_EQ(client.ReadSome(rest, 1, 5s), TTcpClient::TRead::Closed);
}

TEST(TcpClientTest, RefusedConnectionThrowsNamingThePeer) {
  uint16_t closedPort = 0;
  {
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  TTcpClient client;
  try {
    client.Connect("127.0.0.1", closedPort, 5s);
    FAIL() << "connected to a closed port";
  } catch (const ETcpClientError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(closedPort)), std::string::npos);
  }
  EXPECT_FALSE(client.Connected());
}

// A silent peer or one that never reads holds the caller no longer than its time-out.
TEST(TcpClientTest, SilentPeerEndsReadsAndWritesAtTheirDeadlines) {
  std::atomic<bool> done{false};
  TPeer peer([&](tcp::socket&) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  TTcpClient client;
  client.Connect("127.0.0.1", peer.Port(), 5s);
  std::string received;
  EXPECT_EQ(client.ReadSome(received, 10, 50ms), TTcpClient::TRead::TimedOut);
  EXPECT_FALSE(client.ReadUntil(received, '\n', 10, 50ms));
  EXPECT_FALSE(client.ReadToClose(received, 10, 50ms));
  // More than the socket buffers hold: the peer never reads, so the write must give up.
  const std::string big(64 << 20, 'x');
  EXPECT_THROW(client.Write(big, 200ms), ETcpClientError);
  done = true;
}

TEST(TcpClientTest, TooMuchBeforeTheCloseIsNotAClose) {
  TPeer peer([](tcp::socket& s) { asio::write(s, asio::buffer(std::string(100, 'x'))); });
  TTcpClient client;
  client.Connect("127.0.0.1", peer.Port(), 5s);
  std::string received;
  EXPECT_FALSE(client.ReadToClose(received, 10, 5s));
}

TEST(TcpClientTest, CloseFromAnotherThreadEndsAWaitingRead) {
  std::atomic<bool> done{false};
  TPeer peer([&](tcp::socket&) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  TTcpClient client;
  client.Connect("127.0.0.1", peer.Port(), 5s);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    client.Close();
  });
  std::string received;
  // Closed, not TimedOut: the close ended the read, long before its own bound.
  EXPECT_EQ(client.ReadSome(received, 1, 60s), TTcpClient::TRead::Closed);
  closer.join();
  EXPECT_FALSE(client.Connected());
  EXPECT_THROW(client.Write("x", 1s), ETcpClientError);
  done = true;
}

// Cancel from another thread ends the step in progress, a read or a write that waits on a
// peer, at once (whether it comes before or while the step waits), and every later step.
TEST(TcpClientTest, CancelEndsTheStepInProgressAndEveryLaterOne) {
  struct Case {
    std::string Step;
    std::function<void(TTcpClient&)> Run;
  };
  const std::vector<Case> cases = {
      {"read", [](TTcpClient& Client) {
         std::string received;
         EXPECT_EQ(Client.ReadSome(received, 1, 600s), TTcpClient::TRead::Closed);
       }},
      {"write", [](TTcpClient& Client) {
         // More than the socket buffers hold: the peer never reads.
         try {
           Client.Write(std::string(64 << 20, 'x'), 600s);
           ADD_FAILURE() << "the write went through";
         } catch (const ETcpClientError& e) {
           EXPECT_EQ(e.Step(), ETcpClientError::TStep::Cancelled) << e.what();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    std::atomic<bool> done{false};
    const auto silent = [&](tcp::socket&) {
      while (!done) std::this_thread::sleep_for(5ms);
    };
    TPeer peer(silent);
    TPeer another(silent);
    TTcpClient client;
    client.Connect("127.0.0.1", peer.Port(), 5s);
    auto step = std::async(std::launch::async, [&] { c.Run(client); });
    client.Cancel();
    ASSERT_EQ(step.wait_for(test::kExpectedWithin), std::future_status::ready)
        << "the step waited for the peer (600 s)";
    step.get();
    try {
      client.Connect("127.0.0.1", another.Port(), 5s);
      ADD_FAILURE() << "a cancelled client connected again";
    } catch (const ETcpClientError& e) {
      EXPECT_EQ(e.Step(), ETcpClientError::TStep::Cancelled) << e.what();
    }
    done = true;
    // Each peer accepts once: the second gets a connection of its own to end its wait.
    TTcpClient().Connect("127.0.0.1", another.Port(), 5s);
  }
}

}  // namespace
}  // namespace korva
