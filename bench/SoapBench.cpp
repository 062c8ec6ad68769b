// WriteSensorData over HTTP keep-alive: the SOAP web controller on loopback, one sensor of
// two channels registered, the core data store active (every write is queued to it), each benchmark thread a client on its own keep-alive
// connection posting a two-reading WriteSensorData envelope and reading the reply, on 1
// and on 8 connections at once.
//
// Reports calls per second (items_per_second) and the time of one call from the first
// byte sent to the whole reply read: median (p50_us) and 99th percentile (p99_us), over
// all connections.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench/BenchSupport.h"
#include "server/CoreDataController.h"
#include "server/GlobalSensorManager.h"
#include "server/WebController.h"
#include "support/FakeSettings.h"

namespace {

using korva::bench::TLatencies;

// The server for the whole run, with the sensor "lane" registered.
class BenchServer {
 public:
  BenchServer() {
    // TSensorManager posts to the process's manager, so that is the one set up here.
    FManager = static_cast<korva::TGlobalSensorManager*>(
        static_cast<korva::IGlobalSensorManager*>(korva::TGlobalSensorManager::DefaultSensorManager().get()));
    FStore = new korva::TCoreDataController(FFolder.Path());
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
  }
  uint16_t Port() const { return FController->ListeningPort(); }

 private:
  korva::bench::TBenchFolder FFolder;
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

TLatencies gLatencies;

void BM_WriteSensorData(benchmark::State& state) {
  korva::bench::THttpClient client(Server().Port());
  std::vector<double>& latencies = gLatencies.Start(state);
  uint32_t value = 0;
  for (auto _ : state) {
    std::string body = WriteRequest(++value % 2, 480);
    const auto start = TLatencies::TClock::now();
    const auto response = client.Post("/soap/ISensorManager", "text/xml; charset=utf-8", std::move(body),
                                      {{"SOAPAction", "\"urn:Korva.SensorManager-ISensorManager#WriteSensorData\""}});
    latencies.push_back(TLatencies::MicrosecondsSince(start));
    if (response.result_int() != 200 || response.body().find(">0</return>") == std::string::npos) {
      state.SkipWithError("WriteSensorData failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  gLatencies.Report(state);
}

BENCHMARK(BM_WriteSensorData)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
