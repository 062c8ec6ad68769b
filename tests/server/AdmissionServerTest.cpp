// Lock-outs through many addresses, against the real server: hostile peers at eight
// loopback addresses (127.0.0.2 ... 127.0.0.9) fill a connection table, the POS listener's
// payload budget or an HTTP server's body budget, each within its per-address share;
// a real client at 127.0.0.1 is served every time, because a full table or budget makes
// room for an address that holds less by closing an idle (or silent) connection of the
// address that holds the most. The crowds' own further requests are refused with clear
// log lines. Small caps (settings, a low open file limit) keep the crowds small.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/PeerServerTest.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kAddresses = 8;
constexpr char kListenerLog[] = "XMLTCPListener_";

// The hostile address of the Index-th connection of a crowd: the eight in turn.
std::string CrowdAddress(size_t Index) { return "127.0.0." + std::to_string(2 + Index % kAddresses); }

using TCrowd = std::vector<std::unique_ptr<TIdleConnection>>;

// Count connections to Port from the eight addresses in turn, each sending First (if any).
TCrowd Crowd(uint16_t Port, size_t Count, const std::string& First = {}) {
  TCrowd crowd;
  for (size_t i = 0; i < Count; ++i) {
    crowd.push_back(std::make_unique<TIdleConnection>(Port, CrowdAddress(i)));
    EXPECT_TRUE(crowd.back()->Connected()) << "connection " << i;
    if (!First.empty()) crowd.back()->Send(First);
  }
  return crowd;
}

// True once the server has read everything the crowd sent (each connection's receive
// queue on the server side is empty).
bool AllRead(uint16_t Port, const TCrowd& Crowd) {
  return WaitFor([&] {
    for (const auto& connection : Crowd)
      if (ServerReceiveQueue(Port, connection->LocalPort()).value_or(0) != 0) return false;
    return true;
  });
}

using AdmissionServer = TPeerServerTest;

// Idle connections from eight addresses take every place of the POS listener (32 here,
// four per address) and come back as soon as one of theirs is closed: each real order, on
// a new connection as many POS send them, is acknowledged all the same, an idle crowd
// connection making room for it; a crowd address asking for a fifth place is refused.
TEST_F(AdmissionServer, IdleNp6ConnectionsFromManyAddressesLeaveRoomForARealPos) {
  constexpr size_t kPlaces = 32;
  FServer.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
  FServer.SetSetting("OrderAdapter", "NP6Adapter", "MaxConnections", std::to_string(kPlaces));
  StartServer();
  TCrowd crowd = Crowd(FServer.PosPort(), kPlaces + kAddresses);
  EXPECT_TRUE(FServer.WaitLogCount("connections are open, the most this listener serves", kAddresses, kListenerLog))
      << FServer.Log(kListenerLog);
  constexpr int kOrders = 5;
  for (int order = 1; order <= kOrders; ++order) {
    ExpectOrderAcknowledged(3000 + order);
    // The crowd takes back every place it lost.
    for (size_t i = 0; i < crowd.size(); ++i)
      if (crowd[i]->WaitClosed(1ms)) crowd[i] = std::make_unique<TIdleConnection>(FServer.PosPort(), CrowdAddress(i));
  }
  EXPECT_TRUE(FServer.WaitLog("closed to make room for a connection from 127.0.0.1: all 32 connections were taken",
                              kListenerLog))
      << FServer.Log(kListenerLog);
}

// Frames that declare large documents and then hold their payload back, from eight
// addresses, two per address (the issue of a payload budget held by a few addresses):
// large documents leave a quarter of the budget to small ones, so a real order is read
// and acknowledged at once. Then frames of 1 MiB, small ones, hold the whole budget from
// the eight addresses: the silent holders of an address that holds the most make room
// for the real order.
TEST_F(AdmissionServer, HeldPayloadsFromManyAddressesLeaveRoomForARealOrder) {
  FServer.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
  StartServer();
  const auto frames = [&](uint32_t Declared, size_t Count) {
    TCrowd crowd = Crowd(FServer.PosPort(), Count, Np6Header("__NEWPOS", 2, 0, Np6LengthField(Declared)) +
                                                       std::string(1000, 'x'));
    EXPECT_TRUE(AllRead(FServer.PosPort(), crowd));
    return crowd;
  };
  {
    const TCrowd large = frames(16 << 20, 2 * kAddresses);
    ExpectOrderAcknowledged(4001);
  }
  {
    // 8 x 9 MiB declared, 64 MiB held: the budget is full.
    const TCrowd small = frames(1 << 20, 9 * kAddresses);
    ExpectOrderAcknowledged(4002);
    EXPECT_TRUE(FServer.WaitLog("bytes from 127.0.0.1: all 67108864 bytes were held", kListenerLog))
        << FServer.Log(kListenerLog);
  }
  ExpectOrderAcknowledged(4003);
}

// The HTTP servers under idle connections from eight addresses up to their caps (42 each
// at an open file limit of 512): a real display, a SOAP client and a REST POS at
// 127.0.0.1 are served, an idle crowd connection making room for each; a crowd address
// asking for more than its share of places is refused.
TEST_F(AdmissionServer, IdleHttpConnectionsFromManyAddressesLeaveRoomForRealClients) {
  constexpr size_t kLimit = 512;
  constexpr size_t kPlaces = (kLimit - 384) / 3;  // HttpConnectionShare
  const uint16_t tillGatePort = FreePort();
  FServer.SetDescriptorLimit(kLimit);
  FServer.InstallPlugin(KORVA_TILLGATE_MODULE);
  FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                           {{"Enabled", "1"}, {"ListeningPort", std::to_string(tillGatePort)}});
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "1"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log("CODPlugin_");
  ASSERT_TRUE(FServer.WaitAccepting(tillGatePort));

  struct TPort {
    uint16_t Port;
    const char* Log;
  };
  const std::vector<TPort> ports = {
      {displays.Port(), "CODPlugin_"}, {FServer.SoapPort(), "WebController_"}, {tillGatePort, "RestPosAdapter_"}};
  std::vector<TCrowd> crowds;
  for (const TPort& port : ports) {
    crowds.push_back(Crowd(port.Port, kPlaces + kAddresses));
    EXPECT_TRUE(FServer.WaitLogCount("Connection refused: " + std::to_string(kPlaces) + " connections open",
                                     kAddresses, port.Log))
        << FServer.Log(port.Log);
  }

  TWsClient display;
  displays.Connect(display, "/genericapp");
  ExpectOrderAcknowledged(5001);
  const auto text = display.Next();
  ASSERT_TRUE(text) << FServer.Log("CODPlugin_");
  EXPECT_NE(text->find("\"OrderNumber\":\"5001\""), std::string::npos) << *text;
  EXPECT_EQ(SoapRegisterSensor(FServer.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE")
      << FServer.Log("WebController_");
  const TCurlReply reply = Curl("POST", "http://127.0.0.1:" + std::to_string(tillGatePort) + "/page_changed",
                                R"({"PageIdentifier":"Main"})");
  EXPECT_EQ(reply.Status, 200u) << reply.Output << FServer.Log("RestPosAdapter_");
  for (const TPort& port : ports)
    EXPECT_TRUE(FServer.WaitLog("closed to make room for a connection from 127.0.0.1", port.Log)) << FServer.Log(port.Log);
}

// Request bodies held short of their end from eight addresses fill the SOAP server's body
// budget (64 MiB of declared bodies, 8 MiB per address): the crowd's further bodies are
// refused 503 at once, and a real SOAP client at 127.0.0.1 is served once a silent holder
// has made room for it.
TEST_F(AdmissionServer, BodiesHeldShortOfTheirEndFromManyAddressesLeaveRoomForARealClient) {
  // No held body may reach its deadline while a loaded machine is still sending the crowd's:
  // a body closed that way gives its bytes back, and the crowd's further bodies would fit.
  FServer.SetSetting("SensorManager", "SoapSensors", "BodyTimeout", "120000");
  StartServer();
  constexpr size_t kBody = 1 << 20;  // the SOAP server's body limit, each body's declared size...
  constexpr size_t kSent = 64 << 10;  // ...of which this much arrives before the sender stops
  const std::string header = "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\n\r\n";
  constexpr size_t kHeld = 64;  // 64 MiB, 8 MiB per address
  TCrowd crowd = Crowd(FServer.SoapPort(), kHeld, header);
  for (const auto& connection : crowd) EXPECT_TRUE(connection->Send(std::string(kSent, 'x')));
  ASSERT_TRUE(AllRead(FServer.SoapPort(), crowd));
  // One more from each address: refused at once, its address holding as much as any.
  TCrowd more = Crowd(FServer.SoapPort(), kAddresses, header);
  for (const auto& connection : more) {
    EXPECT_TRUE(connection->WaitClosed());
  }
  EXPECT_TRUE(FServer.WaitLogCount("rejected: request bodies: all 67108864 bytes are held", kAddresses,
                                   "WebController_"))
      << FServer.Log("WebController_");

  EXPECT_EQ(SoapRegisterSensor(FServer.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE")
      << FServer.Log("WebController_");
  EXPECT_TRUE(FServer.WaitLog("closed to make room for ", "WebController_")) << FServer.Log("WebController_");
}

// Large REST POS bodies held short of their end from eight addresses, two per address
// (TillGate takes bodies up to 16 MiB): they take at most three quarters of the body
// budget, the crowd's further ones are refused 503 at once, and a real REST POS at
// 127.0.0.1 is answered at once from the quarter kept for small bodies.
TEST_F(AdmissionServer, LargeBodiesFromManyAddressesLeaveRoomForARealRestPos) {
  const uint16_t tillGatePort = FreePort();
  FServer.InstallPlugin(KORVA_TILLGATE_MODULE);
  FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                           {{"Enabled", "1"}, {"ListeningPort", std::to_string(tillGatePort)}});
  StartServer();
  ASSERT_TRUE(FServer.WaitAccepting(tillGatePort));
  const std::string header = "POST /page_changed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 16000000\r\n\r\n{\"PageIdentifier\":\"";
  TCrowd crowd = Crowd(tillGatePort, 2 * kAddresses, header + std::string(64 << 10, 'x'));
  EXPECT_TRUE(FServer.WaitLogCount("rejected: request bodies: all 67108864 bytes are held", 2 * kAddresses - 3,
                                   "RestPosAdapter_"))
      << FServer.Log("RestPosAdapter_");
  const TCurlReply reply = Curl("POST", "http://127.0.0.1:" + std::to_string(tillGatePort) + "/page_changed",
                                R"({"PageIdentifier":"Main"})");
  EXPECT_EQ(reply.Status, 200u) << reply.Output << FServer.Log("RestPosAdapter_");
}

}  // namespace
}  // namespace korva::test
