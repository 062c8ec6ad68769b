// The POS listener's life cycle over loopback: start and stop, session ids, the
// stalled-session pass, listener types without a session, synchronized hand-over and
// serving more connections than pool threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ListenerFixture.h"
#include "support/PosClient.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TPosClient;

class XMLTCPListenerTest : public test::ListenerFixture {
 protected:
  std::string ClientAt(const TPosClient& client) {
    return "127.0.0.1:" + std::to_string(client.LocalPort());
  }
};

TEST_F(XMLTCPListenerTest, OpenAndCloseLogTheirPortAndTimer) {
  EXPECT_FALSE(Listener->GetActive());
  Listener->OpenListener(0, TListenerType::ltNewpos6);
  const std::string port = std::to_string(Listener->GetPort());
  EXPECT_TRUE(Listener->GetActive());
  EXPECT_EQ(Listener->GetListenerType(), TListenerType::ltNewpos6);
  Listener->CloseListener();
  EXPECT_FALSE(Listener->GetActive());
  ASSERT_TRUE(WaitLog("Listener timer thread deactivated \r\n"));
  const std::string log = Log();
  size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "New XML listener socket default port : 0", "Listener socket activated on port " + port,
        "Listener timer thread activated ", "Listener socket deactivated on port " + port,
        "Listener timer thread deactivated "}) {
    at = log.find("[INFO]  : " + line + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

TEST_F(XMLTCPListenerTest, PortInUseFailsToOpen) {
  Open(TListenerType::ltNewpos6);
  TXMLTCPListener second(1);
  EXPECT_THROW(second.OpenListener(Port, TListenerType::ltNewpos6), Exception);
  EXPECT_FALSE(second.GetActive());
}

TEST_F(XMLTCPListenerTest, SessionIdsStartAtTwoAndCountAcrossStopAndStart) {
  Listener->SetLogVerbosity(2);
  Open(TListenerType::ltNewpos6);
  TPosClient first, second, third;
  first.Connect(Port);
  ASSERT_TRUE(WaitLog(ClientAt(first) + " [2] - Client connected"));
  second.Connect(Port);
  ASSERT_TRUE(WaitLog(ClientAt(second) + " [3] - Client connected"));
  Listener->CloseListener();
  EXPECT_TRUE(first.WaitClosed());  // stopping closes live connections
  EXPECT_TRUE(second.WaitClosed());
  Open(TListenerType::ltMicros);
  third.Connect(Port);
  EXPECT_TRUE(WaitLog(ClientAt(third) + " [4] - Client connected"));
}

// The passes run a check interval (1000 ms) and more of the clock apart: with a time-out
// of 1500 ms a silent session outlives the first pass after its start and not the second.
TEST_F(XMLTCPListenerTest, SilentClientIsClosedByTheFirstPassAfterItsTimeout) {
  Listener->SetTimeout(1500);
  Listener->SetLogVerbosity(2);
  Open(TListenerType::ltNewpos6);
  TPosClient client;
  client.Connect(Port);
  ASSERT_TRUE(WaitLog(ClientAt(client) + " [2] - Client connected"));  // its session has started
  ASSERT_TRUE(RunStalledPass());
  EXPECT_FALSE(client.WaitClosed(100ms)) << "closed before its time-out";
  ASSERT_TRUE(RunStalledPass());
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitLog("[INFO]  : Disconnecting stalled client at " + ClientAt(client) + "\r\n"));
  EXPECT_TRUE(WaitLog("[INFO]  : Client at " + ClientAt(client) + " disconnected.\r\n"));
}

TEST_F(XMLTCPListenerTest, ClientSendingWithinTheTimeoutStaysConnected) {
  // Activity counts from the start of a frame's read, which follows the hand-over of the
  // frame before: a pass may come before that, so two gaps must fit in the time-out.
  Listener->SetTimeout(2500);
  Open(TListenerType::ltNewpos6);
  TPosClient client;
  client.Connect(Port);
  // Well over the time-out in total, never a gap as long as it: a pass between frames.
  for (int i = 0; i < 6; ++i) {
    client.SendFrame("<Ping/>");
    ASSERT_EQ(client.ReadByte(), test::kNp6Ack) << i;
    ASSERT_TRUE(RunStalledPass());
  }
  client.SendFrame("<Ping/>");
  EXPECT_EQ(client.ReadByte(), test::kNp6Ack);
  EXPECT_EQ(Log().find("stalled client at " + ClientAt(client)), std::string::npos);
}

// Types without a session class: connections are accepted, never read, and closed by
// the next pass.
class ListenerWithoutSessionTest : public XMLTCPListenerTest,
                                   public ::testing::WithParamInterface<TListenerType> {};

TEST_P(ListenerWithoutSessionTest, ConnectionIsClosedByTheNextPass) {
  Open(GetParam());
  TPosClient client;
  client.Connect(Port);
  client.Send(test::Np6Frame("<Doc/>"));
  std::string received;
  // Accepted at some point after the connect returned: the first pass after that.
  EXPECT_TRUE(RunStalledPassesUntil([&] { return client.WaitClosed(200ms, &received); }, 25));
  EXPECT_EQ(received, "");
  const std::string peer = ClientAt(client);
  EXPECT_TRUE(WaitLog("[INFO]  : Client at " + peer +
                      " has no attached session information. Disconnecting client...\r\n"));
  EXPECT_TRUE(WaitLog("[INFO]  : Client at " + peer + " disconnected.\r\n"));
  EXPECT_TRUE(Documents().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, ListenerWithoutSessionTest,
                         ::testing::Values(TListenerType::ltGenericXML,
                                           TListenerType::ltExternalCommand,
                                           TListenerType::ltBrainPos, TListenerType::ltElog),
                         [](const auto& info) {
                           return "Type" + std::to_string(static_cast<int>(info.param));
                         });

TEST_F(XMLTCPListenerTest, TypeChangeAppliesToLaterConnections) {
  Open(TListenerType::ltNewpos6);
  TPosClient np6;
  np6.Connect(Port);
  np6.SendFrame("<First/>");
  ASSERT_EQ(np6.ReadByte(), test::kNp6Ack);
  Listener->SetListenerType(TListenerType::ltMicros);
  np6.SendFrame("<Second/>");  // the open connection keeps its NP6 session
  ASSERT_EQ(np6.ReadByte(), test::kNp6Ack);
  TPosClient micros;
  micros.Connect(Port);
  micros.Send("<Third/>");
  micros.ShutdownSend();
  ASSERT_TRUE(WaitDocuments(3));
}

TEST_F(XMLTCPListenerTest, PoolServesMoreConnectionsThanItKeepsThreads) {
  // The fixture's pool keeps 4 threads.
  Open(TListenerType::ltNewpos6);
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<TPosClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TPosClient>());
    clients.back()->Connect(Port);
  }
  for (int i = 0; i < kClients; ++i) {
    clients[i]->SendFrame("<Doc n=\"" + std::to_string(i) + "\"/>");
    EXPECT_EQ(clients[i]->ReadByte(), test::kNp6Ack) << i;
  }
  EXPECT_TRUE(WaitDocuments(kClients));
}

TEST_F(XMLTCPListenerTest, DestroyingAnActiveListenerWithBusyConnectionsEnds) {
  std::atomic<bool> release{false};
  SetOnDocument([&](const pugi::xml_document&) { test::WaitFor([&] { return release.load(); }, 200ms); });
  Open(TListenerType::ltNewpos6);
  TPosClient busy, idle;
  busy.Connect(Port);
  idle.Connect(Port);
  busy.SendFrame("<Doc/>");
  ASSERT_EQ(busy.ReadByte(), test::kNp6Ack);
  Listener.reset();
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
}

}  // namespace
}  // namespace korva
