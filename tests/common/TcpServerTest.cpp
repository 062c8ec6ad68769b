// The TCP server under the POS listener: asynchronous exact reads and reads to the
// close over loopback, writes of any size, closing from another thread, stopping with
// live connections, the connection cap, the in-flight byte budget, work off the I/O
// threads, and its thread pool.
#include "common/platform/TcpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include "support/PosClient.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::TPosClient;
using test::WaitFor;
using TConnectionPtr = std::shared_ptr<TTcpConnection>;

std::string Describe(std::exception_ptr error, const TTcpConnection& connection) {
  try {
    std::rethrow_exception(error);
  } catch (const ETcpClosedGracefully&) {
    return "graceful";
  } catch (const ETcpError&) {
    return connection.ClosedLocally() ? "closed locally" : "error";
  } catch (const std::exception& e) {
    return e.what();
  }
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

class TcpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Server.reset(); }

  // Starts the server; Begin starts each connection's reading.
  void Start(std::function<void(const TConnectionPtr&)> begin) {
    Server->SetOnStart(std::move(begin));
    Server->SetOnLog([this](const std::string& text) { Record("log: " + text); });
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
  void ClearEvents() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }

  size_t Listed() { return Server->LockList().size(); }

  TIoRuntime Runtime{{.IoThreads = TcpServerIoThreads, .HandlerThreads = 2}};
  std::unique_ptr<TTcpServer> Server = std::make_unique<TTcpServer>(Runtime);

 private:
  std::mutex FLock;  // guards FEvents
  std::vector<std::string> FEvents;
};

TEST_F(TcpServerTest, ReadsExactCountsAcrossChunksThenEverythingUpToTheClose) {
  auto rest = std::make_shared<std::string>();
  std::function<void(TTcpConnection&)> readToClose = [&, rest](TTcpConnection& c) {
    c.ReadSome([&, rest](std::exception_ptr, std::string chunk) {
      if (chunk.empty()) return Record(*rest);
      *rest += chunk;
      readToClose(c);
    });
  };
  Start([&](const TConnectionPtr& c) {
    c->ReadExactly(3, [&, c](std::exception_ptr, std::string a) {
      Record(a);
      c->ReadExactly(5, [&, c](std::exception_ptr, std::string b) {
        Record(b);
        readToClose(*c);
      });
    });
  });
  TPosClient client;
  client.Connect(Server->Port());
  client.Send("ab");
  client.Send("cdefg");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }));  // "abc" read, "defg" waits for one more
  client.Send("hij");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }));
  client.Send("kl");
  client.ShutdownSend();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 3; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"abc", "defgh", "ijkl"}));
}

TEST_F(TcpServerTest, PeerClosingInsideAnExactReadIsGraceful) {
  Start([&](const TConnectionPtr& c) {
    c->ReadExactly(10, [&, c](std::exception_ptr error, std::string) { Record(Describe(error, *c)); });
  });
  TPosClient client;
  client.Connect(Server->Port());
  client.Send("1234");
  client.Close();
  ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }));
  EXPECT_EQ(Events()[0], "graceful");
}

TEST_F(TcpServerTest, CloseFromAnotherThreadEndsAPendingReadAndTheConnection) {
  std::atomic<int> disconnected{0};
  Server->SetOnDisconnect([&](TTcpConnection&) { ++disconnected; });
  Start([&](const TConnectionPtr& c) {
    c->ReadExactly(10, [&](std::exception_ptr, std::string) { Record("handler ran"); });
  });
  TPosClient client;
  client.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return Listed() == 1; }));
  for (const auto& connection : Server->LockList()) {
    EXPECT_EQ(connection->PeerIP(), "127.0.0.1");
    EXPECT_EQ(connection->PeerPort(), client.LocalPort());
    connection->Close();
  }
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Listed() == 0 && disconnected == 1; }));
  EXPECT_TRUE(Events().empty()) << "handlers of a closed connection are dropped";
}

TEST_F(TcpServerTest, StoppingClosesLiveConnectionsAndWaitsForThem) {
  std::atomic<int> disconnected{0};
  Server->SetOnDisconnect([&](TTcpConnection&) { ++disconnected; });
  Start([](const TConnectionPtr& c) { c->ReadExactly(10, [](std::exception_ptr, std::string) {}); });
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
  Server->SetOnConnect([&](TTcpConnection& c) { c.SetData(std::make_shared<Marker>(alive)); });
  Start([](const TConnectionPtr& c) {
    c->ReadExactly(1, [c](std::exception_ptr error, std::string) {
      if (error) c->Close();
    });
  });
  TPosClient client;
  client.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return alive == 1; }));
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return alive == 0; }));
}

TEST_F(TcpServerTest, ConnectionsBeyondTheCapAreClosedAtOnceAndLogged) {
  Server->SetMaxConnections(2);
  // Both are at work (a document handed over, say): none may be closed to make room.
  Start([](const TConnectionPtr& c) {
    c->SetActivity(TActivity::Busy);
    c->ReadExactly(10, [](std::exception_ptr, std::string) {});
  });
  TPosClient first, second, third;
  first.Connect(Server->Port());
  second.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return Listed() == 2; }));
  third.Connect(Server->Port());
  EXPECT_TRUE(third.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return !Events().empty(); }));
  EXPECT_NE(Events()[0].find("log: Connection from 127.0.0.1:" + std::to_string(third.LocalPort()) +
                             " refused: 2 connections are open"),
            std::string::npos)
      << Events()[0];
  EXPECT_EQ(Listed(), 2u);
}

TEST_F(TcpServerTest, IdleConnectionsCostNoThread) {
  Server->SetMaxConnectionsPerAddress(200);  // all come from one address
  Start([](const TConnectionPtr& c) { c->ReadExactly(10, [](std::exception_ptr, std::string) {}); });
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<test::TIdleConnection>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<test::TIdleConnection>(Server->Port()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  ASSERT_TRUE(WaitFor([&] { return Listed() == 200; }));
  EXPECT_LE(ThreadsOfThisProcess(), before + 2);
}

// A write that fits in the socket's buffer goes out at once; one that does not is finished
// as the peer reads, in order with the writes after it.
TEST_F(TcpServerTest, WritesArriveWholeAndInOrderWhateverTheirSize) {
  std::string large(4 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  Start([&](const TConnectionPtr& c) {
    c->Write("first", [&, c](std::exception_ptr Error) {
      if (Error) return Record("first failed");
      c->Write(large, [&, c](std::exception_ptr Error) {
        if (Error) return Record("large failed");
        c->Write("last", [c](std::exception_ptr) { c->Close(); });
      });
    });
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.open(boost::asio::ip::tcp::v4());
  client.set_option(boost::asio::socket_base::receive_buffer_size(4096));  // the large write waits
  client.connect({boost::asio::ip::address_v4::loopback(), Server->Port()});
  // 4 MiB never fit the buffers of a 4 KiB receiver: the large write waits for the reads
  // below whenever they begin.
  std::string received;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(received == "first" + large + "last") << received.size() << " bytes received";
  EXPECT_TRUE(Events().empty());
}

// A step of a connection that fails (memory that cannot be had, say) closes that
// connection at once and is logged, whichever step it is: the handler of a read, of a
// write, of granted bytes or of a work's end. The server's other connections go on.
TEST_F(TcpServerTest, AStepThatFailsClosesItsConnectionAtOnceAndIsLogged) {
  // Each step reads one byte and then does its own step; the byte "!" makes it fail.
  using TStep = std::function<void(const TConnectionPtr&, const std::string& Byte)>;
  const auto failOn = [](const std::string& Byte) {
    if (Byte == "!") throw std::bad_alloc();
  };
  const std::pair<const char*, TStep> steps[] = {
      {"read", [&](const TConnectionPtr&, const std::string& Byte) { failOn(Byte); }},
      {"write", [&](const TConnectionPtr& c, const std::string& Byte) {
         c->Write("w", [failOn, Byte](std::exception_ptr) { failOn(Byte); });
       }},
      {"bytes", [&](const TConnectionPtr& c, const std::string& Byte) {
         c->AcquireBytes(1, [failOn, Byte](std::shared_ptr<TByteLease>) { failOn(Byte); });
       }},
      {"work", [&](const TConnectionPtr& c, const std::string& Byte) {
         c->RunWork([] {}, [failOn, Byte](std::exception_ptr) { failOn(Byte); });
       }},
  };
  for (const auto& [name, step] : steps) {
    Server = std::make_unique<TTcpServer>(Runtime);
    std::function<void(const TConnectionPtr&)> readOne = [&, step = step](const TConnectionPtr& c) {
      c->ReadExactly(1, [&, c, step](std::exception_ptr error, std::string byte) {
        if (error) return;
        step(c, byte);
        Record(byte);
        readOne(c);
      });
    };
    Start(readOne);
    TPosClient failing, other;
    failing.Connect(Server->Port());
    other.Connect(Server->Port());
    ASSERT_TRUE(WaitFor([&] { return Listed() == 2; })) << name;
    failing.Send("!");
    EXPECT_TRUE(failing.WaitClosed()) << name;
    const std::string logged = "log: Connection from 127.0.0.1:" + std::to_string(failing.LocalPort()) +
                               " closed: its work failed. Reason : std::bad_alloc";
    EXPECT_TRUE(WaitFor([&] {
      const auto events = Events();
      return std::find(events.begin(), events.end(), logged) != events.end();
    })) << name;
    EXPECT_TRUE(WaitFor([&] { return Listed() == 1; })) << name;
    other.Send("a");
    EXPECT_TRUE(WaitFor([&] {
      const auto events = Events();
      return std::find(events.begin(), events.end(), "a") != events.end();
    })) << name;
    other.Close();
    Server.reset();
    ClearEvents();
  }
}

TEST_F(TcpServerTest, ConnectionEndsOnlyWhenItsWorkHasRun) {
  std::atomic<bool> release{false};
  std::atomic<int> disconnected{0};
  Server->SetOnDisconnect([&](TTcpConnection&) { ++disconnected; });
  Start([&](const TConnectionPtr& c) {
    c->RunWork([&] { WaitFor([&] { return release.load(); }); },
               [&](std::exception_ptr) { Record("then ran"); });
  });
  TPosClient client;
  client.Connect(Server->Port());
  ASSERT_TRUE(WaitFor([&] { return Listed() == 1; }));
  for (const auto& connection : Server->LockList()) connection->Close();
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(WaitFor([&] { return disconnected > 0; }, 50ms));
  release = true;
  EXPECT_TRUE(WaitFor([&] { return disconnected == 1; }));
  EXPECT_TRUE(Events().empty()) << "the continuation of a closed connection is dropped";
}

// Works run on an I/O thread while another one is free, else on the pool: a work that
// never ends must hold up neither the other connections' reads, writes and works nor a
// close of its own connection.
TEST_F(TcpServerTest, AWorkThatBlocksHoldsUpNoOtherConnection) {
  std::atomic<bool> blocking{false}, release{false};
  Start([&](const TConnectionPtr& c) {
    c->ReadExactly(1, [&, c](std::exception_ptr, std::string kind) {
      if (kind == "x")
        return c->RunWork(
            [&] {
              blocking = true;
              WaitFor([&] { return release.load(); }, 20s);
            },
            [](std::exception_ptr) {});
      c->RunWork([] {}, [c](std::exception_ptr) { c->Write("done", [](std::exception_ptr) {}); });
    });
  });
  TPosClient stuck;
  stuck.Connect(Server->Port());
  stuck.Send("x");
  ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
  for (int i = 0; i < 4; ++i) {
    TPosClient other;
    other.Connect(Server->Port());
    other.Send("y");
    std::string answer;
    for (int k = 0; k < 4; ++k) answer += static_cast<char>(other.ReadByte());
    EXPECT_EQ(answer, "done") << "connection " << i;
  }
  for (const auto& connection : Server->LockList())
    if (connection->PeerPort() == stuck.LocalPort()) connection->Close();
  EXPECT_TRUE(stuck.WaitClosed());
  release = true;
  Server.reset();  // waits for the work, which reads this test's flags
}

// A work that does not return within the stop's bounds: the server and then its runtime
// end at their bounds; the work, once it returns, ends its connection through what the
// server left it, and the server's events are no longer called (under the sanitizers a use
// after free fails here).
TEST(TcpServerStopTest, AWorkThatOutlivesTheBoundsEndsSafelyAfterTheServer) {
  std::atomic<bool> release{false}, workEnded{false};
  std::atomic<int> disconnected{0};
  auto runtime = std::make_unique<TIoRuntime>(
      TIoRuntimeOptions{.IoThreads = TcpServerIoThreads, .HandlerThreads = 1, .StopWait = 100ms});
  auto server = std::make_unique<TTcpServer>(*runtime);
  server->SetStopWaitMs(100);
  server->SetOnDisconnect([&](TTcpConnection&) { ++disconnected; });
  server->SetOnStart([&](const TConnectionPtr& c) {
    c->RunWork(
        [&] {
          WaitFor([&] { return release.load(); }, 20s);
          workEnded = true;
        },
        [](std::exception_ptr) {});
  });
  server->SetActive(true);
  TPosClient client;
  client.Connect(server->Port());
  ASSERT_TRUE(WaitFor([&] { return server->LockList().size() == 1; }));
  server.reset();
  EXPECT_GE(runtime->Stop(), 1u) << "the thread of the work is left running";
  runtime.reset();
  release = true;
  EXPECT_TRUE(WaitFor([&] { return workEnded.load(); }));
  EXPECT_EQ(disconnected, 0) << "no event after the server has gone";
}

}  // namespace
}  // namespace korva
