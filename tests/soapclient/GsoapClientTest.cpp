// Drives the SOAP sensor service with a client that gSOAP generated from the WSDL our
// server serves: register a sensor with two channels, write readings, unregister, and
// the result codes and faults for unknown keys, invalid channels and an inactive manager.
#include <gtest/gtest.h>

#include "ISensorManagerbinding.nsmap"
#include "soapISensorManagerbindingProxy.h"

#include "support/SensorBusRecorder.h"
#include "support/SoapSensorServerTest.h"

namespace korva {
namespace {

// Each test talks to the server that the base fixture starts. TearDown frees the proxy, along with
// every object built through its soap context, before the base tears the server down.
class GsoapClientTest : public test::SoapSensorServerTest {
 protected:
  void SetUp() override {
    // This is stored before the base SetUp runs, so anything that SetUp reads from Settings
    // already finds notification type 3.
    Settings->Set("SensorManager/SoapSensors/NotificationType", "3");
    SoapSensorServerTest::SetUp();
    // A fatal failure in the base SetUp leaves no server to point the client at, so the client
    // setup is skipped.
    if (HasFatalFailure()) return;
    Endpoint = Url();
    // soap_endpoint keeps only a pointer into Endpoint, which is why Endpoint is a member that
    // lives as long as Client.
    Client.soap_endpoint = Endpoint.c_str();
    // Timeouts of 10 seconds make a stalled server fail the test instead of hanging it.
    Client.soap->connect_timeout = 10;
    Client.soap->recv_timeout = 10;
    Client.soap->send_timeout = 10;
  }
  void TearDown() override {
    // destroy releases everything allocated with soap_new_ and soap_malloc on Client.soap,
    // including the configs and readings the helpers below return.
    Client.destroy();
    SoapSensorServerTest::TearDown();
  }

  // A configuration with channels 1 "loop" and 2 "door" (Scale 0.5, Offset -10).
  ns2__TSensorConfig* LaneConfig(const std::string& Key) {
    auto* config = soap_new_ns2__TSensorConfig(Client.soap);
    config->SensorName = "Lane";
    config->SensorKey = Key;
    config->Channels = soap_new_TChannelConfigArray(Client.soap);
    config->Channels->__size = 2;
    // The pointer array comes from soap_malloc, so it belongs to the soap context and is freed by
    // destroy in TearDown.
    config->Channels->__ptr = static_cast<ns2__TChannelConfig**>(soap_malloc(Client.soap, 2 * sizeof(void*)));
    const std::pair<const char*, double> channels[] = {{"loop", 1}, {"door", 0.5}};
    for (int i = 0; i < 2; ++i) {
      auto* channel = soap_new_ns2__TChannelConfig(Client.soap);
      channel->ChannelName = channels[i].first;
      channel->ChannelId = static_cast<unsigned short>(i + 1);
      // A maximum equal to the largest 32-bit value keeps a raw reading of 4294967295 in range.
      channel->MaxValue = 4294967295u;
      channel->Scale = channels[i].second;
      // With Scale 0.5 and Offset -10, channel 2 turns a raw 4294967295 into 4294967295 * 0.5 - 10
      // = 2147483637.5, the value the first test reads back.
      channel->Offset = i == 1 ? -10 : 0;
      config->Channels->__ptr[i] = channel;
    }
    return config;
  }

  // Builds one TChannelData per (channel id, raw value) pair, in the order given, all owned by
  // Client.soap.
  ns2__TSensorData* Readings(std::vector<std::pair<unsigned short, unsigned int>> Values) {
    auto* data = soap_new_ns2__TSensorData(Client.soap);
    data->Channels = soap_new_TChannelDataArray(Client.soap);
    data->Channels->__size = static_cast<int>(Values.size());
    data->Channels->__ptr =
        static_cast<ns2__TChannelData**>(soap_malloc(Client.soap, Values.size() * sizeof(void*)));
    for (size_t i = 0; i < Values.size(); ++i) {
      auto* reading = soap_new_ns2__TChannelData(Client.soap);
      reading->ChannelID = Values[i].first;
      reading->ChannelData = Values[i].second;
      data->Channels->__ptr[i] = reading;
    }
    return data;
  }

  int Write(const std::string& Key, ns2__TSensorData* Data) {
    // The -100 start value stays in place when the call itself fails, so a transport failure also
    // shows up as a wrong result code.
    int result = -100;
    EXPECT_EQ(Client.WriteSensorData(Key, Data, result), SOAP_OK) << Fault();
    return result;
  }
  int Unregister(const std::string& Key) {
    int result = -100;
    EXPECT_EQ(Client.UnregisterSensor(Key, result), SOAP_OK) << Fault();
    return result;
  }
  // gSOAP gives a null fault string when there is no fault, and that becomes an empty string here.
  std::string Fault() {
    const char* text = Client.soap_fault_string();
    return text ? text : "";
  }

  std::string Endpoint;
  ISensorManagerbindingProxy Client;
};

TEST_F(GsoapClientTest, RegistersWritesAndUnregistersASensorWithTwoChannels) {
  test::TBusRecorder bus(Global);
  std::string key;
  ASSERT_EQ(Client.RegisterSensor(LaneConfig(""), key), SOAP_OK) << Fault();
  // An empty key asks the server for one; the test expects a generated key of 38 characters.
  ASSERT_EQ(key.size(), 38u);
  EXPECT_EQ(Global->GetSensorList()["items"][0]["ChannelCount"], 2);

  EXPECT_EQ(Write(key, Readings({{1, 1}, {2, 4294967295u}})), 0);
  EXPECT_EQ(Global->ReadRawChannelData(key, 1), 1u);
  EXPECT_DOUBLE_EQ(Global->ReadChannelData(key, 2), 2147483637.5);
  // A second identical write also succeeds and produces its own notifications and store call.
  EXPECT_EQ(Write(key, Readings({{1, 1}, {2, 4294967295u}})), 0);

  EXPECT_EQ(Unregister(key), 0);
  std::vector<int> codes;
  for (const auto& message : bus.Take()) codes.push_back(message.first);
  // Notifications come in call order: one for registration, a pair for each write, and one for
  // unregistration.
  EXPECT_EQ(codes, (std::vector<int>{1, 32, 4, 32, 4, 2}));
  // The store logs a status call at registration and at unregistration, and one data call for each
  // write.
  EXPECT_EQ(Store->Calls(), (std::vector<std::string>{"status " + key + " 1", "data " + key + " 2",
                                                      "data " + key + " 2", "status " + key + " 0"}));
}

TEST_F(GsoapClientTest, ResultCodesForUnknownKeysAndInvalidChannels) {
  std::string key;
  // A caller-chosen key that contains quotes comes back unchanged through the SOAP encoding.
  ASSERT_EQ(Client.RegisterSensor(LaneConfig("lane \"one\""), key), SOAP_OK) << Fault();
  EXPECT_EQ(key, "lane \"one\"");
  EXPECT_EQ(Write(key, Readings({{1, 5}})), 0);
  EXPECT_EQ(Write(key, Readings({{1, 6}, {3, 1}})), 3);
  EXPECT_EQ(Global->ReadRawChannelData(key, 1), 5u);
  // An unknown key answers 1 for both a write and an unregistration.
  EXPECT_EQ(Write("unknown", Readings({{1, 1}})), 1);
  EXPECT_EQ(Unregister("unknown"), 1);
}

// When the manager is inactive, registration fails with a server fault, while writes and
// unregistration still answer normally with code 255.
TEST_F(GsoapClientTest, AnInactiveManagerAnswers255AndARegistrationFault) {
  Global->SetActive(false);
  std::string key;
  EXPECT_EQ(Client.RegisterSensor(LaneConfig("lane"), key), SOAP_SVR_FAULT);
  EXPECT_EQ(Fault(), "Sensor manager controller is not active.");
  EXPECT_EQ(Write("lane", Readings({{1, 1}})), 255);
  EXPECT_EQ(Unregister("lane"), 255);
}

}  // namespace
}  // namespace korva
