// REST POS order events through TillGate, from the POST to the order stored as the
// current entry of its workstation: the routes on the HTTP layer (loopback, keep-alive),
// the message queue and the real NP6 controller, on 1 and on 8 client connections at
// once. Each client posts full order events (two items, one modifier) of its own
// workstation; its run ends when its last order is the workstation's current entry, so
// stored_per_second counts events that made it all the way
// (items_per_second: accepted by the routes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/LoggerManager.h"
#include "common/http/HttpServer.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "plugins/tillgate/MessagesController.h"
#include "plugins/tillgate/RestPOSServer.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class BenchServer {
 public:
  BenchServer() {
    char folder[] = "/tmp/korva-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    FFolder = folder;
    korva::CurrentLoggerManager()->SetRootPath(FFolder);
    FController = korva::IPtr<korva::TNP6Controller>(new korva::TNP6Controller(FFolder));
    FQueue.SetNP6Controller(korva::IPtr<korva::INP6Controller>(FController.get()));
    korva::THttpRouter router;
    FRoutes.AddRoutes(router);
    korva::THttpServerOptions options;
    options.HandlerThreads = 8;
    FServer = std::make_unique<korva::THttpServer>(options, std::move(router));
    FServer->Start();
  }
  ~BenchServer() {
    FServer->Stop();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  uint16_t Port() const { return FServer->Port(); }
  std::string Current(const std::string& WorkStation) {
    const korva::TOrderEntryRead entry = korva::ReadOrderEntry(*FController, WorkStation);
    return entry && entry->GetOrder() ? entry->GetOrder()->OrderNumber() : "";
  }

 private:
  std::string FFolder;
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
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
  stream.socket().set_option(net::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  static std::atomic<int> run{0};
  const std::string workStation = "bench" + std::to_string(run++);
  std::string last;
  int number = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    last = workStation + "-" + std::to_string(++number);
    http::request<http::string_body> request{http::verb::post, "/order_changed", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = OrderEvent(workStation, last);
    request.prepare_payload();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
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
