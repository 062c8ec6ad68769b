/*
 * Tests how TDriveLane turns a lane sensor's channel values into a state and reports it.
 * ExpandFormula puts channel values in place of channel names, FormatValue writes numbers as text,
 * and EvaluateLaneRules picks a state from the rules. EvaluateDriveLane ties these together
 * against a sensor manager and reports whether the state changed. TLaneSensorManager serves one
 * sensor's configuration and raw values and counts the configuration reads left open. Notification
 * tests post to a local HTTP server or a receiver that never answers, and collect log lines
 * through the callback passed to TDriveLane's constructor.
 */
#include "plugins/screenfeed/DriveLane.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Interface.h"
#include "common/Object.h"
#include "common/SensorData.h"
#include "common/http/HttpServer.h"
#include "common/interfaces/ISensorManager.h"
#include "support/HttpReceiver.h"
#include "support/SensorReaderStub.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// A sensor manager holding one sensor's channels and raw values; a channel without a
// value fails its read, as the real manager does for a channel without data.
class TLaneSensorManager final
    : public test::TSensorReaderStub<TComponentObject<Answers<IGlobalSensorManager>, IGlobalSensorManager>> {
 public:
  // Only this key gets Config from BeginReadSensorConfig; any other key gets nullptr.
  std::string Key = "LANE";
  TSensorConfig Config;
  std::map<uint16_t, uint32_t> Values;
  // Begin calls minus End calls; 0 after an evaluation shows each configuration read was ended,
  // including one that threw.
  int OpenReads = 0;

  // A channel given std::nullopt is listed in Config but has no entry in Values, so reading it
  // throws.
  void AddChannel(uint16_t Id, const std::string& Name, std::optional<uint32_t> Value) {
    auto channel = std::make_unique<TChannelConfig>();
    channel->SetChannelId(Id);
    channel->SetChannelName(Name);
    Config.Channels().push_back(std::move(channel));
    if (Value) Values[Id] = *Value;
  }

  // Counts the call even for an unknown key, so OpenReads only returns to 0 if every Begin is
  // followed by an End.
  TSensorConfig* BeginReadSensorConfig(const std::string& SensorKey) override {
    ++OpenReads;
    return SensorKey == Key ? &Config : nullptr;
  }
  void EndReadSensorConfig() override { --OpenReads; }
  uint32_t ReadRawChannelData(const std::string&, uint16_t ChannelId) override {
    const auto found = Values.find(ChannelId);
    // Stands for the real manager's failure on a channel that has no data.
    if (found == Values.end()) throw Exception("no data");
    return found->second;
  }
  // Reads in the order of Ids; the first unreadable id throws and no values are returned.
  std::vector<uint32_t> ReadRawChannelValues(const std::string& SensorKey, const std::vector<uint16_t>& Ids) override {
    std::vector<uint32_t> values;
    for (const uint16_t id : Ids) values.push_back(ReadRawChannelData(SensorKey, id));
    return values;
  }
};

// Settings for the sensor keyed "LANE" with no NotifyURL.
TDriveLaneSettings LaneSettings(std::string Formula, std::vector<std::string> Rules) {
  return TDriveLaneSettings{.SensorName = "LANE", .Formula = std::move(Formula),
                            .Rules = std::move(Rules), .NotifyURL = ""};
}

const std::vector<std::string> kLoadRules = {"Full=Value>=3", "Heavy=Value>=2", "Low=Value>=0"};

// Names match whole and ignore case: "LOOP1" takes Loop1's 3 and "loop10" takes Loop10's 40, but
// Loop1_x and xLoop1 stay as they are. sum(*) lists every channel in the order it was added,
// giving "( + 3 + 40 + 5)".
TEST(DriveLaneTest, ExpandFormulaReplacesWholeChannelNames) {
  TLaneSensorManager sensor;
  sensor.AddChannel(1, "Loop1", 3);
  sensor.AddChannel(10, "Loop10", 40);
  sensor.AddChannel(2, "loop2", 5);
  const auto read = [&](uint16_t Id) { return sensor.ReadRawChannelData("LANE", Id); };
  struct {
    const char* Formula;
    const char* Expanded;
  } const cases[] = {
      {"Loop1*2", "3*2"},
      {"Loop10 + Loop1", "40+3"},
      {"LOOP1+Loop2-loop10", "3+5-40"},
      {"Loop1_x+xLoop1", "Loop1_x+xLoop1"},
      {"sum(*)", "( + 3 + 40 + 5)"},
      {"SUM(*) / Loop10", "( + 3 + 40 + 5)/40"},
      // every blank goes: digits join, and a word operator joins the names around it
      {" 1 0 + Loop1 ", "10+3"},
      {" Loop1 and Loop10 ", "Loop1andLoop10"},
      {"(Loop1) and (Loop10)", "(3)and(40)"},
      {"sum( * ) div 2", "( + 3 + 40 + 5)div2"},
      {"not(Loop1 > 2)", "not(3>2)"},
  };
  // SCOPED_TRACE names the failing formula in each failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Formula);
    EXPECT_EQ(TDriveLane::ExpandFormula(c.Formula, sensor.Config.Channels(), read), c.Expanded);
  }
}

// In sum(*) a channel that cannot be read counts 0, but the same channel named in a formula makes
// ExpandFormula throw.
TEST(DriveLaneTest, UnreadableChannelCountsZeroOnlyInSum) {
  TLaneSensorManager sensor;
  sensor.AddChannel(1, "Loop1", 3);
  sensor.AddChannel(2, "Loop2", std::nullopt);
  const auto read = [&](uint16_t Id) { return sensor.ReadRawChannelData("LANE", Id); };
  EXPECT_EQ(TDriveLane::ExpandFormula("sum(*)", sensor.Config.Channels(), read), "( + 3 + 0)");
  EXPECT_THROW(TDriveLane::ExpandFormula("Loop1+Loop2", sensor.Config.Channels(), read),
               Exception);
}

// Fractions lose the binary error (0.1 + 0.2 gives "0.3"), -0 is written "0", 0.00001 and 1e15 use
// an exponent with capital E, and 123456789012345 is written in full.
TEST(DriveLaneTest, FormatValue) {
  struct {
    double Value;
    const char* Text;
  } const cases[] = {{3, "3"},         {2.5, "2.5"},       {0.1 + 0.2, "0.3"},
                     {-0.0, "0"},      {-4, "-4"},         {0.0001, "0.0001"},
                     {0.00001, "1E-5"}, {1e15, "1E15"},     {123456789012345, "123456789012345"}};
  for (const auto& c : cases) EXPECT_EQ(TDriveLane::FormatValue(c.Value), c.Text);
}

// Rules are tried in order. "( + 1 + 1)" is 2, so Full (>=3) fails and Heavy (>=2) is the first to
// match.
TEST(DriveLaneTest, RulesInOrderAndFallbacks) {
  TDriveLane lane;
  lane.LoadDriveLaneSettings(LaneSettings("sum(*)", kLoadRules));
  EXPECT_EQ(lane.EvaluateLaneRules("( + 1 + 1)"), "Heavy");  // first rule above 0 wins
  EXPECT_EQ(lane.EvaluateLaneRules("5"), "Full");
  // With these rules, "7" matches none, so the formatted value itself becomes the state; the rule
  // without '=' neither matches nor throws.
  lane.SetDriveLaneRules({"Idle=Value<=0", "NoEquals", "Busy=Value>100"});
  EXPECT_EQ(lane.EvaluateLaneRules("nonsense+"), "Idle");  // a bad formula counts 0
  EXPECT_EQ(lane.EvaluateLaneRules("7"), "7");             // no rule matches
  EXPECT_EQ(lane.EvaluateLaneRules("0.1+0.2"), "0.3");
  // A rule whose condition cannot be parsed throws, unlike a bad formula.
  lane.SetDriveLaneRules({"Broken=Value>>1"});
  EXPECT_THROW(lane.EvaluateLaneRules("1"), Exception);
}

TEST(DriveLaneTest, EvaluateDriveLaneTracksStateChanges) {
  TLaneSensorManager sensor;
  sensor.AddChannel(1, "Loop1", 1);
  sensor.AddChannel(2, "Loop2", 1);
  std::vector<std::string> log;
  TDriveLane lane([&](const std::string& Line) { log.push_back(Line); });

  // No sensor configured: nothing is evaluated.
  EXPECT_FALSE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "");

  lane.LoadDriveLaneSettings(LaneSettings("sum(*)", kLoadRules));
  // A key other than the configured SensorName is not evaluated.
  EXPECT_FALSE(lane.EvaluateDriveLane("OTHER", sensor));
  EXPECT_TRUE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "Heavy");
  EXPECT_EQ(sensor.OpenReads, 0);
  // The log opens with the base formula and ends with the chosen state.
  EXPECT_EQ(log.front(), "Start evaluate base formula sum(*)");
  EXPECT_EQ(log.back(), "Lane evaluation result: Heavy");

  EXPECT_FALSE(lane.EvaluateDriveLane("LANE", sensor));  // unchanged
  // 1 + 5 = 6, which reaches Full.
  sensor.Values[2] = 5;
  EXPECT_TRUE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "Full");
  // States are compared ignoring case, so "FULL" counts as no change and the stored spelling stays
  // "Full".
  lane.SetDriveLaneRules({"FULL=Value>=3"});
  EXPECT_FALSE(lane.EvaluateDriveLane("LANE", sensor));  // another case is no change
  EXPECT_EQ(lane.DriveLaneState(), "Full");

  // A channel that cannot be read outside "sum(*)" fails the evaluation, state kept,
  // and the configuration read is ended.
  lane.LoadDriveLaneSettings(LaneSettings("Loop1+Loop3", kLoadRules));
  // Added after the settings were loaded: each evaluation reads the configuration afresh.
  sensor.AddChannel(3, "Loop3", std::nullopt);
  EXPECT_THROW(lane.EvaluateDriveLane("LANE", sensor), Exception);
  EXPECT_EQ(sensor.OpenReads, 0);
  EXPECT_EQ(lane.DriveLaneState(), "Full");

  // Clearing the sensor name ends the lane.
  lane.LoadDriveLaneSettings(TDriveLaneSettings{.SensorName = ""});
  EXPECT_FALSE(lane.EvaluateDriveLane("LANE", sensor));
}

TEST(DriveLaneTest, FormulaWithLoop1AndLoop10) {
  TLaneSensorManager sensor;
  sensor.AddChannel(1, "Loop1", 2);
  sensor.AddChannel(10, "Loop10", 7);
  TDriveLane lane;
  // 7 - 2 = 5 satisfies the rule Value=5.
  lane.LoadDriveLaneSettings(LaneSettings("Loop10 - Loop1", {"Five=Value=5"}));
  EXPECT_TRUE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "Five");
  // Word operators in the formula and in the rules.
  lane.LoadDriveLaneSettings(LaneSettings("(Loop10) mod (Loop1) + ((Loop1 >= 2) and (Loop10 > Loop1))",
                                          {"Busy=(Value > 1) and (Value <= 2)", "Idle=not Value"}));
  EXPECT_TRUE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "Busy");  // 7 mod 2 + 1
  // Without parentheses the blanks' removal joins operator and names into one unknown
  // name: the formula fails and counts 0.
  lane.LoadDriveLaneSettings(LaneSettings("Loop10 and Loop1", {"Zero=Value=0"}));
  // True because Zero differs from the earlier Busy.
  EXPECT_TRUE(lane.EvaluateDriveLane("LANE", sensor));
  EXPECT_EQ(lane.DriveLaneState(), "Zero");
}

// A configuration while the lane is evaluated: every evaluation sees one whole set of
// settings, formula and rules together (a mix would leave the value "1" or "2" unmatched).
TEST(DriveLaneTest, EvaluationNeverSeesHalfReplacedSettings) {
  TLaneSensorManager sensor;
  sensor.AddChannel(1, "Loop1", 1);
  TDriveLane lane;
  const TDriveLaneSettings first = LaneSettings("1", {"A=Value=1"});
  const TDriveLaneSettings second = LaneSettings("2", {"B=Value=2"});
  lane.LoadDriveLaneSettings(first);
  std::atomic<bool> done = false;
  // Replaces the settings in a loop, alternating between second and first, until the main thread
  // has finished its evaluations.
  std::thread configure([&] {
    for (int i = 0; !done; ++i) lane.LoadDriveLaneSettings(i % 2 ? first : second);
  });
  std::set<std::string> states;
  for (int i = 0; i < 20000; ++i) {
    lane.EvaluateDriveLane("LANE", sensor);
    states.insert(lane.DriveLaneState());
  }
  done = true;
  configure.join();
  // Only A and B may remain after these erases; anything left came from a mixed set of settings
  // and is printed.
  states.erase("A");
  states.erase("B");
  EXPECT_TRUE(states.empty()) << *states.begin();
}

TEST(DriveLaneTest, BusyNotificationBody) {
  // Heavy and Full count as busy whatever their case; every other state, the empty one included,
  // does not.
  EXPECT_EQ(TDriveLane::BusyNotificationBody("heavy"), R"({"DriveThruBusyStatus":"True"})");
  EXPECT_EQ(TDriveLane::BusyNotificationBody("FULL"), R"({"DriveThruBusyStatus":"True"})");
  EXPECT_EQ(TDriveLane::BusyNotificationBody("Low"), R"({"DriveThruBusyStatus":"False"})");
  EXPECT_EQ(TDriveLane::BusyNotificationBody(""), R"({"DriveThruBusyStatus":"False"})");
}

TEST(DriveLaneTest, BusyNotificationIsPostedAsJson) {
  std::mutex sync;
  std::vector<std::string> bodies;
  std::string contentType;
  THttpRouter router;
  router.Add("POST", "/notify", [&](const THttpRequest& Request, THttpResponse& Response) {
    std::lock_guard lock(sync);
    bodies.push_back(Request.Body);
    contentType = Request.Header("Content-Type");
    Response.Body = "thanks";
  });
  router.Add("POST", "/refused", [](const THttpRequest&, THttpResponse& Response) {
    Response.Status = 503;
    Response.Body = "not now";
  });
  // Bound to the loopback address; receiver.Port() supplies the port for the URL.
  THttpServer receiver({.BindAddress = "127.0.0.1"}, std::move(router));
  receiver.Start();
  std::vector<std::string> log;
  TDriveLane lane([&](const std::string& Line) { log.push_back(Line); });
  TDriveLaneSettings settings = LaneSettings("sum(*)", kLoadRules);
  settings.NotifyURL = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/notify";
  lane.LoadDriveLaneSettings(settings);
  // The direct send finishes before returning, so the body can be checked without waiting.
  lane.SendBusyNotification("Heavy");
  {
    std::lock_guard lock(sync);
    ASSERT_EQ(bodies, std::vector<std::string>{R"({"DriveThruBusyStatus":"True"})"});
    EXPECT_EQ(contentType, "application/json");
  }
  // The receiver's reply body is what gets logged.
  EXPECT_EQ(log.back(), "thanks");

  // An error status is no failure: the reply is logged like any other.
  TDriveLaneSettings refused = settings;
  refused.NotifyURL = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/refused";
  lane.LoadDriveLaneSettings(refused);
  const size_t lines = log.size();
  EXPECT_NO_THROW(lane.SendBusyNotification("Heavy"));
  EXPECT_EQ(log.size(), lines + 1);
  EXPECT_EQ(log.back(), "not now");
  lane.LoadDriveLaneSettings(settings);

  // Queued: the worker posts it, the caller does not wait.
  EXPECT_TRUE(lane.QueueBusyNotification("Low"));
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(sync);
    return bodies.size() == 2;
  }));
  {
    std::lock_guard lock(sync);
    EXPECT_EQ(bodies.back(), R"({"DriveThruBusyStatus":"False"})");
  }
  receiver.Stop();

  // A receiver that is gone fails the notification; queued, the failure is logged.
  EXPECT_THROW(lane.SendBusyNotification("Low"), Exception);
  std::mutex logSync;
  std::vector<std::string> failures;
  // A second lane whose log is guarded by a mutex, because the failure is logged on the worker's
  // thread while the test reads it.
  TDriveLane queued([&](const std::string& Line) {
    std::lock_guard lock(logSync);
    failures.push_back(Line);
  });
  queued.LoadDriveLaneSettings(settings);
  EXPECT_TRUE(queued.QueueBusyNotification("Full"));
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(logSync);
    return !failures.empty();
  }));
  std::lock_guard lock(logSync);
  // rfind with position 0 checks that the line starts with the prefix.
  EXPECT_EQ(failures.front().rfind("Drive lane notification failed. Reason : ", 0), 0u)
      << failures.front();
}

// The plug-in's stop ends the notification a silent receiver holds at once and drops the
// ones queued behind it; one queued after the stop is sent.
TEST(DriveLaneTest, AStopEndsTheNotificationInProgressAndDropsThoseQueued) {
  test::THttpReceiver silent(test::THttpReceiver::TMode::mdHold);
  std::mutex logSync;
  std::vector<std::string> log;
  TDriveLane lane([&](const std::string& Line) {
    std::lock_guard lock(logSync);
    log.push_back(Line);
  });
  TDriveLaneSettings settings = LaneSettings("sum(*)", kLoadRules);
  settings.NotifyURL = silent.Url("/busy");
  lane.LoadDriveLaneSettings(settings);
  // The receiver holds this POST, so the worker stays busy with it.
  ASSERT_TRUE(lane.QueueBusyNotification("Full"));
  ASSERT_TRUE(silent.WaitRequests(1));
  ASSERT_TRUE(lane.QueueBusyNotification("Low"));  // behind the one the receiver holds

  // Cancels the held request, which logs it as "cancelled", and drops "Low" from the queue.
  lane.StopNotifications();
  const std::string cancelled =
      "Drive lane notification failed. Reason : HTTP request to " + silent.Url("/busy") + " failed: cancelled";
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(logSync);
    return std::find(log.begin(), log.end(), cancelled) != log.end();
  }));
  // The queue accepts and sends notifications again after the stop.
  ASSERT_TRUE(lane.QueueBusyNotification("Heavy"));
  ASSERT_TRUE(silent.WaitRequests(2));
  const std::vector<test::THttpReceiver::TRequest> requests = silent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Body, R"({"DriveThruBusyStatus":"True"})");
  // Full and Heavy both give True; the dropped Low would have been False.
  EXPECT_EQ(requests[1].Body, R"({"DriveThruBusyStatus":"True"})") << "the notification queued before the stop was sent";
}

}  // namespace
}  // namespace korva
