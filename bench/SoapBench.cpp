// WriteSensorData over HTTP keep-alive: the SOAP web controller on loopback, one sensor of
// two channels registered, the core data store active (every write is queued to it), each benchmark thread a client on its own keep-alive
// connection posting a two-reading WriteSensorData envelope and reading the reply, on 1
// and on 8 connections at once.
//
// Reports calls per second (items_per_second) and the time of one call from the first
// byte sent to the whole reply read: median (p50_us) and 99th percentile (p99_us), over
// all connections.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/LoggerManager.h"
#include "server/CoreDataController.h"
#include "server/GlobalSensorManager.h"
#include "server/WebController.h"
#include "support/FakeSettings.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The server for the whole run, with the sensor "lane" registered.
class BenchServer {
 public:
  BenchServer() {
    char folder[] = "/tmp/korva-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    FFolder = folder;
    korva::CurrentLoggerManager()->SetRootPath(FFolder);
    // TSensorManager posts to the process's manager, so that is the one set up here.
    FManager = static_cast<korva::TGlobalSensorManager*>(
        static_cast<korva::IGlobalSensorManager*>(korva::TGlobalSensorManager::DefaultSensorManager().get()));
    FStore = new korva::TCoreDataController(FFolder);
    FStore->SetActive(true);
    FManager->SetServices({[this] { return korva::IPtr<korva::ISettingsController>(FSettings.get()); },
                           [this] { return korva::IPtr<korva::ICoreDataController>(FStore.get()); }});
    FManager->SetActive(true);
    korva::TSensorConfig config;
    config.SetSensorKey("lane");
    config.AddChannel("loop", 1);
    config.AddChannel("door", 2, 0.5, -10);
    FManager->RegisterSensor(&config);
    FController->SetPort(0);
    FController->SetActive(true);
    if (!FController->GetActive()) throw std::runtime_error("the SOAP server did not start");
  }
  ~BenchServer() {
    FController->SetActive(false);
    FStore->SetActive(false);
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  uint16_t Port() const { return FController->ListeningPort(); }

 private:
  std::string FFolder;
  korva::IPtr<korva::test::TFakeSettings> FSettings{new korva::test::TFakeSettings()};
  korva::IPtr<korva::TCoreDataController> FStore;
  korva::IPtr<korva::TGlobalSensorManager> FManager;
  korva::IPtr<korva::TWebController> FController{new korva::TWebController()};
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

std::string WriteRequest(uint32_t Loop, uint32_t Door) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:ns2=\"urn:Korva.SensorTypes\"><SOAP-ENV:Body "
         "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<ns1:WriteSensorData xmlns:ns1=\"urn:Korva.SensorManager-ISensorManager\">"
         "<SensorKey xsi:type=\"xsd:string\">lane</SensorKey><SensorData xsi:type=\"ns2:TSensorData\">"
         "<Channels xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"ns2:TChannelData[2]\">"
         "<item><ChannelID>1</ChannelID><ChannelData>" + std::to_string(Loop) + "</ChannelData></item>"
         "<item><ChannelID>2</ChannelID><ChannelData>" + std::to_string(Door) + "</ChannelData></item>"
         "</Channels></SensorData></ns1:WriteSensorData></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::array<std::vector<double>, 64> gLatencies;

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

void BM_WriteSensorData(benchmark::State& state) {
  const uint16_t port = Server().Port();
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  stream.socket().set_option(net::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<double>& latencies = gLatencies.at(static_cast<size_t>(state.thread_index()));
  latencies.clear();
  uint32_t value = 0;
  for (auto _ : state) {
    http::request<http::string_body> request{http::verb::post, "/soap/ISensorManager", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "text/xml; charset=utf-8");
    request.set("SOAPAction", "\"urn:Korva.SensorManager-ISensorManager#WriteSensorData\"");
    request.body() = WriteRequest(++value % 2, 480);
    request.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (response.result_int() != 200 || response.body().find(">0</return>") == std::string::npos) {
      state.SkipWithError("WriteSensorData failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  std::vector<double> all;
  for (int t = 0; t < state.threads(); ++t)
    all.insert(all.end(), gLatencies[static_cast<size_t>(t)].begin(), gLatencies[static_cast<size_t>(t)].end());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
}

BENCHMARK(BM_WriteSensorData)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
