#include "common/http/HttpServer.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Object.h"
#include "common/http/HttpClient.h"
#include "common/http/HttpMessage.h"
#include "support/MallocTrims.h"
#include "support/PosClient.h"
#include "support/ServerSocket.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::kExpectedWithin;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A raw client for what the HTTP client cannot send: pipelined, partial or broken text.
class TRawClient {
 public:
  // From the loopback address Source (any of 127.0.0.0/8).
  explicit TRawClient(uint16_t Port, const std::string& Source = "127.0.0.1") : FSocket(FIo) {
    FSocket.open(tcp::v4());
    FSocket.bind({net::ip::make_address(Source), 0});
    FSocket.connect({net::ip::make_address("127.0.0.1"), Port});
    timeval timeout{20, 0};  // generous: the server's deadlines under test are far shorter
    setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void Send(const std::string& Text) { net::write(FSocket, net::buffer(Text)); }
  // Everything until the server closes the connection (or 20 s pass: see ClosedByServer).
  std::string ReadToClose() {
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(FSocket.native_handle(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        FClosedByServer = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return text;
      }
      text.append(buffer, n);
    }
  }
  // After ReadToClose: true when the server closed (or reset) the connection, false when
  // the read gave up.
  bool ClosedByServer() const { return FClosedByServer; }
  // True when the server ends the connection (its close or reset) within 20 s, whatever
  // it still sends.
  bool WaitClosed() {
    ReadToClose();
    return FClosedByServer;
  }
  uint16_t LocalPort() const { return FSocket.local_endpoint().port(); }
  // Reads until Text has been received (or the connection ends).
  std::string ReadUntil(const std::string& Text) {
    char buffer[4096];
    while (FReceived.find(Text) == std::string::npos) {
      const ssize_t n = ::recv(FSocket.native_handle(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      FReceived.append(buffer, n);
    }
    return FReceived;
  }

 private:
  net::io_context FIo;
  tcp::socket FSocket;
  std::string FReceived;
  bool FClosedByServer = false;
};

THttpRouter TestRoutes() {
  THttpRouter router;
  router.Add("GET", "/items/{id}", [](const THttpRequest& request, THttpResponse& response) {
    response.Body = request.Params.at("id") + "|" + request.QueryValue("q");
  });
  router.Add("POST", "/items/{id}", [](const THttpRequest& request, THttpResponse& response) {
    response.Status = 201;
    response.Reason = "Made\r\nX-Injected: 1";
    response.Body = request.Body;
  });
  router.Add("GET", "/fail", [](const THttpRequest&, THttpResponse&) { throw Exception("broken \"badly\"\n"); });
  router.Add("*", "/soap*", [](const THttpRequest& request, THttpResponse& response) { response.Body = request.Path; });
  return router;
}

std::string Url(const THttpServer& Server, const std::string& Path) {
  return "http://127.0.0.1:" + std::to_string(Server.Port()) + Path;
}

THttpClientResponse Get(const THttpServer& Server, const std::string& Path) {
  return HttpRequest({.Url = Url(Server, Path), .Timeout = kExpectedWithin});
}

TEST(HttpRouterTest, PatternsParametersAndWildcards) {
  THttpRouter router = TestRoutes();
  const struct {
    const char* Method;
    const char* Path;
    THttpRouter::TMatch Expected;
  } cases[] = {
      {"GET", "/items/7", THttpRouter::TMatch::mtFound},      {"GET", "/ITEMS/7", THttpRouter::TMatch::mtFound},
      {"GET", "/items/", THttpRouter::TMatch::mtNotFound},    {"GET", "/items/7/x", THttpRouter::TMatch::mtNotFound},
      {"GET", "/items", THttpRouter::TMatch::mtNotFound},     {"PUT", "/items/7", THttpRouter::TMatch::mtWrongMethod},
      {"GET", "/soap", THttpRouter::TMatch::mtFound},         {"POST", "/soap/ISensorManager", THttpRouter::TMatch::mtFound},
      {"GET", "/soapy/x/y", THttpRouter::TMatch::mtFound},    {"GET", "/so", THttpRouter::TMatch::mtNotFound},
  };
  for (const auto& c : cases) {
    THttpRequest request;
    request.Method = c.Method;
    request.Path = c.Path;
    const THttpHandler* handler = nullptr;
    std::string allowed;
    EXPECT_EQ(router.Match(request, handler, allowed), c.Expected) << c.Method << " " << c.Path;
    if (c.Expected == THttpRouter::TMatch::mtWrongMethod) {
      EXPECT_EQ(allowed, "GET, POST");
    }
  }
}

// What a handler sees of a request's target: a "{name}" segment percent-decoded ("+"
// stays "+"), query names and values percent-decoded with "+" as a blank, the first
// value of a name; escapes that are malformed stay as they are, so such a request is
// still served.
TEST(HttpRouterTest, PathSegmentsAndQueryValuesDecodeAtTheirEdges) {
  THttpRouter router = TestRoutes();
  const struct {
    const char* Target;
    const char* Id;
    const char* Q;
  } cases[] = {
      {"/items/a%2Fb?q=x+y", "a/b", "x y"},
      {"/items/a+b?q=a%2Bb", "a+b", "a+b"},
      {"/items/%41%c3%A9?q=%E2%82%ac", "A\xC3\xA9", "\xE2\x82\xAC"},
      {"/items/a%20b?q=%26%3D%23&q=2", "a b", "&=#"},
      {"/items/x?q=a=b&r=1", "x", "a=b"},
      {"/items/x?r=1&q", "x", ""},
      {"/items/x?Q=1", "x", ""},
      {"/items/x?a%3Dq=1&q+=2&q=3", "x", "3"},
      {"/items/100%?q=50%", "100%", "50%"},
      {"/items/%zz%4?q=%2", "%zz%4", "%2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    THttpRequest request = ToHttpRequest(THttpBeastRequest{boost::beast::http::verb::get, c.Target, 11}, "");
    const THttpHandler* handler = nullptr;
    std::string allowed;
    ASSERT_EQ(router.Match(request, handler, allowed), THttpRouter::TMatch::mtFound);
    EXPECT_EQ(request.Params.at("id"), c.Id);
    EXPECT_EQ(request.QueryValue("q"), c.Q);
  }
  // A form body reads as a query does.
  EXPECT_EQ(ParseQuery("a=1&b=x+y%21&&c&=e&a%3Db+c=%zz"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "e"}, {"a=b c", "%zz"}}));
}

TEST(HttpServerTest, AnswersRoutesErrorsAndReasonPhrases) {
  THttpServer server({.Port = 0}, TestRoutes());
  server.Start();
  ASSERT_TRUE(server.Active());

  auto response = Get(server, "/items/a%2Fb?q=x+y");
  EXPECT_EQ(response.Status, 200u);
  EXPECT_EQ(response.Body, "a/b|x y");

  response = HttpRequest({.Method = "POST", .Url = Url(server, "/items/1"), .Body = "payload"});
  EXPECT_EQ(response.Status, 201u);
  EXPECT_EQ(response.Reason, "MadeX-Injected: 1");
  EXPECT_EQ(response.Header("X-Injected"), "");
  EXPECT_EQ(response.Body, "payload");

  response = Get(server, "/nothing");
  EXPECT_EQ(response.Status, 404u);
  EXPECT_EQ(response.Reason, "Not Found");
  response = HttpRequest({.Method = "DELETE", .Url = Url(server, "/items/1")});
  EXPECT_EQ(response.Status, 405u);
  EXPECT_EQ(response.Header("Allow"), "GET, POST");

  response = Get(server, "/fail");
  EXPECT_EQ(response.Status, 500u);
  const auto body = nlohmann::json::parse(response.Body);
  EXPECT_EQ(body["statuscode"], 500);
  EXPECT_EQ(body["errormessage"], "broken \"badly\"");
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "");
}

TEST(HttpServerTest, CorsHeadersAndPreflightWhenEnabled) {
  THttpServer server({.Port = 0, .Cors = true}, TestRoutes());
  server.Start();
  // Every answer carries the three headers, the router's own 404 too; OPTIONS is answered
  // before routing, on any path.
  for (const std::string path : {"/items/1", "/nothing"}) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      const auto response = HttpRequest({.Method = method, .Url = Url(server, path)});
      EXPECT_EQ(response.Status, method == "OPTIONS" ? 200u : path == "/nothing" ? 404u : 200u) << method << path;
      if (method == "OPTIONS") {
        EXPECT_EQ(response.Body, "");
      }
      EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
      EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "content-type");
    }
  }
}

TEST(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  THttpServer server({.Port = 0}, TestRoutes());
  server.Start();
  TRawClient client(server.Port());
  client.Send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string both = client.ReadUntil("2|");
  EXPECT_LT(both.find("1|"), both.find("2|"));
  client.Send("GET /items/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.ReadToClose().find("3|"), std::string::npos);
}

TEST(HttpServerTest, RejectsOversizedAndMalformedRequestsAndKeepsServing) {
  THttpServer server({.Port = 0, .BodyLimit = 1024, .HeaderLimit = 1024}, TestRoutes());
  server.Start();
  const std::string big(2048, 'x');
  const auto tooBig = HttpRequest({.Method = "POST", .Url = Url(server, "/items/1"), .Body = big});
  EXPECT_EQ(tooBig.Status, 413u);

  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\n", "400"},
      {"GET /items/1 HTTP/1.1\r\nX: " + std::string(4096, 'h') + "\r\n\r\n", "431"},
      {"POST /items/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + big + "\r\n0\r\n\r\n", "413"},
  };
  for (const auto& [text, status] : cases) {
    TRawClient client(server.Port());
    client.Send(text);
    EXPECT_EQ(client.ReadToClose().substr(0, 12), "HTTP/1.1 " + status) << text.substr(0, 40);
  }
  EXPECT_EQ(Get(server, "/items/9").Body, "9|");
}

TEST(HttpServerTest, ClosesAStalledPeerAtTheReadDeadline) {
  THttpServer server({.Port = 0, .ReadTimeout = 200ms}, TestRoutes());
  server.Start();
  TRawClient client(server.Port());
  client.Send("GET /items/1 HTTP/1.1\r\nHo");
  EXPECT_EQ(client.ReadToClose(), "");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(HttpServerTest, StopClosesOpenConnectionsWithoutWaitingForPeersAndCanStartAgain) {
  // The peers' read deadline is far beyond the stop's bound: a stop that waited for it
  // would be told apart from one that does not on any machine.
  THttpServer server({.Port = 0, .ReadTimeout = 600s}, TestRoutes());
  server.Start();
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<TRawClient>(server.Port()));
  idle[0]->Send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  idle[0]->ReadUntil("1|");
  idle[1]->Send("GET /items/1 HTTP/1.1\r\nHo");  // stuck in the middle of a request
  const auto started = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kExpectedWithin)
      << "the stop waited for its peers (their read deadline is 600 s)";
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(idle[2]->ReadToClose(), "");
  server.Start();
  EXPECT_EQ(Get(server, "/items/2").Body, "2|");
}

// An answer that a handler makes while the server stops gets out: the stop closes the
// idle connections at once, lets the handler finish and its answer be written, and only
// then closes that connection.
TEST(HttpServerTest, StopLetsTheAnswerOfAHandlerInFlightOutAndClosesTheRest) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  THttpRouter router;
  router.Add("GET", "/held", [&](const THttpRequest&, THttpResponse& response) {
    started.set_value();
    released.wait_for(20s);
    response.Body = "answered";
  });
  THttpServer server({.Port = 0}, std::move(router));
  server.Start();
  TRawClient idle(server.Port()), held(server.Port());
  held.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_TRUE(idle.WaitClosed()) << "the idle connection is closed while the handler runs";
  release.set_value();
  const std::string answer = held.ReadToClose();
  EXPECT_NE(answer.find("answered"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  stopped.get();
  EXPECT_FALSE(server.Active());
}

// A peer that does not read its answer holds the stop up for a short bound only, not for
// the write deadline.
TEST(HttpServerTest, StopDoesNotWaitForAPeerThatNeverReadsItsAnswer) {
  THttpRouter router;
  router.Add("GET", "/large", [](const THttpRequest&, THttpResponse& response) {
    response.Body.assign(32 << 20, 'x');
  });
  THttpServer server({.Port = 0, .WriteTimeout = 600s}, std::move(router));
  server.Start();
  TRawClient silent(server.Port());
  silent.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer is being written: the peer's receive buffer holds its first bytes.
  EXPECT_NE(silent.ReadUntil("xxxx").find("200 OK"), std::string::npos);
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopped.wait_for(kExpectedWithin), std::future_status::ready)
      << "the stop waits for the peer (its write deadline is 600 s)";
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(HttpServerTest, APortInUseFailsTheStartWithTheSocketError) {
  THttpServer first({.Port = 0}, TestRoutes());
  first.Start();
  THttpServer second({.Port = first.Port()}, TestRoutes());
  try {
    second.Start();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Active());
}

TEST(HttpServerTest, RefusesConnectionsBeyondTheBound) {
  THttpServer server({.Port = 0, .MaxConnections = 2}, TestRoutes());
  server.Start();
  TRawClient a(server.Port()), b(server.Port());
  a.Send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  a.ReadUntil("1|");
  b.Send("GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  b.ReadUntil("2|");
  TRawClient c(server.Port());
  EXPECT_EQ(c.ReadToClose(), "");
}

// One address gets MaxConnectionsPerAddress connections; another is served beside it.
TEST(HttpServerTest, RefusesConnectionsOfOneAddressBeyondItsShare) {
  THttpServer server({.Port = 0, .MaxConnectionsPerAddress = 2}, TestRoutes());
  server.Start();
  TRawClient a(server.Port(), "127.0.0.2"), b(server.Port(), "127.0.0.2");
  a.Send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  a.ReadUntil("1|");
  b.Send("GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  b.ReadUntil("2|");
  TRawClient c(server.Port(), "127.0.0.2");
  EXPECT_EQ(c.ReadToClose(), "");
  TRawClient d(server.Port(), "127.0.0.1");
  d.Send("GET /items/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(d.ReadToClose().find("3|"), std::string::npos);
}

// Bursts of 300 connections that send nothing (5 addresses x 60), one after the other,
// beside 20 that stay: a burst's rise gives nothing back; once its connections are gone,
// its memory goes back to the system, the second's counted from the first give-back.
TEST(HttpServerTest, GivesTheMemoryOfEachBurstOfConnectionsBack) {
  std::atomic<int> connects{0};
  THttpServerOptions options{.Port = 0};
  options.Connections.OnConnect = [&](const std::string&, const std::string&) { ++connects; };
  THttpServer server(options, TestRoutes());
  server.Start();
  std::vector<std::unique_ptr<test::TIdleConnection>> stay;
  for (int i = 0; i < 20; ++i) stay.push_back(std::make_unique<test::TIdleConnection>(server.Port()));
  const int before = test::MallocTrims();
  for (int burst = 1; burst <= 2; ++burst) {
    std::vector<std::unique_ptr<test::TIdleConnection>> crowd;
    for (int address = 1; address <= 5; ++address)
      for (int i = 0; i < 60; ++i)
        crowd.push_back(std::make_unique<test::TIdleConnection>(server.Port(), "127.0.4." + std::to_string(address)));
    ASSERT_TRUE(test::WaitFor([&] { return connects == 20 + 300 * burst; })) << "burst " << burst;
    EXPECT_EQ(test::MallocTrims() - before, burst - 1) << "burst " << burst;
    crowd.clear();
    EXPECT_TRUE(test::WaitFor([&] { return test::MallocTrims() - before >= burst; })) << "burst " << burst;
  }
}

// The bodies one address has in flight share a budget: a request beyond it is answered
// 503, while another address's body is read; a body that stalls is closed at BodyTimeout.
TEST(HttpServerTest, BoundsTheBodiesOfOneAddressAndTheirTime) {
  THttpServer server({.Port = 0, .BodyLimit = 1000, .BodyTimeout = 300ms, .BodyBytesPerAddress = 1000},
                     TestRoutes());
  server.Start();
  TRawClient holder(server.Port(), "127.0.0.2");
  holder.Send("POST /items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\nabc");
  // Once the holder's header is read, its 900 bytes leave no room for 200 more: a request
  // read before it would take the room and have the holder refused.
  ASSERT_TRUE(test::WaitServerRead(server.Port(), holder.LocalPort()));
  const auto refused = [&] {
    TRawClient second(server.Port(), "127.0.0.2");
    second.Send("POST /items/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200\r\n\r\n" +
                std::string(200, 'b'));
    return second.ReadToClose().rfind("HTTP/1.1 503", 0) == 0;
  };
  bool wasRefused = false;
  for (int i = 0; i < 100 && !wasRefused; ++i) wasRefused = refused();
  EXPECT_TRUE(wasRefused);
  TRawClient other(server.Port(), "127.0.0.3");
  other.Send("POST /items/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200\r\n\r\n" +
             std::string(200, 'c'));
  EXPECT_EQ(other.ReadToClose().rfind("HTTP/1.1 201", 0), 0u);
  EXPECT_EQ(holder.ReadToClose(), "");
  EXPECT_TRUE(holder.ClosedByServer());
}

// What a websocket peer that never reads keeps of the server's socket memory is its
// connection's own send buffer, not what the system's tuning would let it grow to: many
// such peers cannot take the TCP memory that the peers who read need to be sent to.
TEST(HttpServerTest, AWebsocketPeerThatNeverReadsHoldsAtMostItsSendBuffer) {
  constexpr size_t kSendBuffer = 64 << 10;
  std::promise<std::shared_ptr<TWebSocketConnection>> opened;
  THttpServerOptions options{.Port = 0, .WebSocketQueueLimit = 100000, .WebSocketSendTimeout = 60000ms,
                             .WebSocketSendBuffer = kSendBuffer};
  options.WebSockets.OnOpen = [&opened](const std::shared_ptr<TWebSocketConnection>& Connection) {
    opened.set_value(Connection);
  };
  THttpServer server(std::move(options), TestRoutes());
  server.Start();
  TRawClient client(server.Port());
  client.Send("GET /lane1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  client.ReadUntil("\r\n\r\n");
  auto future = opened.get_future();
  ASSERT_EQ(future.wait_for(kExpectedWithin), std::future_status::ready);
  const std::shared_ptr<TWebSocketConnection> connection = future.get();
  const auto text = std::make_shared<const std::string>(64 << 10, 'x');
  for (int i = 0; i < 128; ++i) connection->Send(text);  // 8 MiB the client never reads

  const int fd = test::ServerSocketOf(server.Port(), client.LocalPort());
  ASSERT_GE(fd, 0);
  // The server's writes stall once the buffers are full: its send queue stops growing.
  int queued = -1, before = -2;
  for (int i = 0; i < 100 && (queued != before || queued <= 0); ++i) {
    before = queued;
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(ioctl(fd, SIOCOUTQ, &queued), 0);
  }
  int buffer = 0;
  socklen_t length = sizeof buffer;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
  EXPECT_LE(static_cast<size_t>(buffer), 2 * kSendBuffer) << "the system doubles what it is given, no more";
  // The system checks for room before each piece it queues, so the last piece may pass the
  // buffer, by one segment (64 KiB on loopback) at most. Left to grow, the buffer would
  // take up to the system's maximum (net.ipv4.tcp_wmem, 4 MiB by default).
  constexpr size_t kOneSegment = 64 << 10;
  EXPECT_LE(static_cast<size_t>(queued), static_cast<size_t>(buffer) + kOneSegment);
}

// A websocket peer that answers no ping is closed once the ping deadline has passed.
TEST(HttpServerTest, ClosesAWebsocketThatAnswersNoPing) {
  THttpServerOptions options{.Port = 0, .WebSocketPingTimeout = 400ms};
  options.WebSockets.OnOpen = [](const std::shared_ptr<TWebSocketConnection>&) {};
  THttpServer server(std::move(options), TestRoutes());
  server.Start();
  TRawClient client(server.Port());
  client.Send("GET /lane1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string received = client.ReadToClose();
  EXPECT_TRUE(client.ClosedByServer()) << "closed, not left open until the client gave up";
  EXPECT_EQ(received.rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_NE(received.find("\x89"), std::string::npos) << "a ping was sent";
}

// A request whose answer does not come gives up at its own timeout: the server's handler
// still holds the answer when the request has failed.
TEST(HttpClientTest, GivesUpAtItsTimeoutAndRejectsBadUrls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  THttpRouter router;
  router.Add("GET", "/held", [released](const THttpRequest&, THttpResponse& response) {
    released.wait_for(20s);
    response.Body = "late";
  });
  THttpServer server({.Port = 0}, std::move(router));
  server.Start();
  const auto started = std::chrono::steady_clock::now();
  try {
    HttpRequest({.Url = Url(server, "/held"), .Timeout = 200ms});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  release.set_value();
  EXPECT_THROW(HttpRequest({.Url = "ftp://x/"}), Exception);
  EXPECT_THROW(HttpRequest({.Url = "http://127.0.0.1:1/", .Timeout = 2000ms}), Exception);
}

}  // namespace
}  // namespace korva
