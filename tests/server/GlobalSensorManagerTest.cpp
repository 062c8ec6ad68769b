/*
 * Tests TGlobalSensorManager through its public calls alone. The fixture injects a fake settings
 * object and a recording core-data store through SetServices, and attaches a bus recorder that
 * keeps each message the manager sends as a (code, text) pair. Each test activates the manager
 * with a NotificationType, registers sensors and writes readings. It then checks the return codes,
 * the exceptions thrown, the messages drained with Bus.Take() and the calls the store recorded.
 * The tests call Take() to drop earlier messages, so a later Take() holds only what followed.
 */
#include "server/GlobalSensorManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/LoggerManager.h"
#include "common/SensorConfigReadGuard.h"
#include "common/SensorManagerException.h"
#include "support/FakeSettings.h"
#include "support/RecordingCoreDataStore.h"
#include "support/LogFiles.h"
#include "support/SensorBusRecorder.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using Messages = std::vector<std::pair<int, std::string>>;

class GlobalSensorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs go under the temporary folder, so the failing-store test can search the manager's log
    // file there.
    CurrentLoggerManager()->SetRootPath(Root.Path());
    // The manager reaches settings and the store only through these two factories, each wrapping
    // the fixture's own object.
    Manager->SetServices({[this] { return IPtr<ISettingsController>(Settings.get()); },
                          [this] { return IPtr<ICoreDataController>(Store.get()); }});
  }

  // The setting is written before SetActive; the notification-type test calls this repeatedly on
  // an active manager and expects each new type to take effect.
  void Activate(int NotificationType) {
    Settings->Set("SensorManager/SoapSensors/NotificationType", std::to_string(NotificationType));
    Manager->SetActive(true);
  }

  // Registers Key with channels 1 ("loop", scale 1) and 2 ("door", scale 0.5, offset -10).
  void RegisterLane(const std::string& Key) {
    TSensorConfig config;
    config.SetSensorKey(Key);
    config.SetSensorName("Lane");
    config.AddChannel("loop", 1);
    // Door readings are scaled then offset: raw 40 gives 40 * 0.5 - 10 = 10.0, as the write test
    // expects.
    config.AddChannel("door", 2, 0.5, -10);
    Manager->RegisterSensor(&config);
  }

  // Channels are added in the order given, so Channels()[i] is the i-th pair.
  static TSensorData Readings(std::vector<std::pair<uint16_t, uint32_t>> Values) {
    TSensorData data;
    for (auto [id, raw] : Values) data.AddChannel(id, raw);
    return data;
  }

  test::TempFolder Root;
  IPtr<test::TFakeSettings> Settings{new test::TFakeSettings()};
  IPtr<test::TRecordingCoreDataStore> Store{new test::TRecordingCoreDataStore()};
  // Manager is declared before Bus because members are built in declaration order and the recorder
  // is given Manager.get().
  IPtr<TGlobalSensorManager> Manager{new TGlobalSensorManager()};
  test::TBusRecorder Bus{Manager.get()};
};

// Calls that return a code answer 255 when inactive, the others throw ESensorManagerNotActive, and
// nothing reaches the bus.
TEST_F(GlobalSensorManagerTest, AnInactiveManagerRefusesEverything) {
  TSensorConfig config;
  EXPECT_THROW(Manager->RegisterSensor(&config), ESensorManagerNotActive);
  EXPECT_EQ(Manager->UnregisterSensor("k"), 255);
  TSensorData data;
  EXPECT_EQ(Manager->WriteSensorData("k", &data), 255);
  EXPECT_THROW(Manager->ReadChannelData("k", 1), ESensorManagerNotActive);
  EXPECT_THROW(Manager->ReadRawChannelData("k", 1), ESensorManagerNotActive);
  EXPECT_THROW(Manager->GetSensorList(), ESensorManagerNotActive);
  EXPECT_THROW(Manager->GetSensorConfig("k"), ESensorManagerNotActive);
  EXPECT_THROW(Manager->BeginReadSensorConfig("k"), ESensorManagerNotActive);
  try {
    Manager->GetSensorData("k", {});
    FAIL();
  } catch (const ESensorManagerException& e) {
    EXPECT_EQ(e.ErrorCode(), 255);
    EXPECT_STREQ(e.what(), "Sensor manager controller is not active.");
  }
  EXPECT_TRUE(Bus.Take().empty());
}

// An empty key is replaced by a 38-character generated key, written back into the config.
// Registering the same key again sends an unregister (code 2, no channels), then a register (code
// 1). The store sees status 1, 0, 1.
TEST_F(GlobalSensorManagerTest, RegistrationGivesAnEmptyKeyAGuidAndReplacesAnEarlierOne) {
  Activate(1);
  TSensorConfig config;
  config.AddChannel("loop", 1);
  config.AddChannel("door", 2);
  const std::string key = Manager->RegisterSensor(&config);
  EXPECT_EQ(config.SensorKey(), key);
  EXPECT_EQ(key.size(), 38u);
  EXPECT_EQ(Bus.Take(), (Messages{{1, "{\"sensorkey\":\"" + key + "\", \"channels\": [1,2], \"statuscode\":1}"}}));

  config.SetSensorName("renamed");
  EXPECT_EQ(Manager->RegisterSensor(&config), key);
  EXPECT_EQ(Bus.Take(), (Messages{{2, "{\"sensorkey\":\"" + key + "\", \"channels\": [], \"statuscode\":2}"},
                                  {1, "{\"sensorkey\":\"" + key + "\", \"channels\": [1,2], \"statuscode\":1}"}}));
  EXPECT_EQ(Manager->GetSensorList().dump(),
            "{\"items\":[{\"SensorName\":\"renamed\",\"SensorKey\":\"" + key + "\",\"ChannelCount\":2}]}");
  EXPECT_EQ(Store->Calls(), (std::vector<std::string>{"status " + key + " 1", "status " + key + " 0",
                                                    "status " + key + " 1"}));
}

// Type 3 sends the reading (code 32) before the change message (code 4). A repeated identical
// write still sends the reading, but its change message lists no channels.
TEST_F(GlobalSensorManagerTest, TwoIdenticalWritesSendAllChannelsButOnlyTheFirstChangesThem) {
  Activate(3);
  RegisterLane("lane");
  Bus.Take();
  TSensorData data = Readings({{1, 5}, {2, 40}});
  const std::string sensorData =
      "{\"sensorkey\":\"lane\",\"channels\":[{\"channelid\":1,\"rawchanneldata\":5,\"channeldata\":5.0},"
      "{\"channelid\":2,\"rawchanneldata\":40,\"channeldata\":10.0}],\"channelcount\":\"2\"}";

  EXPECT_EQ(Manager->WriteSensorData("lane", &data), 0);
  EXPECT_EQ(Bus.Take(), (Messages{{32, sensorData}, {4, "{\"sensorkey\":\"lane\", \"channels\": [1,2], \"statuscode\":4}"}}));
  EXPECT_EQ(Manager->WriteSensorData("lane", &data), 0);
  EXPECT_EQ(Bus.Take(), (Messages{{32, sensorData}, {4, "{\"sensorkey\":\"lane\", \"channels\": [], \"statuscode\":4}"}}));

  // Index 1 is channel 2, the second pair given to Readings.
  data.Channels()[1]->SetChannelData(41);
  EXPECT_EQ(Manager->WriteSensorData("lane", &data), 0);
  const Messages third = Bus.Take();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(third[0].second)["channelcount"], "1");
  EXPECT_EQ(third[1].second, "{\"sensorkey\":\"lane\", \"channels\": [2], \"statuscode\":4}");
  const auto calls = Store->Calls();
  // Every one of the three writes adds the same "data lane 2" call, changed or not.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "data lane 2"), 3);
}

TEST_F(GlobalSensorManagerTest, NotificationTypeChoosesTheReadingMessages) {
  // NotificationType 0 sends nothing, 1 only changes (4), 2 only readings (32), and 3 both,
  // reading first.
  const std::pair<int, std::vector<int>> cases[] = {{0, {}}, {1, {4}}, {2, {32}}, {3, {32, 4}}};
  for (const auto& [type, codes] : cases) {
    Activate(type);
    // Re-registering the same key replaces the earlier lane; the Take() below drops its messages.
    RegisterLane("lane");
    Bus.Take();
    TSensorData data = Readings({{1, 1}});
    ASSERT_EQ(Manager->WriteSensorData("lane", &data), 0);
    std::vector<int> sent;
    for (const auto& message : Bus.Take()) sent.push_back(message.first);
    EXPECT_EQ(sent, codes) << "NotificationType " << type;
  }
}

TEST_F(GlobalSensorManagerTest, AnUnknownChannelStoresNothing) {
  Activate(3);
  RegisterLane("lane");
  TSensorData good = Readings({{1, 7}});
  ASSERT_EQ(Manager->WriteSensorData("lane", &good), 0);
  Bus.Take();
  Store->ClearCalls();

  // Channel 9 is not configured, so the whole write is refused with 3: channel 1 keeps 7, not 8,
  // and no message or store call follows.
  TSensorData bad = Readings({{1, 8}, {9, 1}});
  EXPECT_EQ(Manager->WriteSensorData("lane", &bad), 3);
  EXPECT_EQ(Manager->ReadRawChannelData("lane", 1), 7u);
  EXPECT_TRUE(Bus.Take().empty());
  EXPECT_TRUE(Store->Calls().empty());
  // A write to an unregistered key answers 1.
  EXPECT_EQ(Manager->WriteSensorData("other", &good), 1);
}

TEST_F(GlobalSensorManagerTest, ReadersScaleFilterAndReportMissingData) {
  Activate(1);
  RegisterLane("lane");
  try {
    Manager->ReadRawChannelData("lane", 2);
    FAIL();
  } catch (const EChannelDataUnavailable& e) {
    EXPECT_EQ(e.ErrorCode(), 4);
    EXPECT_STREQ(e.what(), "No data is available for sensor : lane / channel : 2");
  }
  EXPECT_THROW(Manager->GetSensorData("lane", {}), ESensorDataUnavailable);
  EXPECT_THROW(Manager->ReadChannelData("nope", 1), ESensorNotFound);

  // The largest uint32 is scaled without overflow: 4294967295 * 0.5 - 10 = 2147483637.5.
  TSensorData data = Readings({{1, 3}, {2, 4294967295u}});
  ASSERT_EQ(Manager->WriteSensorData("lane", &data), 0);
  EXPECT_DOUBLE_EQ(Manager->ReadChannelData("lane", 2), 2147483637.5);
  // An unconfigured channel reads as 0 once the sensor has a reading, where a missing reading
  // throws.
  EXPECT_EQ(Manager->ReadChannelData("lane", 5), 0);  // not configured
  EXPECT_EQ(Manager->ReadRawChannelData("lane", 5), 0u);
  // All at once: in the order asked, 0 for a channel the reading lacks.
  EXPECT_EQ(Manager->ReadRawChannelValues("lane", {2, 5, 1, 2}), (std::vector<uint32_t>{4294967295u, 0, 3, 4294967295u}));
  EXPECT_EQ(Manager->ReadRawChannelValues("lane", {}), std::vector<uint32_t>{});
  // A sensor with no reading yet makes the bulk read throw code 4, unlike the 0 given for an
  // unknown channel above.
  RegisterLane("silent");
  try {
    Manager->ReadRawChannelValues("silent", {1});
    FAIL();
  } catch (const ESensorManagerException& e) {
    EXPECT_EQ(e.ErrorCode(), 4) << "no reading yet";
  }

  // A channel list keeps only those channels; an empty list returns all of them.
  const auto only2 = nlohmann::json::parse(Manager->GetSensorData("lane", {2}));
  EXPECT_EQ(only2["channelcount"], "1");
  EXPECT_EQ(only2["channels"][0]["channelid"], 2);
  EXPECT_EQ(only2["channels"][0]["rawchanneldata"], 4294967295u);
  EXPECT_EQ(nlohmann::json::parse(Manager->GetSensorData("lane", {}))["channelcount"], "2");
  EXPECT_EQ(Manager->GetSensorConfig("lane"),
            "{\"sensorkey\":\"lane\",\"sensorname\":\"Lane\",\"channelCount\":\"2\",\"channels\":["
            "{\"channelname\":\"loop\",\"channelid\":1,\"minvalue\":0,\"maxvalue\":0,\"scale\":1.0,\"offset\":0.0},"
            "{\"channelname\":\"door\",\"channelid\":2,\"minvalue\":0,\"maxvalue\":0,\"scale\":0.5,\"offset\":-10.0}]}");
}

TEST_F(GlobalSensorManagerTest, KeysWithQuotesAndBackslashesKeepEveryMessageValidJson) {
  Activate(3);
  // The key holds a quote, a backslash, a newline and a brace. The four messages are the
  // registration, the reading and change of type 3, and the unregistration.
  const std::string key = "a\"b\\c\n{";
  RegisterLane(key);
  TSensorData data = Readings({{1, 1}});
  ASSERT_EQ(Manager->WriteSensorData(key, &data), 0);
  ASSERT_EQ(Manager->UnregisterSensor(key), 0);
  const Messages sent = Bus.Take();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& [code, text] : sent) {
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["sensorkey"], key) << code;
  }
  const auto list = Manager->GetSensorList();
  EXPECT_TRUE(list["items"].empty());
}

TEST_F(GlobalSensorManagerTest, UnregisteringRemovesReadingsAndAnUnknownKeySendsNothing) {
  Activate(1);
  // Unregistering an unknown key answers 1 and sends nothing.
  EXPECT_EQ(Manager->UnregisterSensor("lane"), 1);
  EXPECT_TRUE(Bus.Take().empty());
  RegisterLane("lane");
  TSensorData data = Readings({{1, 1}});
  ASSERT_EQ(Manager->WriteSensorData("lane", &data), 0);
  Bus.Take();
  EXPECT_EQ(Manager->UnregisterSensor("lane"), 0);
  EXPECT_EQ(Bus.Take(), (Messages{{2, "{\"sensorkey\":\"lane\", \"channels\": [], \"statuscode\":2}"}}));
  EXPECT_EQ(Store->Calls().back(), "status lane 0");
  // A fresh registration under the old key has no reading, so the earlier value is gone.
  RegisterLane("lane");
  EXPECT_THROW(Manager->ReadRawChannelData("lane", 1), EChannelDataUnavailable);
}

// The reading is kept and announced, but the writer is told it was not stored.
TEST_F(GlobalSensorManagerTest, AStoreThatFailsIsLoggedAnsweredAsAFailureAndTheChangeStillAnnounced) {
  Activate(1);
  // With the store failing, the write answers -1. The bus still holds two messages, the
  // registration (1) and the change (4), and the value stays readable.
  Store->Fail = true;
  RegisterLane("lane");
  TSensorData data = Readings({{1, 7}});
  EXPECT_EQ(Manager->WriteSensorData("lane", &data), -1);
  EXPECT_EQ(Bus.Take().size(), 2u);
  EXPECT_EQ(Manager->ReadRawChannelData("lane", 1), 7u);
  EXPECT_TRUE(test::WaitForLogText(Root.Path(), "GlobalSensorManager_",
                                   "Error recording sensor data. Reason : disk full"));
  // Once the store recovers, the same write answers 0 again.
  Store->Fail = false;
  EXPECT_EQ(Manager->WriteSensorData("lane", &data), 0);
}

TEST_F(GlobalSensorManagerTest, DeactivationForgetsEverything) {
  Activate(1);
  RegisterLane("lane");
  Manager->SetActive(false);
  EXPECT_FALSE(Manager->GetActive());
  // After SetActive(false) and reactivation, the earlier registration is no longer listed.
  Manager->SetActive(true);
  EXPECT_TRUE(Manager->GetSensorList()["items"].empty());
}

TEST_F(GlobalSensorManagerTest, AConfigurationReadHoldsOffWritersAndAllowsNestedReads) {
  Activate(1);
  RegisterLane("lane");
  {
    // A guard for an unknown key converts to false.
    TSensorConfigReadGuard unknown(*Manager, "nope");
    EXPECT_FALSE(unknown);
  }
  std::future<std::string> registration;
  {
    TSensorConfigReadGuard config(*Manager, "lane");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->ChannelCount(), 2);
    // Registration on another thread must wait until the guard is released; the 50 ms wait below
    // expects a timeout.
    registration = std::async(std::launch::async, [this] {
      TSensorConfig other;
      other.SetSensorKey("other");
      return Manager->RegisterSensor(&other);
    });
    // The writer waits; reads on this thread must not queue behind it.
    EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(Manager->GetSensorList()["items"].size(), 1u);
    TSensorData data = Readings({{1, 2}});
    // On the guard's own thread, data writes still succeed while the config read is held.
    EXPECT_EQ(Manager->WriteSensorData("lane", &data), 0);
    TSensorConfig mine;
    // Registering on the thread that holds the guard throws instead of waiting on itself.
    EXPECT_THROW(Manager->RegisterSensor(&mine), Exception);
  }
  // Leaving the guard's scope lets the waiting registration finish with its key.
  EXPECT_EQ(registration.get(), "other");
}

TEST_F(GlobalSensorManagerTest, XmlFormsRegisterAndWrite) {
  Activate(1);
  pugi::xml_document config;
  // Scale 2 turns ChannelData 21 into a read value of 42.
  config.load_string(
      "<SensorConfig><SensorName>Lane</SensorName><SensorKey>x</SensorKey><Channels>"
      "<item><ChannelName>loop</ChannelName><ChannelId>4</ChannelId><Scale>2</Scale></item></Channels></SensorConfig>");
  EXPECT_EQ(Manager->RegisterSensorEx(config), "x");
  pugi::xml_document data;
  data.load_string("<d><Channels><c><ChannelID>4</ChannelID><ChannelData>21</ChannelData></c></Channels></d>");
  EXPECT_EQ(Manager->WriteSensorDataEx("x", data), 0);
  EXPECT_EQ(Manager->ReadChannelData("x", 4), 42);
  // Channel id 70000 exceeds the 16-bit channel ids, so the write answers -1.
  data.load_string("<d><Channels><c><ChannelID>70000</ChannelID></c></Channels></d>");
  EXPECT_EQ(Manager->WriteSensorDataEx("x", data), -1);
}

}  // namespace
}  // namespace korva
