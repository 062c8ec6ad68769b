// The TCP server under the POS listener: blocking reads over loopback, closing from
// another thread, the read cap, stopping with live connections, and its thread pool.
#include "common/platform/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/platform/ThreadPoolScheduler.h"
#include "support/PosClient.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TPosClient;
using test::WaitFor;

class TcpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Server.reset(); }

  // Starts the server with Execute as its execute event; records what it throws.
  void Start(std::function<void(TTcpConnection&)> execute) {
    Server->SetOnExecute([this, execute](TTcpConnection& connection) {
      try {
        execute(connection);
      } catch (const ETcpClosedGracefully&) {
        Record("graceful");
        throw;
      } catch (const ETcpError&) {
        Record(connection.ClosedLocally() ? "closed locally" : "error");
        throw;
      } catch (const Exception& e) {
        Record(e.Message());
        throw;
      }
    });
    Server->SetActive(true);
  }

  void Record(const std::string& event) {
    std::lock_guard lock(FLock);
    FEvents.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }

  size_t Listed() { return Server->LockList().size(); }

  TThreadPoolScheduler Scheduler{2};
  std::unique_ptr<TTcpServer> Server = std::make_unique<TTcpServer>(Scheduler);

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

TEST_F(TcpServerTest, ReadsExactCountsAcrossChunksThenEverythingUpToTheClose) {
  Start([this](TTcpConnection& c) {
    Record(c.ReadBytes(3));
    Record(c.ReadBytes(5));
    int chunks = 0;
    Record(c.ReadToClose(1000, [&] { ++chunks; }));
    Record(chunks > 0 ? "chunks counted" : "no chunks");
  });
  TPosClient client;
  client.Connect(Server->Port());
  client.Send("ab");
  std::this_thread::sleep_for(10ms);
  client.Send("cdefg");
  std::this_thread::sleep_for(10ms);
  client.Send("hij");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  client.Send("kl");
  client.ShutdownSend();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 4; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"abc", "defgh", "ijkl", "chunks counted"}));
}

TEST_F(TcpServerTest, PeerClosingInsideAnExactReadIsGraceful) {
  Start([](TTcpConnection& c) { c.ReadBytes(10); });
  TPosClient client;
  client.Connect(Server->Port());
  client.Send("1234");
  client.Close();
  ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }));
  EXPECT_EQ(Events()[0], "graceful");
}

TEST_F(TcpServerTest, CloseFromAnotherThreadWakesABlockedRead) {
  Start([](TTcpConnection& c) { c.ReadBytes(10); });
  TPosClient client;
  client.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return Listed() == 1; }));
  for (const auto& connection : Server->LockList()) {
    EXPECT_EQ(connection->PeerIP(), "127.0.0.1");
    EXPECT_EQ(connection->PeerPort(), client.LocalPort());
    connection->Close();
  }
  ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }));
  EXPECT_EQ(Events()[0], "closed locally");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Listed() == 0; }));
}

TEST_F(TcpServerTest, ReadToCloseRefusesMoreThanItsMaximum) {
  Start([](TTcpConnection& c) { c.ReadToClose(1000, nullptr); });
  TPosClient client;
  client.Connect(Server->Port());
  client.Send(std::string(1001, 'x'));
  ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }));
  EXPECT_EQ(Events()[0], "Received data exceeds the maximum of 1000 bytes");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TcpServerTest, StoppingClosesLiveConnectionsAndWaitsForThem) {
  std::atomic<int> disconnected{0};
  Server->SetOnDisconnect([&](TTcpConnection&) { ++disconnected; });
  Start([](TTcpConnection& c) { c.ReadBytes(10); });
  TPosClient first, second, third;
  for (TPosClient* client : {&first, &second, &third}) client->Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return Listed() == 3; }));
  Server->SetActive(false);
  EXPECT_EQ(Server->RunningCount(), 0u);
  EXPECT_EQ(disconnected, 3);
  for (TPosClient* client : {&first, &second, &third}) EXPECT_TRUE(client->WaitClosed());
  TPosClient late;
  EXPECT_ANY_THROW(late.Connect(Server->Port()));
}

TEST_F(TcpServerTest, DataSlotIsFreedWhenTheConnectionEnds) {
  struct Marker : TObject {
    explicit Marker(std::atomic<int>& alive) : Alive(alive) { ++Alive; }
    ~Marker() override { --Alive; }
    std::atomic<int>& Alive;
  };
  std::atomic<int> alive{0};
  Server->SetOnConnect([&](TTcpConnection& c) { c.SetData(std::make_unique<Marker>(alive)); });
  Start([](TTcpConnection& c) { c.ReadBytes(1); });
  TPosClient client;
  client.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return alive == 1; }));
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return alive == 0; }));
}

TEST(ThreadPoolSchedulerTest, GrowsWhenBusyAndKeepsOnlyItsSize) {
  TThreadPoolScheduler scheduler(2);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    scheduler.Start([&] {
      WaitFor([&] { return release.load(); });
      ++done;
    });
  EXPECT_EQ(scheduler.ThreadCount(), 5u);  // nobody waits for a thread
  release = true;
  ASSERT_TRUE(WaitFor([&] { return done == 5; }));
  EXPECT_TRUE(WaitFor([&] { return scheduler.ThreadCount() == 2 && scheduler.IdleCount() == 2; }));
  scheduler.Start([&] { ++done; });  // reuses a kept thread
  EXPECT_TRUE(WaitFor([&] { return done == 6; }));
  EXPECT_EQ(scheduler.ThreadCount(), 2u);
}

}  // namespace
}  // namespace korva
