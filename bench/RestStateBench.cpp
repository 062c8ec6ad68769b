// Display status polls over the REST API: GET /rest/getlaststate/<app> against the real
// server program with Plugins/ScreenFeed.so, on keep-alive connections, with 1 and with
// 16 clients polling at once (each thread one connection, one request in flight).
// items_per_second is the server's answer rate over all clients:
//   build/bench/RestStateBench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/XMLINIGroup.h"
#include "common/platform/IoRuntime.h"
#include "support/ServerProcess.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace korva::test;

constexpr char kApplication[] = "Bench";

// The server program with the display plug-in, one session connected; made once.
class TDisplayServer {
 public:
  TDisplayServer() : FPort(FreePort()) {
    FServer.InstallPlugin(KORVA_SCREENFEED_MODULE);
    FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin",
                             {{"ListeningPort", std::to_string(FPort)}, {"KeepAliveSessions", "1"}});
    std::filesystem::create_directories(FServer.Folder() + "Config");
    korva::TXMLINIGroup own;
    own.LoadFile(FServer.Folder() + "Config/CODPlugin.xml");
    own.AddNewConfiguration("Applications")->WriteString(kApplication, "WorkstationId", "1");
    own.SaveAs(FServer.Folder() + "Config/CODPlugin.xml");
    FServer.Start();
    if (!FServer.WaitLog("Plugin started successfully", "CODPlugin_") || !FServer.WaitAccepting(FPort))
      throw std::runtime_error("the display plug-in did not start");
  }
  uint16_t Port() const { return FPort; }

 private:
  TServerProcess FServer;
  uint16_t FPort;
};

TDisplayServer& Server() {
  static TDisplayServer server;
  return server;
}

// One keep-alive connection.
class TPollingClient {
 public:
  explicit TPollingClient(uint16_t Port) {
    FStream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), Port));
  }
  // One request; its status.
  unsigned Request(const std::string& Target) {
    http::request<http::empty_body> request{http::verb::get, Target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(true);
    http::write(FStream, request);
    http::response<http::string_body> response;
    http::read(FStream, FBuffer, response);
    return response.result_int();
  }

 private:
  korva::TIoContext FIo;
  beast::tcp_stream FStream{FIo};
  beast::flat_buffer FBuffer;
};

void BM_GetLastState(benchmark::State& state) {
  static std::once_flag connected;
  std::call_once(connected, [] {
    TPollingClient client(Server().Port());
    client.Request(std::string("/rest/connect?appid=") + kApplication);
  });
  TPollingClient client(Server().Port());
  const std::string target = std::string("/rest/getlaststate/") + kApplication;
  for (auto _ : state) {
    if (client.Request(target) != 200) {
      state.SkipWithError("the poll was not answered 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLastState)->Threads(1)->Threads(16)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
