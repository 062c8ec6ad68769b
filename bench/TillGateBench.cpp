// REST POS order events through TillGate, from the POST to the order stored as the
// current entry of its workstation: the routes on the HTTP layer (loopback, keep-alive),
// the message queue and the real NP6 controller, on 1 and on 8 client connections at
// once. Each client posts full order events (two items, one modifier) of its own
// workstation; its run ends when its last order is the workstation's current entry, so
// stored_per_second counts events that made it all the way
// (items_per_second: accepted by the routes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/BenchSupport.h"
#include "common/http/HttpServer.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "plugins/tillgate/MessagesController.h"
#include "plugins/tillgate/RestPOSServer.h"

namespace {

class BenchServer {
 public:
  BenchServer() {
    FController = korva::IPtr<korva::TNP6Controller>(new korva::TNP6Controller(FFolder.Path()));
    FQueue.SetNP6Controller(korva::IPtr<korva::INP6Controller>(FController.get()));
    korva::THttpRouter router;
    FRoutes.AddRoutes(router);
    korva::THttpServerOptions options;
    options.HandlerThreads = 8;
    FServer = std::make_unique<korva::THttpServer>(options, std::move(router));
    FServer->Start();
  }
  ~BenchServer() { FServer->Stop(); }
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

}  // namespace

BENCHMARK_MAIN();
