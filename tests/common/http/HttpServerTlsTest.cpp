// TLS serving of the HTTP layer, checked with Debian's curl and openssl clients and a
// wss client: a self-signed certificate with an encrypted key is made for each test.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Object.h"
#include "common/http/HttpServer.h"
#include "support/Curl.h"
#include "support/MallocTrims.h"
#include "support/PosClient.h"
#include "support/TempFolder.h"
#include "support/TlsFiles.h"
#include "support/WsClient.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr char kPassword[] = "s3cret pass";

// Everything a peer receives until the server closes the connection.
std::string ReadToClose(tcp::socket& Socket) {
  std::string received;
  boost::system::error_code ec;
  while (!ec) {
    char buffer[4096];
    received.append(buffer, Socket.read_some(net::buffer(buffer), ec));
  }
  return received;
}

THttpRouter EchoRoutes() {
  THttpRouter router;
  router.Add("*", "/echo/{id}", [](const THttpRequest& Request, THttpResponse& Response) {
    Response.Body = Request.Method + " " + Request.Params.at("id") + " " + Request.Body;
  });
  return router;
}

class HttpServerTls : public ::testing::Test {
 protected:
  void SetUp() override { FFiles = test::MakeTlsFiles(FFolder.Path(), kPassword); }

  // A server context the way a plug-in makes one: certificate, encrypted key, password.
  std::shared_ptr<net::ssl::context> Context(const std::string& Password = kPassword) {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    context->set_password_callback([Password](size_t, net::ssl::context::password_purpose) { return Password; });
    context->use_certificate_chain_file(FFiles.Certificate);
    context->use_private_key_file(FFiles.Key, net::ssl::context::pem);
    return context;
  }

  // curl over https, trusting the test certificate.
  test::TCurlReply Curl(uint16_t Port, const std::string& Method, const std::string& Body = {},
                        const std::vector<std::string>& Options = {}) {
    std::vector<std::string> options = {"--cacert", FFiles.Certificate};
    options.insert(options.end(), Options.begin(), Options.end());
    return test::Curl(Method, "https://127.0.0.1:" + std::to_string(Port) + "/echo/7", Body, {}, 20, options);
  }

  bool Handshakes(uint16_t Port, const std::string& Version) {
    return test::OpensslHandshakes(Port, Version, FFiles.Certificate);
  }

  test::TempFolder FFolder;
  test::TTlsFiles FFiles;
};

TEST_F(HttpServerTls, ServesRequestsOverTls12AndNewerOnly) {
  THttpServer server({.Port = 0, .Tls = Context()}, EchoRoutes());
  server.Start();
  ASSERT_TRUE(server.Active());

  auto reply = Curl(server.Port(), "POST", "body");
  EXPECT_EQ(reply.Status, 200u) << reply.Output;
  EXPECT_EQ(reply.Body, "POST 7 body");
  reply = Curl(server.Port(), "GET", "", {"--tlsv1.2", "--tls-max", "1.2"});
  EXPECT_EQ(reply.Body, "GET 7 ") << reply.Output;

  EXPECT_FALSE(Handshakes(server.Port(), "-tls1"));
  EXPECT_FALSE(Handshakes(server.Port(), "-tls1_1"));
  EXPECT_TRUE(Handshakes(server.Port(), "-tls1_2"));
  EXPECT_TRUE(Handshakes(server.Port(), "-tls1_3"));
}

TEST_F(HttpServerTls, RaisesAContextThatAllowsOlderProtocolsToTls12) {
  auto context = Context();
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_VERSION);
  THttpServer server({.Port = 0, .Tls = context}, EchoRoutes());
  server.Start();
  EXPECT_FALSE(Handshakes(server.Port(), "-tls1_1"));
  EXPECT_TRUE(Handshakes(server.Port(), "-tls1_2"));
}

TEST_F(HttpServerTls, DropsPlainHttpAndSilentPeersAndKeepsServing) {
  // One slot: every dropped peer must give its slot back for curl to get through.
  // The read deadline is far beyond the handshake's: the silent peer's close tells them apart.
  THttpServer server(
      {.Port = 0, .ReadTimeout = 600s, .MaxConnections = 1, .Tls = Context(), .TlsHandshakeTimeout = 300ms},
      EchoRoutes());
  server.Start();

  net::io_context io;
  {
    tcp::socket plain(io);
    plain.connect({net::ip::make_address("127.0.0.1"), server.Port()});
    net::write(plain, net::buffer(std::string("GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_EQ(ReadToClose(plain).find("HTTP/1.1"), std::string::npos) << "never answered in plain text";
  }
  EXPECT_EQ(Curl(server.Port(), "GET").Body, "GET 7 ");
  {
    tcp::socket silent(io);
    silent.connect({net::ip::make_address("127.0.0.1"), server.Port()});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadToClose(silent), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kExpectedWithin)
        << "closed at the handshake deadline, not the read deadline (600 s)";
  }
  EXPECT_EQ(Curl(server.Port(), "GET").Body, "GET 7 ");
}

// Bursts of 64 pending handshakes (8 addresses x 8, every other one with its ClientHello),
// one right after the other: the memory of each goes back to the system once its
// connections are gone, the second's once the pause after the first give-back is over.
TEST_F(HttpServerTls, GivesTheMemoryOfEachBurstOfHandshakesBack) {
  THttpServer server({.Port = 0, .Tls = Context()}, EchoRoutes());
  server.Start();
  const int before = test::MallocTrims();
  for (int burst = 1; burst <= 2; ++burst) {
    test::PendingTlsHandshakes(server.Port(), 8, 8);  // the connections close at once
    EXPECT_TRUE(test::WaitFor([&] { return test::MallocTrims() - before >= burst; })) << "burst " << burst;
  }
}

TEST_F(HttpServerTls, AWssClientReceivesWhatTheServerPushesAndHandlesOutliveTheServer) {
  std::shared_ptr<TWebSocketConnection> opened;
  std::mutex lock;
  THttpServerOptions options{.Port = 0, .Tls = Context()};
  options.WebSockets.OnOpen = [&](const std::shared_ptr<TWebSocketConnection>& Connection) {
    std::lock_guard guard(lock);
    opened = Connection;
  };
  options.WebSockets.OnClose = [](const std::shared_ptr<TWebSocketConnection>&) {};
  THttpServer server(std::move(options), EchoRoutes());
  server.Start();

  test::TWsClient display;
  display.ConnectTls(server.Port(), "/genericapp?x=1", FFiles.Certificate);
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard guard(lock);
    return opened != nullptr;
  }));
  EXPECT_EQ(opened->Path(), "/genericapp");
  opened->Send(std::make_shared<const std::string>("{\"OrderNumber\":\"1\"}"));
  EXPECT_EQ(display.Next(), "{\"OrderNumber\":\"1\"}");

  // A handle kept after the server stopped (a push in flight at a plug-in's stop) is inert.
  server.Stop();
  EXPECT_FALSE(opened->Send(std::make_shared<const std::string>("late")));
  opened->Close();
}

TEST_F(HttpServerTls, DoesNotStartWithoutAMatchingCertificateAndKey) {
  const auto empty = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  THttpServer server({.Port = 0, .Tls = empty}, EchoRoutes());
  EXPECT_THROW(server.Start(), Exception);
  EXPECT_FALSE(server.Active());

  // The key password is handed to OpenSSL: a wrong one fails at loading, never prompts.
  EXPECT_THROW(Context("wrong"), boost::system::system_error);
}

}  // namespace
}  // namespace korva
