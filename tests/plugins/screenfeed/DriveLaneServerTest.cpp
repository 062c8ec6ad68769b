// The drive lane end to end: the real server program with Plugins/ScreenFeed.so, a lane
// sensor registered and written over SOAP, displays connected over websocket and a
// notification receiver of our own at the lane's NotifyURL.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/XMLINIGroup.h"
#include "support/Curl.h"
#include "support/HttpReceiver.h"
#include "support/PosClient.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kLane[] = "LANE";
const std::vector<std::string> kLoadRules = {"Full=Value>=3", "Heavy=Value>=2", "Low=Value>=0"};
constexpr char kBusy[] = R"({"DriveThruBusyStatus":"True"})";
constexpr char kNotBusy[] = R"({"DriveThruBusyStatus":"False"})";

// The lane's settings in ScreenFeed's own settings file.
struct TLaneSettings {
  std::string SensorName = kLane;
  std::string Formula = "sum(*)";
  std::vector<std::string> Rules = kLoadRules;
  std::string NotifyURL{};
};

struct TChannelValue {
  uint16_t Id;
  std::string Name;
  uint32_t Value;
};

// The sensor JSON of a push: {"sensorkey", "channels": [{"channelid", "channelname",
// "channeldata"}...], "DriveLaneState"}, members in this order.
json SensorJson(const std::vector<TChannelValue>& Channels, const std::string& State, const std::string& Key = kLane) {
  json channels = json::array();
  for (const TChannelValue& channel : Channels)
    channels.push_back({{"channelid", channel.Id}, {"channelname", channel.Name}, {"channeldata", channel.Value}});
  json data = json::object();
  data["sensorkey"] = Key;
  data["channels"] = std::move(channels);
  data["DriveLaneState"] = State;
  return data;
}

class DriveLaneServer : public ::testing::Test {
 protected:
  // GenericApp follows workstation 1 and every sensor; Lane2 follows workstation 2 and a
  // sensor that is not the lane's, so it hears of the lane only when its state changes.
  void Start(const TLaneSettings& Lane) {
    FDisplays = std::make_unique<TScreenFeedDisplays>(
        FServer, TScreenFeedDisplays::TApplications{{"GenericApp", "1"}, {"Lane2", "2"}});
    TXMLINIGroup own;
    own.LoadFile(FServer.Folder() + "Config/CODPlugin.xml");
    own.GetConfigByName("Applications")->WriteStrings("Lane2", "Sensors", {"OTHER=1"});
    TXmlINIFile* sensors = own.AddNewConfiguration("Sensors");
    sensors->WriteString("DriveLaneLoads", "SensorName", Lane.SensorName);
    sensors->WriteString("DriveLaneLoads", "Formula", Lane.Formula);
    sensors->WriteStrings("DriveLaneLoads", "Rules", Lane.Rules);
    sensors->WriteString("DriveLaneLoads", "NotifyURL", Lane.NotifyURL);
    own.SaveAs(FServer.Folder() + "Config/CODPlugin.xml");
    FServer.Start();
    ASSERT_TRUE(FDisplays->WaitStarted()) << FServer.Log("CODPlugin_");
  }

  void Connect(TWsClient& Display, const std::string& Path) { FDisplays->Connect(Display, Path); }

  // Registers the sensor over SOAP and waits until ScreenFeed took it into its table.
  void Register(const std::string& Key, const std::vector<std::pair<uint16_t, std::string>>& Channels) {
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "added to controller list.");
    ASSERT_EQ(SoapRegisterSensor(FServer.SoapPort(), Key, "Drive lane", Channels), Key);
    ASSERT_TRUE(FServer.WaitLogCount("added to controller list.", before + 1, "CODPlugin_"));
  }

  void Write(const std::string& Key, const std::vector<std::pair<uint16_t, uint32_t>>& Values) {
    ASSERT_EQ(SoapWriteSensorData(FServer.SoapPort(), Key, Values), "0");
  }

  // The next message of Display as JSON; null when none arrives within the bound.
  static json NextJson(TWsClient& Display) {
    const std::optional<std::string> text = Display.Next();
    return text ? json::parse(*text) : json();
  }

  static std::vector<std::string> Bodies(const THttpReceiver& Receiver) {
    std::vector<std::string> bodies;
    for (const auto& request : Receiver.Requests()) bodies.push_back(request.Body);
    return bodies;
  }

  TServerProcess FServer;
  std::unique_ptr<TScreenFeedDisplays> FDisplays;
};

TEST_F(DriveLaneServer, EachStateChangeIsPostedOnceAndPushedToEverySession) {
  THttpReceiver receiver;
  Start({.NotifyURL = receiver.Url("/lane/busy")});
  TWsClient display, lane2;
  Connect(display, "/genericapp");
  Connect(lane2, "/lane2");
  Register(kLane, {{1, "Loop1"}, {2, "Loop2"}});

  // ( + 1 + 1) = 2: Heavy, a change from the empty state.
  Write(kLane, {{1, 1}, {2, 1}});
  const json heavy = SensorJson({{1, "Loop1", 1}, {2, "Loop2", 1}}, "Heavy");
  EXPECT_EQ(NextJson(display), heavy);
  EXPECT_EQ(NextJson(lane2), heavy) << "a state change reaches sessions that do not follow the lane";
  ASSERT_TRUE(receiver.WaitRequests(1));
  const THttpReceiver::TRequest post = receiver.Requests()[0];
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.Target, "/lane/busy");
  EXPECT_EQ(post.ContentType, "application/json");
  EXPECT_EQ(post.Body, kBusy);

  // Other values, the same state: the follower gets the data, nothing is posted.
  Write(kLane, {{1, 2}, {2, 0}});
  const json same = NextJson(display);
  EXPECT_EQ(same["DriveLaneState"], "Heavy");
  EXPECT_EQ(same["channels"][0]["channeldata"], 2);

  // ( + 0 + 0) = 0: Low; only channel 1 changed, so only it is pushed.
  Write(kLane, {{1, 0}, {2, 0}});
  const json low = SensorJson({{1, "Loop1", 0}}, "Low");
  EXPECT_EQ(NextJson(display), low);
  EXPECT_EQ(NextJson(lane2), low);
  // The notifications go out in order: had the unchanged state been posted, it would
  // stand second.
  ASSERT_TRUE(receiver.WaitRequests(2));
  EXPECT_EQ(Bodies(receiver), (std::vector<std::string>{kBusy, kNotBusy}));

  EXPECT_FALSE(display.Next(300ms)) << "one push per write";
  EXPECT_FALSE(lane2.Next(10ms)) << "the unchanged state was pushed to a session that does not follow the lane";
  EXPECT_EQ(receiver.Requests().size(), 2u);

  // Polling displays read the state in their status; a session made after the change
  // starts with it.
  TWsClient late;
  Connect(late, "/late");
  for (const char* appId : {"GENERICAPP", "LANE2", "LATE"}) {
    const TCurlReply status = Curl("GET", "http://127.0.0.1:" + std::to_string(FDisplays->Port()) + "/rest/getfullstate/" + appId);
    ASSERT_EQ(status.Status, 200u) << status.Output;
    EXPECT_EQ(json::parse(status.Body)["lanestate"], "Low") << appId;
  }
}

TEST_F(DriveLaneServer, FormulaOverLoop1AndLoop10WithWordOperators) {
  // No rules: the state is the formula's value. A channel name replaced inside a longer
  // one (Loop1 in Loop10) would give 343 for the first write. Blanks are removed, so word
  // operators stand between parentheses.
  Start({.Formula = "Loop10 * 10 + Loop1 + ((Loop1 >= 3) and ((Loop10) mod (2) = 0)) * 1000", .Rules = {}});
  TWsClient display;
  Connect(display, "/genericapp");
  Register(kLane, {{1, "Loop1"}, {10, "Loop10"}});

  Write(kLane, {{1, 3}, {10, 4}});
  EXPECT_EQ(NextJson(display)["DriveLaneState"], "1043");
  Write(kLane, {{1, 5}, {10, 7}});
  EXPECT_EQ(NextJson(display)["DriveLaneState"], "75");
  // The log is written by the logger's own thread: wait for the line.
  EXPECT_TRUE(FServer.WaitLog("Start evaluate formula 4*10+3+((3>=3)and((4)mod(2)=0))*1000", "CODPlugin_"))
      << FServer.Log("CODPlugin_");
}

TEST_F(DriveLaneServer, AReceiverThatNeverAnswersHoldsUpNoPush) {
  THttpReceiver silent(THttpReceiver::TMode::mdHold);
  Start({.NotifyURL = silent.Url("/busy")});
  TWsClient display;
  Connect(display, "/genericapp");
  Register(kLane, {{1, "Loop1"}, {2, "Loop2"}});

  Write(kLane, {{1, 2}, {2, 2}});
  EXPECT_EQ(NextJson(display)["DriveLaneState"], "Full") << "the state is pushed before the receiver answers";
  ASSERT_TRUE(silent.WaitRequests(1));

  // While that POST waits for its answer, orders and sensor data still reach the display.
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  pos.SendFrame(SampleNp6Order(5150, "1"));
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  EXPECT_EQ(NextJson(display)["OrderNumber"], "5150");
  Write(kLane, {{1, 0}, {2, 0}});
  EXPECT_EQ(NextJson(display)["DriveLaneState"], "Low");
  EXPECT_EQ(silent.Abandoned(), 0u) << "the pushes waited for the notification's time-out";

  // The POST gives up within its time-out, which is logged, and the next one goes out.
  ASSERT_TRUE(FServer.WaitLog("Drive lane notification failed. Reason : ", "CODPlugin_"));
  ASSERT_TRUE(silent.WaitRequests(2));
  EXPECT_EQ(Bodies(silent), (std::vector<std::string>{kBusy, kNotBusy}));
  EXPECT_TRUE(WaitFor([&] { return silent.Abandoned() == 1; }, 20s));

  // The plug-in's stop (SIGUSR2 stops the server, the program runs on) ends the
  // notification that waits at once, not at its time-out; then the program ends cleanly.
  FServer.Signal(SIGUSR2);
  EXPECT_TRUE(FServer.WaitLog("Drive lane notification failed. Reason : HTTP request to " + silent.Url("/busy") +
                                  " failed: cancelled",
                              "CODPlugin_"))
      << FServer.Log("CODPlugin_");
  ExpectCleanExit(FServer);
}

// A display that connects is shown its order and then the lane's state at once, as the
// message of the lane's sensor that a state change pushes, also when its application does
// not follow that sensor; a display that connects before any state is shown none.
TEST_F(DriveLaneServer, ADisplayThatConnectsIsShownItsOrderAndTheLaneState) {
  Start({});
  TWsClient early;
  Connect(early, "/genericapp");
  Register(kLane, {{1, "Loop1"}, {2, "Loop2"}});
  Write(kLane, {{1, 1}, {2, 1}});
  const json heavy = SensorJson({{1, "Loop1", 1}, {2, "Loop2", 1}}, "Heavy");
  ASSERT_EQ(NextJson(early), heavy);
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  pos.SendFrame(SampleNp6Order(5150, "1"));
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  ASSERT_EQ(NextJson(early)["OrderNumber"], "5150");

  TWsClient display, lane2;
  Connect(display, "/genericapp");
  Connect(lane2, "/lane2");
  EXPECT_EQ(NextJson(display)["OrderNumber"], "5150");
  EXPECT_EQ(NextJson(display), heavy);
  EXPECT_EQ(NextJson(lane2), heavy) << "the lane's state, though Lane2 does not follow the lane's sensor";
  EXPECT_FALSE(display.Next(300ms));
  EXPECT_FALSE(lane2.Next(10ms));
  EXPECT_FALSE(early.Next(10ms)) << "a display already connected is sent nothing again";
}

// A sensor's change is pushed and still listed by the next incremental status of the
// sessions that follow it, once; the full status lists it always.
TEST_F(DriveLaneServer, TheLastStateListsAChangedSensorOnce) {
  Start({});
  TWsClient display;
  Connect(display, "/genericapp");
  Register(kLane, {{1, "Loop1"}, {2, "Loop2"}});
  Write(kLane, {{1, 1}, {2, 1}});
  ASSERT_TRUE(NextJson(display).is_object()) << "pushed";
  const std::string url = "http://127.0.0.1:" + std::to_string(FDisplays->Port()) + "/rest/";
  const json changed = json::parse(Curl("GET", url + "getlaststate/GENERICAPP").Body);
  ASSERT_EQ(changed["sensors"].size(), 1u) << changed;
  EXPECT_EQ(changed["sensors"][0], SensorJson({{1, "Loop1", 1}, {2, "Loop2", 1}}, "Heavy"));
  EXPECT_EQ(json::parse(Curl("GET", url + "getlaststate/GENERICAPP").Body)["sensors"], json::array());
  EXPECT_EQ(json::parse(Curl("GET", url + "getfullstate/GENERICAPP").Body)["sensors"].size(), 1u);
}

// The lane's SensorName is the key the sensor registered with: one that names the
// sensor's own name matches no key, which the first write after it says once.
TEST_F(DriveLaneServer, ALaneSensorThatMatchesNoRegisteredKeyIsLoggedOnce) {
  Start({.SensorName = "Drive lane"});  // the sensor's name, as Register gives it
  TWsClient display;
  Connect(display, "/genericapp");
  Register(kLane, {{1, "Loop1"}});
  for (uint32_t value = 1; value <= 3; ++value) {
    Write(kLane, {{1, value}});
    ASSERT_EQ(NextJson(display)["channels"][0]["channeldata"], value) << "each write handled";
  }
  const std::string line = R"(The drive lane's sensor "Drive lane" (Sensors/DriveLaneLoads/SensorName) matches no)"
                           " registered sensor key";
  // The logger writes on its own thread: the last push's line comes after every earlier one.
  ASSERT_TRUE(FServer.WaitLogCount("Send sensor data to GENERICAPP", 3, "CODPlugin_")) << FServer.Log("CODPlugin_");
  EXPECT_EQ(CountOf(FServer.Log("CODPlugin_"), line), 1u) << FServer.Log("CODPlugin_");
  EXPECT_EQ(CountOf(FServer.Log("CODPlugin_"), "Start evaluate base formula"), 0u);
}

// The sensor JSON a display receives, with texts that JSON must escape: quotes,
// backslashes, a tab, markup and characters outside ASCII in the key, a channel name and
// the state name.
TEST_F(DriveLaneServer, SensorPushCarriesDriveLaneStateWithEscapedTexts) {
  const std::string key = "Lane \"7\" \\ \xC3\x84";
  const std::string channel = "Loop \"1\"\t\\ <b>&amp; \xF0\x9F\x9A\x97";
  const std::string state = "Voll \"\xC3\x84\" \\ </script>";
  Start({.SensorName = key, .Rules = {state + "=Value>=1"}});
  TWsClient display;
  Connect(display, "/genericapp");
  Register(key, {{7, channel}});

  Write(key, {{7, 4294967295u}});
  const std::optional<std::string> text = display.Next();
  ASSERT_TRUE(text);
  const json data = json::parse(*text);
  EXPECT_EQ(data, SensorJson({{7, channel, 4294967295u}}, state, key));
  EXPECT_NE(text->find(R"("sensorkey":"Lane \"7\" \\ )" "\xC3\x84" R"(")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"(Loop \"1\"\t\\ <b>&amp; )"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("DriveLaneState":"Voll \")"), std::string::npos) << *text;
  for (const char c : *text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a raw control character";

  // Any other followed sensor's data carries the lane's state too.
  Register("OTHER", {{3, "Door"}});
  Write("OTHER", {{3, 1}});
  EXPECT_EQ(NextJson(display), SensorJson({{3, "Door", 1}}, state, "OTHER"));
}

}  // namespace
}  // namespace korva::test
