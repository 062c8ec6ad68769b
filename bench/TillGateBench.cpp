// REST POS order events through TillGate, from the POST to the order stored as the
// current entry of its workstation: the routes on the HTTP layer (loopback, keep-alive),
// the message queue and the real NP6 controller, on 1 and on 8 client connections at
// once. Each client posts full order events (two items, one modifier) of its own
// workstation; its run ends when its last order is the workstation's current entry, so
// stored_per_second counts events that made it all the way
// (items_per_second: accepted by the routes).
//
// BM_RestPosEventBesideAFlood: one POS at 127.0.0.1 posts an event and waits until it is
// its workstation's current entry, while another address (127.0.1.1) pipelines events as
// fast as the routes take them on 8 connections; the time per iteration is that POS's
// event from its POST to stored, and flood_taken_per_second what the flood got queued.
//
// BM_RestPosAnswerWhileAForwardHangs: forwarding is on and every forward hangs for 2 s (as
// a forward target that never accepts holds the queue in its connect); the time per
// iteration is one event's POST to its answer, which must not wait for the queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/BenchSupport.h"
#include "common/http/HttpServer.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "plugins/tillgate/MessagesController.h"
#include "plugins/tillgate/RestPOSServer.h"

namespace {

class BenchServer {
 public:
  // With HangingForwards, forwarding is on and each forward waits 2 s before it gives up.
  explicit BenchServer(bool HangingForwards = false) {
    FController = korva::IPtr<korva::TNP6Controller>(new korva::TNP6Controller(FFolder.Path()));
    FQueue.SetNP6Controller(korva::IPtr<korva::INP6Controller>(FController.get()));
    if (HangingForwards) {
      FQueue.SetForwardOrder(true);
      FQueue.SetForwardAddress("127.0.0.1");
      FQueue.SetForwardPort(9);
      FQueue.SetForwardSender([this](korva::TNP6IntegratorTCPMessage&) {
        std::unique_lock lock(FHangLock);
        FHangEnded.wait_for(lock, std::chrono::seconds(2), [this] { return FHangsEnd; });
      });
    }
    korva::THttpRouter router;
    FRoutes.AddRoutes(router);
    korva::THttpServerOptions options;
    options.HandlerThreads = 8;
    FServer = std::make_unique<korva::THttpServer>(options, std::move(router));
    FServer->Start();
  }
  ~BenchServer() {
    {
      std::lock_guard lock(FHangLock);
      FHangsEnd = true;
    }
    FHangEnded.notify_all();
    FServer->Stop();
  }
  uint16_t Port() const { return FServer->Port(); }
  std::string Current(const std::string& WorkStation) {
    const korva::TOrderEntryRead entry = korva::ReadOrderEntry(*FController, WorkStation);
    return entry && entry->GetOrder() ? entry->GetOrder()->OrderNumber() : "";
  }

 private:
  korva::bench::TBenchFolder FFolder;
  korva::IPtr<korva::TNP6Controller> FController;
  korva::TMessagesController FQueue;
  korva::TRestPOSServer FRoutes{[this](korva::TPOSMessage Message) { return FQueue.AddMessage(std::move(Message)); },
                                "0123456789abcdef"};
  std::unique_ptr<korva::THttpServer> FServer;
  std::mutex FHangLock;  // guards FHangsEnd
  std::condition_variable FHangEnded;
  bool FHangsEnd = false;
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

std::string OrderEvent(const std::string& WorkStation, const std::string& Number) {
  return R"({"OrderNumber":")" + Number + R"(","WorkstationId":")" + WorkStation +
         R"(","TotalAmount":1250,"OrderState":{"OrderStatus":"open","PaymentStatus":"unpaid"},)"
         R"("Items":[{"ItemQuantity":2,"ItemFriendlyName":"Burger","ItemPosName":"B1","ItemSubPrice":150,)"
         R"("Modifiers":[{"ModifierQuantity":1,"ModifierFriendlyName":"Cheese","ModifierPosName":"C","ModifierSubPrice":30}]},)"
         R"({"ItemQuantity":1,"ItemFriendlyName":"Fries","ItemPosName":"F1","ItemSubPrice":115,"IsPromo":true}]})";
}

void BM_RestPosOrderEvents(benchmark::State& state) {
  BenchServer& server = Server();
  korva::bench::THttpClient client(server.Port());
  static std::atomic<int> run{0};
  const std::string workStation = "bench" + std::to_string(run++);
  std::string last;
  int number = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    last = workStation + "-" + std::to_string(++number);
    const auto response = client.Post("/order_changed", "application/json", OrderEvent(workStation, last));
    if (response.result_int() != 200) {
      state.SkipWithError("order event refused");
      break;
    }
  }
  // Until the last event is the workstation's current entry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (server.Current(workStation) != last && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server.Current(workStation) != last) state.SkipWithError("the last order was not stored in time");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  // Events per second from the first POST to the last order stored (summed over clients).
  state.counters["stored_per_second"] = static_cast<double>(state.iterations()) / seconds;
}

BENCHMARK(BM_RestPosOrderEvents)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Pipelines batches of order events from 127.0.1.1 on Connections connections until
// stopped; counts the events answered 200.
class TFlood {
 public:
  TFlood(uint16_t Port, int Connections) {
    for (int c = 0; c < Connections; ++c) FThreads.emplace_back([this, Port, c] { Run(Port, c); });
  }
  ~TFlood() {
    FStop = true;
    for (std::thread& thread : FThreads) thread.join();
  }
  uint64_t Taken() const { return FTaken; }

 private:
  void Run(uint16_t Port, int Connection) {
    namespace net = boost::asio;
    try {
      net::io_context io;
      net::ip::tcp::socket socket(io);
      socket.open(net::ip::tcp::v4());
      socket.bind({net::ip::make_address_v4("127.0.1.1"), 0});
      socket.connect({net::ip::make_address_v4("127.0.0.1"), Port});
      std::string batch;
      for (int i = 0; i < 200; ++i) {
        const std::string body = OrderEvent("flood" + std::to_string(Connection), "F-" + std::to_string(i));
        batch += "POST /order_changed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      net::streambuf answers;
      while (!FStop) {
        net::write(socket, net::buffer(batch));
        for (int i = 0; i < 200; ++i) {
          net::read_until(socket, answers, "\r\n\r\n");
          std::string head(net::buffers_begin(answers.data()), net::buffers_end(answers.data()));
          head.resize(head.find("\r\n\r\n") + 4);
          answers.consume(head.size());
          const size_t length = head.find("Content-Length: ");
          const size_t body = length == std::string::npos ? 0 : std::stoul(head.substr(length + 16));
          if (answers.size() < body) net::read(socket, answers, net::transfer_exactly(body - answers.size()));
          answers.consume(body);
          if (head.starts_with("HTTP/1.1 200")) ++FTaken;
        }
      }
    } catch (const std::exception&) {
      // The server closed the connection: the flood of this connection ends.
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FTaken{0};
  std::vector<std::thread> FThreads;
};

void BM_RestPosEventBesideAFlood(benchmark::State& state) {
  BenchServer& server = Server();
  korva::bench::THttpClient client(server.Port());
  TFlood flood(server.Port(), 8);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood's backlog builds
  const uint64_t before = flood.Taken();
  const auto start = std::chrono::steady_clock::now();
  int number = 0;
  for (auto _ : state) {
    const std::string last = "real-" + std::to_string(++number);
    if (client.Post("/order_changed", "application/json", OrderEvent("real", last)).result_int() != 200) {
      state.SkipWithError("the real POS's event was refused");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (server.Current("real") != last && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (server.Current("real") != last) {
      state.SkipWithError("the real POS's event was not stored in time");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["flood_taken_per_second"] = static_cast<double>(flood.Taken() - before) / seconds;
}

BENCHMARK(BM_RestPosEventBesideAFlood)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RestPosAnswerWhileAForwardHangs(benchmark::State& state) {
  BenchServer server(true);
  korva::bench::THttpClient client(server.Port());
  int number = 0;
  for (auto _ : state) {
    const std::string body = OrderEvent("held", "H-" + std::to_string(++number));
    if (client.Post("/order_changed", "application/json", body).result_int() != 200) {
      state.SkipWithError("the event was refused");
      break;
    }
  }
}

BENCHMARK(BM_RestPosAnswerWhileAForwardHangs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
