// Lock-outs through many addresses, against the real server: hostile peers at many
// loopback addresses (127.0.0.2 ... and 127.0.1.x, or many IPv6 addresses of one /64)
// fill a connection table, the POS listener's payload budget or an HTTP server's body
// budget; real clients at 127.0.0.1 are served every time, because a full table or budget
// first takes the place of a connection that has done no work (no request, no document,
// no upgrade), whoever holds it, and only then makes room for a peer that holds less by
// closing a connection of the peer that holds the most. Small caps (settings, a low open
// file limit) keep the crowds small.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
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

// A crowd of peers at one connection each, kept alive by an empty NP6 frame now and then
// (which is no document), takes every place of the POS listener (32 here) and comes back
// as soon as one of its connections is closed; it is larger than the table, so its
// newcomers take each other's places. A real POS that connects once per order, from a
// peer that holds no more than any crowd peer, has every order acknowledged: the crowd
// connection that has been idle the longest makes room for it. The crowd comes from
// IPv4 addresses, or from IPv6 addresses of one /64 off the server's own networks, which
// count as one peer (its newcomers beyond MaxConnectionsPerAddress take the places of its
// own connections that did nothing), where the machine lets a test route a /64 to the
// loopback.
TEST_F(AdmissionServer, KeptAliveNp6ConnectionsThatDeliverNothingLeaveRoomForAPosThatConnectsPerOrder) {
  constexpr size_t kPlaces = 32;
  constexpr size_t kCrowd = 48;
  constexpr size_t kPerPeer = kPlaces;
  const std::string keepAlive = Np6Header("__NEWPOS", 2, 0, Np6LengthField(0));
  const TLocalIpv6Prefix prefix("2001:db8:" + std::to_string(1000 + getpid() % 9000) + ":4b::");
  struct TCase {
    const char* Name;
    bool Ipv6;
  };
  for (const TCase& c : {TCase{"IPv4 addresses", false}, TCase{"one IPv6 /64", true}}) {
    SCOPED_TRACE(c.Name);
    if (c.Ipv6 && !prefix.Ready()) {
      std::cout << "no IPv6 /64 can be routed to the loopback here: the IPv6 crowd is left out\n";
      continue;
    }
    const auto source = [&](size_t Index) {
      return c.Ipv6 ? prefix.Address(0x100 + static_cast<unsigned>(Index)) : "127.0.1." + std::to_string(1 + Index);
    };
    TServerProcess server;
    server.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
    server.SetSetting("OrderAdapter", "NP6Adapter", "MaxConnections", std::to_string(kPlaces));
    server.SetSetting("OrderAdapter", "NP6Adapter", "MaxConnectionsPerAddress", std::to_string(kPerPeer));
    server.Start();
    ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
    TCrowd crowd;
    for (size_t i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<TIdleConnection>(server.PosPort(), source(i)));
    if (c.Ipv6)
      EXPECT_TRUE(server.WaitLogCount("connections from " + prefix.Prefix() + "/64 were open, the most one peer may hold",
                                      kCrowd - kPerPeer, kListenerLog))
          << server.Log(kListenerLog);
    else
      EXPECT_TRUE(server.WaitLogCount("closed to make room for a connection from 127.0.1.", kCrowd - kPlaces,
                                      kListenerLog))
          << server.Log(kListenerLog);
    constexpr int kOrders = 6;
    for (int order = 1; order <= kOrders; ++order) {
      // The crowd takes back every place it lost, and keeps its connections alive.
      for (size_t i = 0; i < crowd.size(); ++i) {
        if (crowd[i]->WaitClosed(1ms)) crowd[i] = std::make_unique<TIdleConnection>(server.PosPort(), source(i));
        crowd[i]->Send(keepAlive);
      }
      TPosClient pos;
      pos.Connect(server.PosPort());
      pos.SendFrame(SampleNp6Order(3000 + order));
      EXPECT_EQ(pos.ReadByte(), kNp6Ack) << "order " << order << "\n" << server.Log(kListenerLog);
    }
    EXPECT_TRUE(server.WaitLog("closed to make room for a connection from 127.0.0.1: all 32 connections were taken",
                               kListenerLog))
        << server.Log(kListenerLog);
  }
}

// An IPv6 POS beside 80 silent connections from other addresses of its own /64, at the
// listener's defaults (256 places, 64 per peer), sends 20 orders on a connection each,
// and each is acknowledged. On a /64 of the server's own networks (the restaurant's LAN)
// every address is a peer of its own; off them the /64 is one peer, and at its cap its
// connections that did nothing give way to its newcomer.
TEST_F(AdmissionServer, AnIpv6PosIsServedBesideSilentConnectionsOfItsOwnSlash64) {
  constexpr unsigned kSilent = 80;  // more than one peer may hold
  constexpr int kOrders = 20;
  struct TCase {
    const char* Name;
    bool OwnNetwork;
    size_t MadeRoom;  // the silent connections closed for a newcomer of the /64
  };
  for (const TCase& c : {TCase{"a /64 of the server's own networks", true, 0},
                         TCase{"a /64 off the server's networks", false, kSilent - 64}}) {
    SCOPED_TRACE(c.Name);
    const TLocalIpv6Prefix prefix("fd00:" + std::to_string(1000 + getpid() % 9000) + ":" + (c.OwnNetwork ? "1" : "2") +
                                      ":4c::",
                                  c.OwnNetwork);
    if (!prefix.Ready()) {
      std::cout << "this machine does not let a test make an IPv6 /64 local: " << c.Name << " is left out\n";
      continue;
    }
    TServerProcess server;
    server.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", "60000");
    server.Start();
    ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
    TCrowd silent;
    for (unsigned i = 0; i < kSilent; ++i) {
      silent.push_back(std::make_unique<TIdleConnection>(server.PosPort(), prefix.Address(0x100 + i)));
      ASSERT_TRUE(silent.back()->Connected()) << "connection " << i;
    }
    if (c.MadeRoom > 0)
      EXPECT_TRUE(server.WaitLogCount("were open, the most one peer may hold", c.MadeRoom, kListenerLog))
          << server.Log(kListenerLog);
    // Each POS goes on once the server has seen its connection closed, as a POS that
    // came back within that moment would find its /64 holding one more. The server's
    // side is found by the POS's port, which no silent connection may share.
    std::set<uint16_t> silentPorts;
    for (const auto& connection : silent) silentPorts.insert(connection->LocalPort());
    int acknowledged = 0;
    for (int order = 1; order <= kOrders; ++order) {
      uint16_t local = 0;
      {
        std::unique_ptr<TIdleConnection> pos;
        do {
          pos = std::make_unique<TIdleConnection>(server.PosPort(), prefix.Address(0x900 + static_cast<unsigned>(order)));
          ASSERT_TRUE(pos->Connected());
          local = pos->LocalPort();
        } while (silentPorts.contains(local));
        pos->Send(Np6Frame(SampleNp6Order(6000 + order)));
        acknowledged += pos->ReadByte() == kNp6Ack ? 1 : 0;
      }
      EXPECT_TRUE(WaitFor([&] { return !ServerReceiveQueue(server.PosPort(), local); })) << "order " << order;
    }
    std::cout << c.Name << ": " << acknowledged << " of " << kOrders << " orders acknowledged\n";
    EXPECT_EQ(acknowledged, kOrders) << server.Log(kListenerLog);
    EXPECT_EQ(CountOf(server.Log(kListenerLog), "refused"), 0u) << server.Log(kListenerLog);
  }
}

// Thirty displays behind one address (a display controller) read their orders while a
// crowd of idle connections from many addresses (14 addresses x 4) fills the display
// port's table (72 places at an open file limit of 600) and takes back every place it
// loses: no display is closed, every display receives every order, the crowd's
// connections that have done nothing taking each other's places.
TEST_F(AdmissionServer, IdleConnectionsFromManyAddressesLeaveEveryReadingDisplayItsPlace) {
  constexpr size_t kLimit = 600;
  constexpr size_t kPlaces = (kLimit - 384) / 3;  // HttpConnectionShare
  constexpr size_t kDisplays = 30;
  constexpr size_t kCrowdAddresses = 14;
  constexpr size_t kCrowd = kCrowdAddresses * 4;
  static_assert(kDisplays + kCrowd > kPlaces);
  FServer.SetDescriptorLimit(kLimit);
  TScreenFeedDisplays displays(FServer, {{"GenericApp", "1"}});
  StartServer();
  ASSERT_TRUE(displays.WaitStarted()) << FServer.Log("CODPlugin_");

  constexpr int kOrders = 4;
  std::vector<std::unique_ptr<TWsClient>> screens;
  std::vector<std::array<std::atomic<int>, kOrders>> received(kDisplays);
  for (auto& counts : received)
    for (auto& count : counts) count = 0;
  for (size_t d = 0; d < kDisplays; ++d) {
    screens.push_back(std::make_unique<TWsClient>());
    screens.back()->Connect(displays.Port(), "/genericapp", "127.0.0.1", [&received, d](const std::string& Text) {
      for (int order = 0; order < kOrders; ++order)
        if (Text.find("\"OrderNumber\":\"" + std::to_string(6001 + order) + "\"") != std::string::npos)
          ++received[d][order];
    });
  }
  ASSERT_TRUE(FServer.WaitLogCount("authorized", kDisplays, "CODPlugin_")) << FServer.Log("CODPlugin_");
  const auto source = [](size_t Index) { return "127.0.1." + std::to_string(1 + Index % kCrowdAddresses); };
  TCrowd crowd;
  for (size_t i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<TIdleConnection>(displays.Port(), source(i)));
  EXPECT_TRUE(FServer.WaitLogCount("closed to make room for a connection from 127.0.1.", kDisplays + kCrowd - kPlaces,
                                   "CODPlugin_"))
      << FServer.Log("CODPlugin_");
  for (int order = 0; order < kOrders; ++order) {
    for (size_t i = 0; i < crowd.size(); ++i)
      if (crowd[i]->WaitClosed(1ms)) crowd[i] = std::make_unique<TIdleConnection>(displays.Port(), source(i));
    ExpectOrderAcknowledged(6001 + order);
  }
  for (size_t d = 0; d < kDisplays; ++d)
    for (int order = 0; order < kOrders; ++order)
      EXPECT_TRUE(WaitFor([&] { return received[d][order] > 0; })) << "display " << d << ", order " << 6001 + order;
  for (size_t d = 0; d < kDisplays; ++d) EXPECT_FALSE(screens[d]->WaitClosed(1ms)) << "display " << d;
  EXPECT_EQ(CountOf(FServer.Log("CODPlugin_"), "Connection from 127.0.0.1 closed"), 0u) << FServer.Log("CODPlugin_");
}

// Frames that declare large documents and then hold their payload back, from eight
// addresses, two per address (the issue of a payload budget held by a few addresses):
// large documents leave a quarter of the budget to small ones, so a real order is read
// and acknowledged at once. Then frames of 1 MiB, small ones, fill the budget from the
// eight addresses: the real order is still read and acknowledged, its room made from the
// silent holders (which of the crowd's own newcomers or the order took a holder's place
// depends on which arrived first, so no log line of it is asserted).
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
  }
  ExpectOrderAcknowledged(4003);
}

// The HTTP servers under idle connections from eight addresses beyond their caps (42 each
// at an open file limit of 512): the crowd's newcomers take the places of its longest
// idle connections, and a real display, a SOAP client and a REST POS at 127.0.0.1 are
// served, an idle crowd connection making room for each.
TEST_F(AdmissionServer, IdleHttpConnectionsFromManyAddressesLeaveRoomForRealClients) {
  constexpr size_t kLimit = 512;
  constexpr size_t kPlaces = (kLimit - 384) / 3;  // HttpConnectionShare
  FServer.SetDescriptorLimit(kLimit);
  const uint16_t tillGatePort = FServer.InstallTillGate(KORVA_TILLGATE_MODULE);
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
    EXPECT_TRUE(FServer.WaitLogCount("closed to make room for a connection from 127.0.0.", kAddresses, port.Log))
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
// budget (64 MiB of declared bodies, 8 MiB per address): the crowd's further bodies take
// the places of its silent ones (none of them has completed a request), and a real SOAP
// client at 127.0.0.1 is served once a silent holder has made room for it.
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
  // One more from each address: each closes a silent body of the crowd.
  TCrowd more = Crowd(FServer.SoapPort(), kAddresses, header);
  EXPECT_TRUE(FServer.WaitLogCount("closed to make room for 1048576 bytes from 127.0.0.", kAddresses, "WebController_"))
      << FServer.Log("WebController_");

  EXPECT_EQ(SoapRegisterSensor(FServer.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE")
      << FServer.Log("WebController_");
  EXPECT_TRUE(FServer.WaitLog("closed to make room for ", "WebController_")) << FServer.Log("WebController_");
}

// Large REST POS bodies held short of their end from eight addresses, two per address
// (TillGate takes bodies up to 16 MiB): they take at most three quarters of the body
// budget (the crowd's further ones wait for the places of its silent ones), and a real
// REST POS at 127.0.0.1 is answered at once from the quarter kept for small bodies.
TEST_F(AdmissionServer, LargeBodiesFromManyAddressesLeaveRoomForARealRestPos) {
  const uint16_t tillGatePort = FServer.InstallTillGate(KORVA_TILLGATE_MODULE);
  StartServer();
  ASSERT_TRUE(FServer.WaitAccepting(tillGatePort));
  const std::string header = "POST /page_changed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 16000000\r\n\r\n{\"PageIdentifier\":\"";
  TCrowd crowd = Crowd(tillGatePort, 2 * kAddresses, header + std::string(64 << 10, 'x'));
  ASSERT_TRUE(AllRead(tillGatePort, crowd));
  const TCurlReply reply = Curl("POST", "http://127.0.0.1:" + std::to_string(tillGatePort) + "/page_changed",
                                R"({"PageIdentifier":"Main"})");
  EXPECT_EQ(reply.Status, 200u) << reply.Output << FServer.Log("RestPosAdapter_");
}

}  // namespace
}  // namespace korva::test
