// Which order is a workstation's current one, seen from outside: the real server program
// with the display module, POS systems that open a new connection for every order, and
// the display REST API that hands out a workstation's current document.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr char kOrdersLog[] = "OrdersAdapter_";

std::string SeqNo(int Number) { return "OrderSeqNo=\"" + std::to_string(Number) + "\""; }

// Bursts of orders for one workstation, each order on a connection of its own opened as
// soon as the previous one was acknowledged (as many POS send them): the documents are
// handed over on different threads and may finish in any order, yet after every burst
// the workstation's current order is the last one sent. Other workstations are stored
// beside it, so the table is not small.
TEST(CurrentOrderServerTest, TheLastOrderOfABurstOnNewConnectionsIsTheCurrentOne) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  server.Start();
  ASSERT_TRUE(displays.WaitStarted()) << server.Log("CODPlugin_");
  const auto send = [&](int Number, const std::string& WorkStation) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(SampleNp6Order(Number, WorkStation));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  };
  size_t sent = 0;
  for (int ws = 2; ws <= 20; ++ws, ++sent) send(100 + ws, std::to_string(ws));

  constexpr int kBursts = 30;
  constexpr int kBurst = 11;
  const std::string url = "http://127.0.0.1:" + std::to_string(displays.Port()) + "/rest/order/getorderbyws/1";
  int stale = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    const int first = 1000 + burst * 100;
    for (int n = 0; n < kBurst; ++n, ++sent) send(first + n, "1");
    ASSERT_TRUE(server.WaitLogCount("OnNewXML finished!", sent, kOrdersLog)) << "burst " << burst;
    const TCurlReply current = Curl("GET", url);
    ASSERT_EQ(current.Status, 200u) << current.Output;
    if (current.Body.find(SeqNo(first + kBurst - 1)) == std::string::npos) {
      ++stale;
      ADD_FAILURE() << "burst " << burst << ": the current order is not the last one sent: "
                    << current.Body.substr(0, 200);
    }
  }
  EXPECT_EQ(stale, 0);
  ExpectCleanExit(server);
}

// A POS beside a flood of small orders from four other addresses (200 connections, each
// sending its next order as soon as the last one is acknowledged): every order of the POS
// reaches the display of its workstation. The flood's documents wait their turn with
// the POS's, one address after the other, instead of all running ahead of it.
TEST(CurrentOrderServerTest, APosOrderBesideAFloodFromFourAddressesReachesItsDisplay) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"Lane1", "1"}});
  server.Start();
  ASSERT_TRUE(displays.WaitStarted()) << server.Log("CODPlugin_");
  TWsClient display;
  displays.Connect(display, "/lane1");
  std::atomic<bool> flooding{true};
  std::atomic<int> flooded{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 200; ++i)
    flood.emplace_back([&, i] {
      TPosClient pos;
      pos.Connect(server.PosPort(), "127.0.0." + std::to_string(2 + i % 4));
      const std::string frame = Np6Frame(SampleNp6Order(5000 + i, std::to_string(100 + i)));
      while (flooding) {
        pos.Send(frame);
        if (pos.ReadByte() != kNp6Ack) return;
        ++flooded;
      }
    });
  EXPECT_TRUE(WaitFor([&] { return flooded > 1000; }));
  for (int n = 0; n < 5; ++n) {
    const int number = 9000 + n;
    TPosClient pos;
    pos.Connect(server.PosPort(), "127.0.0.9");
    pos.SendFrame(SampleNp6Order(number, "1"));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    bool shown = false;
    while (!shown) {
      const std::optional<std::string> text = display.Next();
      if (!text) break;
      shown = text->find("\"OrderNumber\":\"" + std::to_string(number) + "\"") != std::string::npos;
    }
    EXPECT_TRUE(shown) << "order " << number;
  }
  flooding = false;
  for (auto& thread : flood) thread.join();
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
