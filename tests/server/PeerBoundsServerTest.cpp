// What one peer address can hold of the real server: connections and payload bytes on the
// POS listener, connections, slow bodies and unknown transfer codings on the SOAP port,
// trailer fields on every HTTP port.
// Hostile peers connect from 127.0.0.2, the real clients from 127.0.0.1.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/PeerServerTest.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr char kHostile[] = "127.0.0.2";

class PeerBoundsServer : public TPeerServerTest {
 protected:
  std::string SoapUrl(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(FServer.SoapPort()) + Path;
  }
};

// More idle connections from one address than the listener serves in all: that address
// gets its share (64), its newcomers beyond take the places of its own idle connections
// (logged), and a POS at another address is served.
TEST_F(PeerBoundsServer, IdleConnectionsFromOneAddressDoNotKeepAnotherAddressOut) {
  FServer.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
  StartServer();
  constexpr size_t kIdle = 256;  // the listener's connection cap
  constexpr size_t kShare = 64;  // one address's
  std::vector<std::unique_ptr<TIdleConnection>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TIdleConnection>(FServer.PosPort(), kHostile));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
  }
  EXPECT_TRUE(FServer.WaitLogCount("64 connections from 127.0.0.2 were open, the most one peer may hold (no request "
                                   "completed",
                                   kIdle - kShare, "XMLTCPListener_"))
      << FServer.Log("XMLTCPListener_");
  size_t open = kIdle;
  EXPECT_TRUE(WaitFor([&] {
    open = 0;
    for (const auto& connection : idle) open += connection->WaitClosed(2ms) ? 0 : 1;
    return open <= kShare;
  })) << open << " connections of 127.0.0.2 still open";
  ExpectOrderAcknowledged(1001);
}

// Five frames from one address each declaring the largest document, their payloads held
// back: another address's order is read and acknowledged at once, not after them.
TEST_F(PeerBoundsServer, LargeDeclaredFramesFromOneAddressDoNotDelayAnotherAddress) {
  FServer.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
  StartServer();
  constexpr uint32_t kLargest = 16 * 1024 * 1024;
  std::vector<std::unique_ptr<TIdleConnection>> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(std::make_unique<TIdleConnection>(FServer.PosPort(), kHostile));
    ASSERT_TRUE(stuck.back()->Connected());
    ASSERT_TRUE(stuck.back()->Send(Np6Header("__NEWPOS", 2, 0, Np6LengthField(kLargest)) + std::string(1000, 'x')));
  }
  // Every header was taken in: the server has read all these connections sent.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& connection : stuck)
      if (ServerReceiveQueue(FServer.PosPort(), connection->LocalPort()) != size_t{0}) return false;
    return true;
  }));
  ExpectOrderAcknowledged(1002);
}

// Request bodies that trickle in are closed once their deadline (the setting BodyTimeout,
// shortened here) has passed; 1,100 of them from one address leave the port to a client
// at another address.
TEST_F(PeerBoundsServer, SlowSoapBodiesAreClosedAndLeaveThePortToOthers) {
  FServer.SetSetting("SensorManager", "SoapSensors", "BodyTimeout", "1000");
  StartServer();
  const std::string header = "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                             "Content-Length: 100000\r\n\r\n<soap:Envelope";
  std::vector<std::unique_ptr<TIdleConnection>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<TIdleConnection>(FServer.SoapPort(), kHostile));
    ASSERT_TRUE(slow.back()->Connected()) << "connection " << i;
    slow.back()->Send(header);
  }
  const TCurlReply reply = Curl("GET", SoapUrl("/wsdl"), {}, {}, 10);
  EXPECT_EQ(reply.Status, 200u) << reply.Output;
  const std::string closedText = "closed: its body did not arrive within 1000 ms";
  EXPECT_TRUE(FServer.WaitLogCount(closedText, 64, "WebController_")) << FServer.Log("WebController_");

  // A body that goes on trickling a byte at a time is closed by its deadline all the same.
  slow.clear();
  TIdleConnection body(FServer.SoapPort(), kHostile);
  ASSERT_TRUE(body.Send(header));
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    body.Send(" ");
    closed = body.WaitClosed(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(FServer.WaitLogCount(closedText, 65, "WebController_")) << FServer.Log("WebController_");
}

// A transfer coding the server cannot read is answered 501 and not taken for a request
// without a body; "chunked" alone is read.
TEST_F(PeerBoundsServer, TransferCodingsOtherThanChunkedAreAnswered501) {
  StartServer();
  const std::string chunked = "e\r\n<soap:Envelope\r\n0\r\n\r\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true}, {"gzip, chunked", true}, {"deflate", true}, {"identity", true}, {"chunked", false},
      {"Chunked", false}};
  for (const auto& [coding, refused] : cases) {
    SCOPED_TRACE(coding);
    TPosClient client;
    client.Connect(FServer.SoapPort());
    client.Send("POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: " + coding +
                "\r\n\r\n" + chunked);
    std::string answer;
    client.WaitClosed(kExpectedWithin, &answer);
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 501") == 0, refused) << answer;
    EXPECT_NE(answer.rfind("HTTP/1.1 ", 0), std::string::npos) << "answered at all";
  }
  EXPECT_TRUE(FServer.Running());
}

// A chunked request whose trailer fields go on and on (a chunk, the last chunk, then
// 100 MB of "a:b" lines) is refused once they pass the header limit, on every HTTP port
// (SOAP, displays, TillGate): the server stays up and answers, and what it held for them
// stays far below what was sent.
TEST_F(PeerBoundsServer, EndlessTrailerFieldsAreRefusedOnEveryHttpPort) {
  const uint16_t tillGatePort = FServer.InstallTillGate(KORVA_TILLGATE_MODULE);
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "1"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log("CODPlugin_");
  ASSERT_TRUE(FServer.WaitAccepting(tillGatePort));

  struct TPort {
    uint16_t Port;
    const char* Post;  // a route that takes a POST
    const char* Get;   // one that answers a GET
    const char* Log;
  };
  const std::vector<TPort> ports = {{FServer.SoapPort(), "/soap", "/wsdl", "WebController_"},
                                    {displays.Port(), "/rest/connect", "/rest/echo/x", "CODPlugin_"},
                                    {tillGatePort, "/order_changed", "/", "RestPosAdapter_"}};
  constexpr size_t kTrailerBytes = 100 << 20;
  std::string fields;
  while (fields.size() < (1 << 20)) fields += "a:b\r\n";
  const size_t peakBefore = StatusKiB(FServer.Pid(), "VmHWM");
  for (const TPort& port : ports) {
    SCOPED_TRACE(port.Log);
    TIdleConnection peer(port.Port, kHostile);
    ASSERT_TRUE(peer.Connected());
    peer.Send(std::string("POST ") + port.Post + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n");
    size_t sent = 0;
    while (sent < kTrailerBytes && peer.Send(fields)) sent += fields.size();
    EXPECT_LT(sent, kTrailerBytes) << "the server read every trailer field";
    EXPECT_TRUE(FServer.WaitLog("rejected: a chunk line or the trailer fields exceed the header limit", port.Log))
        << FServer.Log(port.Log);
    ASSERT_TRUE(FServer.Running()) << FServer.Stderr();
    const TCurlReply reply = Curl("GET", "http://127.0.0.1:" + std::to_string(port.Port) + port.Get, {}, {}, 10);
    EXPECT_NE(reply.Status, 0u) << reply.Output;
  }
  const size_t peakAfter = StatusKiB(FServer.Pid(), "VmHWM");
  EXPECT_LT(peakAfter - peakBefore, size_t{64 << 10}) << "peak resident KiB before " << peakBefore << ", after "
                                                      << peakAfter;
  ExpectOrderAcknowledged(1004);
}

// One order within the bounds (10,000 lines, about 16.7 MB), asked twice (pipelined) on
// 64 connections from one address through /rest/order/getorderbyws/<id> and never read:
// the answers not yet sent hold at most that address's share of the byte budget (two
// answers; the others are answered 503 and logged), and every answer is the entry's own
// document, not a copy: the server's memory grows by far less than that share. A display
// at another address still gets the document whole.
TEST_F(PeerBoundsServer, UnreadLargeAnswersHoldAtMostTheAddressShare) {
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "1"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log("CODPlugin_");
  const std::string order = SampleNp6OrderOfSize(2001, "1", 9983, 16700000);
  {
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(order);
    ASSERT_EQ(pos.ReadByte(60s), kNp6Ack);
  }
  ASSERT_TRUE(FServer.WaitLog("] inserted!", "OrdersAdapter_", 60s)) << FServer.Log("OrdersAdapter_");
  const std::string url = displays.Url("/rest/order/getorderbyws/1");
  const size_t document = Curl("GET", url, {}, {}, 60).Body.size();  // the order as decoded
  ASSERT_GT(document, size_t{16000000});

  constexpr size_t kConnections = 64;
  constexpr size_t kPerAddress = 32 << 20;  // the display port's share of one address
  const size_t answersInShare = kPerAddress / document;
  const size_t peakBefore = StatusKiB(FServer.Pid(), "VmHWM");
  const std::string ask = "GET /rest/order/getorderbyws/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<TIdleConnection>> peers;
  for (size_t i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<TIdleConnection>(displays.Port(), kHostile));
    ASSERT_TRUE(peers.back()->Connected()) << "connection " << i;
    ASSERT_TRUE(peers.back()->Send(ask + ask));
  }
  // The connections whose first answer fits never get to their second request.
  EXPECT_TRUE(FServer.WaitLogCount(std::string("Request from ") + kHostile + " rejected: answers: ",
                                   2 * (kConnections - answersInShare), "CODPlugin_"))
      << FServer.Log("CODPlugin_");
  const size_t peakAfter = StatusKiB(FServer.Pid(), "VmHWM");
  EXPECT_LT((peakAfter - peakBefore) << 10, kPerAddress)
      << "peak resident KiB before " << peakBefore << ", after " << peakAfter;

  const TCurlReply reply = Curl("GET", url, {}, {}, 60);
  EXPECT_EQ(reply.Status, 200u);
  EXPECT_EQ(reply.Body.size(), document);
  EXPECT_TRUE(FServer.Running());
}

// A client that sends "Expect: 100-continue" and waits for leave before its body gets
// "100 Continue" at once (curl, told to wait a minute for it, is answered within its
// 10 s), or the final answer instead when the body is refused: a SOAP body above the
// limit is answered 413 without being sent.
TEST_F(PeerBoundsServer, ExpectContinueIsAnsweredAtOnce) {
  StartServer();
  const std::string envelope = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
                               std::string(4000, ' ') + "<soap:Body/></soap:Envelope>";
  const TCurlReply reply = Curl("POST", SoapUrl("/soap/ISensorManager"), envelope,
                                {"Content-Type: text/xml", "Expect: 100-continue"}, 10, {"--expect100-timeout", "60"});
  EXPECT_EQ(reply.ExitCode, 0) << reply.Output;
  EXPECT_NE(reply.Status, 0u) << reply.Output;
  EXPECT_NE(reply.Output.find("HTTP/1.1 100 Continue"), std::string::npos) << reply.Output;

  TPosClient client;
  client.Connect(FServer.SoapPort());
  client.Send("POST /soap/ISensorManager HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
              "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
  std::string answer;
  client.WaitClosed(kExpectedWithin, &answer);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
}

// A server whose open file limit is low (512, both limits) and whose display port is
// crowded by idle websockets from many addresses up to that limit: the display port's cap
// leaves the POS listener its descriptors, and an order is still acknowledged.
TEST_F(PeerBoundsServer, IdleWebsocketsUpToTheDescriptorLimitLeaveThePosListenerServing) {
  constexpr size_t kLimit = 512;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 2 * kLimit) GTEST_SKIP() << "this test needs " << 2 * kLimit << " descriptors of its own";

  FServer.SetDescriptorLimit(kLimit);
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "1"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log("CODPlugin_");
  EXPECT_NE(FServer.Log("KorvaServer_").find("Open file limit: soft 512, hard 512"), std::string::npos)
      << FServer.Log("KorvaServer_");

  const std::string upgrade = "GET /genericapp HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  std::vector<std::unique_ptr<TIdleConnection>> idle;
  for (size_t i = 0; i < kLimit + 100; ++i) {  // 20 per address, below the cap of one address
    idle.push_back(std::make_unique<TIdleConnection>(displays.Port(), "127.0.2." + std::to_string(1 + i / 20)));
    if (idle.back()->Connected()) idle.back()->Send(upgrade);
  }
  EXPECT_TRUE(FServer.WaitLog("Connection refused: ", "CODPlugin_")) << FServer.Log("CODPlugin_");
  ExpectOrderAcknowledged(1003);
  EXPECT_TRUE(FServer.Running());
}

}  // namespace
}  // namespace korva::test
