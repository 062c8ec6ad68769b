// The display road end to end: the real server program with Plugins/ScreenFeed.so, a POS
// sending NP6 frames over TCP and displays connected over websocket.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/DateTime.h"
#include "common/XMLINIGroup.h"
#include "support/Curl.h"
#include "support/HeadlessBrowser.h"
#include "support/LogFiles.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The display applications of the plug-in's own settings: id and followed workstations.
const std::vector<std::pair<std::string, std::string>> kApplications = {
    {"GenericApp", "1"}, {"Lane2", "2"}, {"AllLanes", "*"}, {"TwoLanes", "1,2"}};

class ScreenFeedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many connections: the test and the server it starts (which inherits the limit) may
    // need more descriptors than the usual 1024.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    FDescriptors = static_cast<int>(limit.rlim_cur);
    FDisplayPort = FreePort();
    FServer.InstallPlugin(KORVA_SCREENFEED_MODULE);
    FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin",
                             {{"ListeningPort", std::to_string(FDisplayPort)}});
    std::filesystem::create_directories(FServer.Folder() + "Config");
    TXMLINIGroup own;
    own.LoadFile(FServer.Folder() + "Config/CODPlugin.xml");
    TXmlINIFile* applications = own.AddNewConfiguration("Applications");
    for (const auto& [id, workstations] : kApplications) applications->WriteString(id, "WorkstationId", workstations);
    own.SaveAs(FServer.Folder() + "Config/CODPlugin.xml");
    FServer.Start();
    ASSERT_TRUE(FServer.WaitLog("Plugin started successfully", "CODPlugin_"))
        << FServer.Log("CODPlugin_") << FServer.Log() << FServer.Stderr();
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
  }

  // Sends one NP6 order and waits for its acknowledgement.
  void SendOrder(int Number, const std::string& Workstation) { SendDocument(SampleNp6Order(Number, Workstation)); }
  void SendDocument(const std::string& Document) {
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(Document);
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  }

  void Connect(TWsClient& Display, const std::string& Path) {
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "authorized");
    Display.Connect(FDisplayPort, Path);
    ASSERT_TRUE(FServer.WaitLogCount("authorized", before + 1, "CODPlugin_"));
  }

  // The plug-in's REST API.
  std::string Url(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(FDisplayPort) + Path; }

  TServerProcess FServer;
  uint16_t FDisplayPort = 0;
  int FDescriptors = 0;  // the descriptor limit of the test and its server
};

TEST_F(ScreenFeedServer, FollowedOrderArrivesAsOneTextFrameOfOrderJson) {
  TWsClient display;
  Connect(display, "/genericapp");
  SendOrder(4711, "1");

  const std::optional<std::string> text = display.Next();
  ASSERT_TRUE(text);
  const json order = json::parse(*text);
  std::vector<std::string> names;
  for (const auto& [name, value] : order.items()) names.push_back(name);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[0], "OrderNumber");
  EXPECT_EQ(names[1], "BusinessDate");
  EXPECT_EQ(names[2], "OrderStartTime");
  EXPECT_EQ((std::vector<std::string>(names.end() - 3, names.end())),
            (std::vector<std::string>{"items", "choices", "Tenders"}));
  EXPECT_EQ(order["OrderNumber"], "4711");
  EXPECT_EQ(order["BusinessDate"], "2024-05-17 00:00:00");
  EXPECT_EQ(order["OrderStartTime"], "12:15:03");
  EXPECT_EQ(order["ExtraInfoJson"], json({{"lane", 1}, {"car", "blue"}}));
  ASSERT_EQ(order["items"].size(), 8u);
  EXPECT_EQ(order["items"][0]["Name"], "Menu item 1");
  EXPECT_EQ(order["items"][0]["ItemType"], "itMenu");  // a product with sub-lines
  EXPECT_EQ(order["items"][0]["items"][0]["Name"], "No onion");
  EXPECT_EQ(order["items"][0]["items"][0]["items"], json::array());
  EXPECT_EQ(order["choices"], json::array());
  ASSERT_EQ(order["Tenders"].size(), 1u);
  EXPECT_EQ(order["Tenders"][0]["Kind"], "CASH");
  EXPECT_FALSE(display.Next(500ms)) << "one change gives exactly one frame";
}

// The sample order with Extra more lines before its tenders.
std::string LargeNp6Order(int Number, const std::string& Workstation, int Extra) {
  return SampleNp6OrderWithItems(Number, Workstation, Extra, [](int i) {
    const std::string n = std::to_string(100 + i);
    return "<Item Cod=\"5" + n + "\" Qty=\"1\" Level=\"0\" Price=\"1.99\" TotalPrice=\"1.99\" Name=\"Side " + n +
           "\" QtyPromo=\"0\" QtyVoided=\"0\" Type=\"Product\"/>";
  });
}

// A large order (its JSON over 20 KB, several times the websocket write buffer) leaves as
// one final text frame, not as a fragment and its continuations.
TEST_F(ScreenFeedServer, ALargeOrderIsPushedAsOneFrame) {
  TRawWsClient display;
  const size_t before = CountOf(FServer.Log("CODPlugin_"), "authorized");
  display.Connect(FDisplayPort, "/genericapp");
  ASSERT_TRUE(FServer.WaitLogCount("authorized", before + 1, "CODPlugin_"));
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  pos.SendFrame(LargeNp6Order(5150, "1", 80));
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);

  const auto frame = display.NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 1);
  EXPECT_TRUE(frame->Fin) << "first frame carries " << frame->Payload.size() << " bytes";
  EXPECT_GT(frame->Payload.size(), 20000u);
  const json order = json::parse(frame->Payload, nullptr, false);
  ASSERT_FALSE(order.is_discarded());
  EXPECT_EQ(order["OrderNumber"], "5150");
  EXPECT_EQ(order["items"].size(), 88u);
}

// True when the day turns over in the next ten seconds: a copy's day folder would not be
// the one the test prepared.
bool DayTurnsSoon(TDateTime Now) {
  return FormatDateTime("yymmdd", Now) != FormatDateTime("yymmdd", Now + 10000.0 / MSecsPerDay);
}

// A copy never replaces a file of its name (the clock repeats its times at the end of
// daylight saving time). Every name the copy of an order can take in the next ten seconds
// is taken by a pipe that nobody reads, which a writer that opened it would block on. The
// orders reach their display, each copy takes the next free name, and the pipes stay.
TEST_F(ScreenFeedServer, CopiesTakeTheNextFreeNameAndOrdersGoOn) {
  const TDateTime from = Now();
  if (DayTurnsSoon(from)) GTEST_SKIP() << "the day turns over";
  const TDateTime until = from + 10000.0 / MSecsPerDay;
  const std::string day = FServer.DataFolder() + "Data/NP6/" + FormatDateTime("yymmdd", from) + "/";
  std::filesystem::create_directories(day);
  std::set<std::string> pipes;  // every millisecond, whatever way its time rounds
  for (TDateTime at = from; at < until; at += 0.5 / MSecsPerDay)
    pipes.insert("NP6Order_" + FormatDateTime("yymmdd_hhmmss_zzz", at));
  for (const std::string& name : pipes) ASSERT_EQ(mkfifo((day + name + ".xml").c_str(), 0600), 0) << name;

  TWsClient display;
  Connect(display, "/genericapp");
  for (const int number : {4711, 4712}) {
    SendOrder(number, "1");
    const std::optional<std::string> text = display.Next();
    ASSERT_TRUE(text) << "order " << number << " did not reach the display";
    EXPECT_EQ(json::parse(*text)["OrderNumber"], std::to_string(number));
  }
  std::vector<std::string> begun;
  ASSERT_TRUE(WaitFor([&] { return (begun = CopiesBegun(FServer.Log("OrdersAdapter_"))).size() == 2; }));
  for (size_t n = 0; n < begun.size(); ++n) {
    ASSERT_TRUE(begun[n].ends_with(".xml")) << begun[n];
    const std::string name = begun[n].substr(0, begun[n].size() - 4);
    ASSERT_TRUE(pipes.count(name)) << begun[n] << " is not a name of the next ten seconds";
    const std::string copy = day + name + "_1.xml";
    EXPECT_TRUE(FServer.WaitLog("File " + copy + " backed up successfully", "OrdersAdapter_"))
        << FServer.Log("OrdersAdapter_");
    EXPECT_NE(ReadFile(copy).find("OrderSeqNo=\"" + std::to_string(4711 + n) + "\""), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_fifo(day + begun[n])) << "the pipe stays";
  }
}

// A copy that cannot be written (a file has the name of the day's folder) is logged, and
// the order reaches its display all the same.
TEST_F(ScreenFeedServer, AnOrderWhoseCopyFailsStillReachesItsDisplay) {
  const TDateTime now = Now();
  if (DayTurnsSoon(now)) GTEST_SKIP() << "the day turns over";
  WriteFile(FServer.DataFolder() + "Data/NP6/" + FormatDateTime("yymmdd", now), "in the way");

  TWsClient display;
  Connect(display, "/genericapp");
  SendOrder(4713, "1");
  const std::optional<std::string> text = display.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["OrderNumber"], "4713");
  EXPECT_TRUE(FServer.WaitLog("Error saving np6 xml document. Reason : ", "OrdersAdapter_"))
      << FServer.Log("OrdersAdapter_");
  EXPECT_EQ(FServer.Log("OrdersAdapter_").find("backed up successfully"), std::string::npos);
}

TEST_F(ScreenFeedServer, DisplaysGetTheOrdersOfTheWorkstationsTheyFollow) {
  TWsClient first, second, lane2, all;
  Connect(first, "/GenericApp");
  Connect(second, "/genericapp?screen=2");  // the query is not part of the id
  Connect(lane2, "/lane2");
  Connect(all, "/alllanes");

  SendOrder(101, "1");
  for (TWsClient* display : {&first, &second, &all}) {
    const auto text = display->Next();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "101");
  }
  SendOrder(202, "2");
  for (TWsClient* display : {&lane2, &all}) {
    const auto text = display->Next();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "202");
  }
  EXPECT_FALSE(first.Next(300ms)) << "workstation 2 is not followed by GenericApp";
  EXPECT_FALSE(second.Next(10ms));
  EXPECT_FALSE(lane2.Next(10ms)) << "workstation 1 is not followed by Lane2";
}

// The sample order of Workstation sold at SaleTime ("hhnnss") in the order state State.
std::string OrderSoldAt(int Number, const std::string& Workstation, const std::string& SaleTime,
                        const std::string& State) {
  std::string order = SampleNp6Order(Number, Workstation);
  const std::string sale = R"(OrderSaleTime="121547")", state = R"(OrderState="TOTALED")";
  order.replace(order.find(sale), sale.size(), R"(OrderSaleTime=")" + SaleTime + R"(")");
  order.replace(order.find(state), state.size(), R"(OrderState=")" + State + R"(")");
  return order;
}

// A display application that follows two workstations shows, on every road, the order of
// the one that changed last, not the one sold last: workstation 1 sells at 12:00, then
// workstation 2 at 11:00. The push, the status, a display that connects afterwards, the
// REST order (JSON and ELOG) and a session made after both sales all show workstation 2.
TEST_F(ScreenFeedServer, AFollowerOfTwoWorkstationsShowsTheOneThatChangedLastOnEveryRoad) {
  TWsClient display;
  Connect(display, "/twolanes");
  SendDocument(OrderSoldAt(601, "1", "120000", "2"));
  auto pushed = display.Next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(*pushed)["OrderNumber"], "601");
  SendDocument(OrderSoldAt(602, "2", "110000", "5"));
  pushed = display.Next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(*pushed)["OrderNumber"], "602") << "the push";

  const TCurlReply status = Curl("GET", Url("/rest/getfullstate/TWOLANES"));
  ASSERT_EQ(status.Status, 200u) << status.Output;
  EXPECT_EQ(json::parse(status.Body)["orderState"], "5") << "the status";

  TWsClient later;
  Connect(later, "/twolanes");
  const auto first = later.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["OrderNumber"], "602") << "a display that connects afterwards";

  // The display's session, and one that a REST client makes now (its id as it writes it).
  ASSERT_EQ(Curl("GET", Url("/rest/connect?appid=TwoLanes")).Status, 200u);
  for (const std::string app : {"TWOLANES", "TwoLanes"}) {
    const TCurlReply order = Curl("GET", Url("/rest/getlastorder/" + app + "?format=json"));
    ASSERT_EQ(order.Status, 200u) << app << order.Output;
    EXPECT_EQ(json::parse(order.Body)["OrderNumber"], "602") << app << ": the REST order";
    const TCurlReply elog = Curl("GET", Url("/rest/getlastorder/" + app));
    ASSERT_EQ(elog.Status, 200u) << app << elog.Output;
    EXPECT_NE(elog.Body.find(R"(OrderState="5")"), std::string::npos) << app << ": the ELOG order\n" << elog.Body;
  }
}

// Every session an order change is pushed to writes its two debug lines in its own log,
// once per change, as its order text does; a session that does not follow the workstation
// writes none.
TEST_F(ScreenFeedServer, EachSessionPushedAnOrderWritesItsTwoDebugLines) {
  TWsClient first, lane2, all;
  Connect(first, "/genericapp");
  Connect(lane2, "/lane2");
  Connect(all, "/alllanes");
  SendOrder(301, "1");
  SendOrder(302, "2");
  for (TWsClient* display : {&first, &all}) ASSERT_TRUE(display->Next()) << "order 301";
  for (TWsClient* display : {&lane2, &all}) ASSERT_TRUE(display->Next()) << "order 302";
  struct Case {
    std::string Prefix;
    size_t Pushes;
  };
  for (const Case& c : std::vector<Case>{{"ClientSession_GENERICAPP_", 1}, {"ClientSession_LANE2_", 1},
                                         {"ClientSession_ALLLANES_", 2}}) {
    EXPECT_TRUE(FServer.WaitLogCount("[DEBUG] : order from Order entry obtained", c.Pushes, c.Prefix)) << c.Prefix;
    const std::string log = FServer.Log(c.Prefix);
    EXPECT_EQ(CountOf(log, "[DEBUG] : Order entry obtained"), c.Pushes) << c.Prefix << "\n" << log;
    EXPECT_EQ(CountOf(log, "[DEBUG] : order from Order entry obtained"), c.Pushes) << c.Prefix << "\n" << log;
    EXPECT_LT(log.find("Order entry obtained"), log.find("order from Order entry obtained")) << c.Prefix;
  }
}

// A real browser shows what the server pushes: Chromium opens the test display page, which
// connects to /genericapp; the order's number and item names appear in its page, texts
// with markup characters and non-ASCII letters as written.
TEST_F(ScreenFeedServer, ABrowserDisplayShowsTheOrder) {
  if (THeadlessBrowser::Program().empty())
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): the browser test cannot run";
  const size_t connected = CountOf(FServer.Log("CODPlugin_"), "authorized");
  THeadlessBrowser browser(std::string("file://") + KORVA_DISPLAY_PAGE + "?port=" + std::to_string(FDisplayPort));
  ASSERT_TRUE(browser.WaitUntil("document.body.dataset.state === 'connected'")) << browser.Output();
  ASSERT_TRUE(FServer.WaitLogCount("authorized", connected + 1, "CODPlugin_"));

  std::string document = SampleNp6Order(4711, "1");  // Windows-1252, as the POS sends it
  const std::string first = "Name=\"Menu item 1\"";
  document.replace(document.find(first), first.size(), "Name=\"Cr\xE8me &lt;b&gt; &amp; &quot;1&quot;\"");
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  pos.SendFrame(document);
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);

  ASSERT_TRUE(browser.WaitUntil("document.getElementById('order-number').textContent === '4711'"))
      << browser.Evaluate("document.body.innerHTML");
  const json names = browser.Evaluate("[...document.querySelectorAll('#items > li > .name')].map(e => e.textContent)");
  const json subNames = browser.Evaluate("[...document.querySelectorAll('#items li li .name')].map(e => e.textContent)");
  ASSERT_EQ(names.size(), 8u) << names;
  EXPECT_EQ(names[0], "Cr\u00E8me <b> & \"1\"");
  EXPECT_EQ(names[7], "Menu item 8");
  EXPECT_EQ(subNames, json(std::vector<std::string>(8, "No onion")));

  const std::string png = browser.Screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::create_directories(KORVA_TEST_OUTPUT_FOLDER);
  const std::string shot = std::string(KORVA_TEST_OUTPUT_FOLDER) + "/BrowserDisplay.png";
  std::ofstream(shot, std::ios::binary) << png;
  std::cout << "screenshot: " << shot << "\n";
}

TEST_F(ScreenFeedServer, WritesTheTemplateFileAtStart) {
  const std::string fileName = FServer.Folder() + "Config/CODPluginConfig_template.xml";
  ASSERT_TRUE(std::filesystem::exists(fileName));
  TXMLINIGroup file;
  file.LoadFile(fileName);
  TXmlINIFile* applications = file.GetConfigByName("Applications");
  ASSERT_TRUE(applications);
  EXPECT_EQ(applications->ReadString("GenericApp", "WorkstationId", ""), "40");
  EXPECT_EQ(applications->ReadString("GenericApp", "SilenceInterval", ""), "30");
  EXPECT_EQ(applications->ReadAttribute("GenericApp", "WorkstationId", "Desc", ""),
            "The Id of workstattion associated with this application.");
  TXmlINIFile* workstations = file.GetConfigByName("Workstations");
  ASSERT_TRUE(workstations);
  EXPECT_EQ(workstations->ReadString("Identifiers", "1", ""), "Workstation1");
  EXPECT_EQ(workstations->ReadString("Workstation1", "HostName", ""), "127.0.0.1");
  EXPECT_EQ(workstations->ReadString("Workstation1", "MessagePort", ""), "25500");
  // The layouts the documents say it shows: the TLS keys and the drive lane, each with its
  // default and a note.
  TXmlINIFile* settings = file.GetConfigByName("Settings");
  ASSERT_TRUE(settings);
  const struct {
    const char *Section, *Key, *Value;
  } keys[] = {{"SSL", "Active", "0"},           {"SSL", "Method", "sslvTLSv1"},
              {"SSL", "SSLFolder", "ssl"},      {"SSL", "CertFile", "servercert.crt"},
              {"SSL", "KeyFile", "serverkey.key"}, {"SSL", "CAFile", "cafile.crt"},
              {"SSL", "PlainKeyPasword", ""},   {"DriveLaneLoads", "SensorName", ""},
              {"DriveLaneLoads", "Formula", "sum(*)"}, {"DriveLaneLoads", "NotifyURL", ""}};
  TXmlINIFile* sensors = file.GetConfigByName("Sensors");
  ASSERT_TRUE(sensors);
  for (const auto& key : keys) {
    TXmlINIFile* config = std::string(key.Section) == "SSL" ? settings : sensors;
    EXPECT_TRUE(config->ValueExists(key.Section, key.Key)) << key.Key;
    EXPECT_EQ(config->ReadString(key.Section, key.Key, "?"), key.Value) << key.Key;
    EXPECT_NE(config->ReadAttribute(key.Section, key.Key, "Desc", ""), "") << key.Key;
  }
  std::vector<std::string> rules;
  ASSERT_TRUE(sensors->ReadStrings("DriveLaneLoads", "Rules", &rules));
  EXPECT_EQ(rules, (std::vector<std::string>{"Full=Value>=3", "Heavy=Value>=2", "Low=Value>=0"}));
  EXPECT_NE(sensors->ReadAttribute("DriveLaneLoads", "SensorName", "Desc", "").find("not the sensor's SensorName"),
            std::string::npos);
}

}  // namespace
}  // namespace korva::test

namespace korva::test {
namespace {

TEST_F(ScreenFeedServer, ADisplayThatNeverReadsDelaysNoneOfFiftyOthers) {
  constexpr int kDisplays = 50;
  std::vector<std::unique_ptr<TWsClient>> displays;
  std::atomic<int> received[kDisplays] = {};
  for (int i = 0; i < kDisplays; ++i) {
    displays.push_back(std::make_unique<TWsClient>());
    displays.back()->Connect(FDisplayPort, "/genericapp", "127.0.0.1", [&received, i](const std::string&) { ++received[i]; });
  }
  TSilentWsClient stuck(FDisplayPort, "/genericapp");
  ASSERT_TRUE(FServer.WaitLogCount("authorized", kDisplays + 1, "CODPlugin_"));

  // Orders until the server gives up on the stuck display (its queue overflows or a send
  // times out), each waited for by all fifty others before the next one goes.
  int sent = 0;
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  const auto closedStuck = [&] { return FServer.Log("CODPlugin_").find("closed: ") != std::string::npos; };
  while (sent < 2000 && !closedStuck()) {
    pos.SendFrame(SampleNp6Order(10000 + sent, "1"));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    ++sent;
    const auto deadline = std::chrono::steady_clock::now() + kExpectedWithin;
    for (int i = 0; i < kDisplays; ++i) {
      while (received[i] < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(received[i], sent) << "display " << i << " fell behind at order " << sent;
    }
  }
  EXPECT_TRUE(closedStuck()) << "the stuck display was never closed after " << sent << " orders";
}

// Whether Display is shown the order Number within 10 s: the texts it receives until then
// (an older order first, when the newer one was acknowledged but not yet stored).
bool Shows(TWsClient& Display, int Number) {
  while (const std::optional<std::string> text = Display.Next())
    if (json::parse(*text)["OrderNumber"] == std::to_string(Number)) return true;
  return false;
}

// A peer may disconnect an application again and again (the route asks for no
// authentication), closing its displays each time. A display that connects again is shown
// the current order at once, so orders sent while it was away are never missed.
TEST_F(ScreenFeedServer, ADisplayUnderADisconnectLoopStillShowsEveryCurrentOrder) {
  const std::string disconnect = "http://127.0.0.1:" + std::to_string(FDisplayPort) + "/rest/disconnect?appid=GENERICAPP";
  SendOrder(7000, "1");
  for (int i = 1; i <= 10; ++i) {
    TWsClient display;
    Connect(display, "/genericapp");
    ASSERT_TRUE(Shows(display, 7000 + i - 1)) << "round " << i << ": the order sent while it was away";
    const TCurlReply reply = Curl("GET", disconnect);
    ASSERT_EQ(reply.Status, 200u) << reply.Output;
    ASSERT_TRUE(display.WaitClosed());
    SendOrder(7000 + i, "1");  // while the display is away
  }
  TWsClient display;
  Connect(display, "/genericapp");
  ASSERT_TRUE(Shows(display, 7010));
  EXPECT_FALSE(display.Next(300ms)) << "the order is shown once";
}

// Displays of one application id that never read are closed each on its own bound; a
// display of the same id that reads is never closed because of them and gets every order.
TEST_F(ScreenFeedServer, AReadingDisplayStaysBesideSilentOnesOfItsApplication) {
  constexpr int kSilent = 300, kOrders = 400;
  std::vector<std::unique_ptr<TSilentWsClient>> silent;
  for (int i = 0; i < kSilent; ++i)  // 50 from each address, within the cap per address
    silent.push_back(std::make_unique<TSilentWsClient>(FDisplayPort, "/genericapp", "127.0.0.1",
                                                       "127.0.1." + std::to_string(2 + i / 50)));
  std::atomic<int> last{0};
  TWsClient reader;
  reader.Connect(FDisplayPort, "/genericapp", "127.0.0.1", [&last](const std::string& Text) {
    last = std::stoi(json::parse(Text)["OrderNumber"].get<std::string>());
  });
  ASSERT_TRUE(FServer.WaitLogCount("authorized", kSilent + 1, "CODPlugin_"));

  // Orders of about 27 KB of JSON, about 200 a second.
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= kOrders; ++n) {
    pos.SendFrame(LargeNp6Order(n, "1", 70));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    std::this_thread::sleep_until(start + n * 5ms);
  }
  ASSERT_TRUE(WaitFor([&] { return last == kOrders; }, 30s)) << "the reader got up to order " << last;
  // Each silent one is closed on its own bound (its queue, or a send that never ends).
  EXPECT_TRUE(WaitFor([&] { return CountOf(FServer.Log("CODPlugin_"), " closed: ") >= kSilent; }, 30s))
      << CountOf(FServer.Log("CODPlugin_"), " closed: ") << " silent displays closed";
  EXPECT_FALSE(reader.WaitClosed(0ms));
}

// An order near the lines bound is rendered once for every display that shows it: the
// displays that follow its workstation get it, the next order of another workstation
// still reaches its display, and no display is closed for the large send.
TEST_F(ScreenFeedServer, ALargeOrderClosesNoDisplayAndTheNextOrderStillArrives) {
  TWsClient all, lane1, lane2;
  Connect(all, "/alllanes");
  Connect(lane1, "/genericapp");
  Connect(lane2, "/lane2");
  SendDocument(LargeNp6Order(6000, "2", 9000));
  SendOrder(6001, "1");
  ASSERT_TRUE(Shows(lane1, 6001));
  ASSERT_TRUE(Shows(all, 6001)) << "after the large order";
  const std::optional<std::string> large = lane2.Next();
  ASSERT_TRUE(large);
  EXPECT_EQ(json::parse(*large)["items"].size(), 9008u);
  EXPECT_EQ(CountOf(FServer.Log("CODPlugin_"), " closed: "), 0u) << FServer.Log("CODPlugin_");
  EXPECT_FALSE(all.WaitClosed(0ms));
}

// One websocket frame as a client sends it (masked, with a zero key so the payload stands
// as written), from its first byte (FIN, reserved bits, opcode) and payload.
std::string ClientFrame(uint8_t First, const std::string& Payload) {
  std::string frame(1, static_cast<char>(First));
  const uint64_t size = Payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  return frame + std::string(4, '\0') + Payload;
}

TEST_F(ScreenFeedServer, MalformedFramesCloseTheirConnectionAndAreLogged) {
  const std::string fragment(32 << 10, 'x');
  std::string fragments = ClientFrame(0x01, fragment);  // text, more to come
  for (int i = 0; i < 4; ++i) fragments += ClientFrame(0x00, fragment);
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Logged;
  } cases[] = {
      {"20 MiB message", ClientFrame(0x81, std::string(20 << 20, 'x')), "message larger than 65536 bytes"},
      {"160 KiB in fragments", fragments, "message larger than 65536 bytes"},
      {"unmasked frame", std::string("\x81\x05hello", 7), "closed: "},
      {"reserved bits without extension", ClientFrame(0xC1, "hello"), "closed: "},
      {"unknown opcode", ClientFrame(0x83, "hello"), "closed: "},
      {"control frame longer than 125 bytes", ClientFrame(0x89, std::string(126, 'p')), "closed: "},
      {"fragmented control frame", ClientFrame(0x09, "ping"), "closed: "},
      {"continuation without a start", ClientFrame(0x80, "hello"), "closed: "},
      {"text that is no UTF-8", ClientFrame(0x81, "\xC3\x28"), "closed: "},
      {"close code 999", ClientFrame(0x88, std::string("\x03\xE7", 2)), "closed: "},
      {"no frame at all", std::string(16, '\xFF'), "closed: "},
  };
  TWsClient good;
  Connect(good, "/genericapp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t logged = CountOf(FServer.Log("CODPlugin_"), c.Logged);
    TWsClient hostile;
    Connect(hostile, "/genericapp");
    hostile.SendRaw(c.Bytes);
    EXPECT_TRUE(hostile.WaitClosed());
    EXPECT_TRUE(FServer.WaitLogCount(c.Logged, logged + 1, "CODPlugin_")) << FServer.Log("CODPlugin_");
  }
  SendOrder(31337, "1");
  const auto text = good.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["OrderNumber"], "31337");
  EXPECT_TRUE(FServer.Running());
}

TEST_F(ScreenFeedServer, IdleConnectionsBeyondTheCapTakeEachOthersPlacesAndServingGoesOn) {
  constexpr int kIdle = 2000;
  constexpr int kCap = 4096;  // the display server's connection cap
  // The crowd comes from many addresses, each below the cap of one address.
  const auto source = [](size_t Index) { return "127.0.1." + std::to_string(1 + Index / 60); };
  std::vector<std::unique_ptr<TIdleConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TIdleConnection>(FDisplayPort, source(idle.size())));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
  }
  TWsClient display;
  Connect(display, "/genericapp");
  SendOrder(2000, "1");
  ASSERT_TRUE(display.Next()) << "2,000 idle connections hold up no display";

  if (FDescriptors < 2 * kCap + 512) {
    std::cout << "only " << FDescriptors << " descriptors: the connection cap is not reached here\n";
    return;
  }
  while (static_cast<int>(idle.size()) < kCap + 100)
    idle.push_back(std::make_unique<TIdleConnection>(FDisplayPort, source(idle.size())));
  // Beyond the cap the crowd's newcomers take the places of its longest idle connections.
  EXPECT_TRUE(FServer.WaitLog("closed to make room for a connection from 127.0.1.", "CODPlugin_"));
  idle.clear();
  SendOrder(2001, "1");
  const auto text = display.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["OrderNumber"], "2001");
  TWsClient late;  // the freed places take new displays again
  Connect(late, "/genericapp");
}

TEST_F(ScreenFeedServer, PathsThatClimbNameASessionNeverAFile) {
  const auto files = [this] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FServer.Folder()))
      if (entry.is_regular_file()) names.insert(entry.path().string());
    return names;
  };
  const std::set<std::string> before = files();
  std::vector<std::unique_ptr<TWsClient>> climbing;
  for (const std::string path : {"/..%2F..%2Fevil%00/x", "/../../evil", "/%2e%2e/%2e%2e/evil", "/a/b/../../../evil"}) {
    climbing.push_back(std::make_unique<TWsClient>());
    Connect(*climbing.back(), path);
  }
  SendOrder(4242, "1");
  for (auto& display : climbing) {
    const auto text = display->Next();
    ASSERT_TRUE(text) << "a climbing id is a session following every workstation";
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "4242");
  }
  // New files: logs, and the copy of the order document; none elsewhere. A session's log
  // (its order texts write debug lines) lies directly in Logs/ and is named by the id
  // reduced to safe characters; no other file is named by the path.
  const std::string logs = FServer.Folder() + "Logs/";
  for (const std::string& name : files()) {
    if (before.contains(name)) continue;
    EXPECT_TRUE(name.starts_with(logs) || name.starts_with(FServer.Folder() + "Data/NP6/")) << name;
    if (name.starts_with(logs + "ClientSession_")) {
      const std::string file = name.substr(logs.size());
      EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-"),
                std::string::npos)
          << name;
      EXPECT_EQ(file.find(".."), std::string::npos) << name;
      continue;
    }
    EXPECT_EQ(name.find("evil"), std::string::npos) << name;
    EXPECT_EQ(name.find("EVIL"), std::string::npos) << name;
  }
  const std::string parent = std::filesystem::path(FServer.Folder()).parent_path().parent_path().string();
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    EXPECT_EQ(entry.path().filename().string().find("EVIL"), std::string::npos) << entry.path();
}

// Sensor registrations come through the thread that also carries orders to the displays,
// and each is written into the configuration template: that thread never waits for the
// template. While the template's writer is held up (its file is a FIFO nobody writes, so
// opening it waits), a flood of registrations is answered and every order sent meanwhile
// reaches the display; once the file is back, the template gets every registration. (How
// long an order takes during such a flood: bench/DisplayStallDriver registrations.)
TEST_F(ScreenFeedServer, ASensorFloodHoldsUpNoOrderAndTheTemplateGetsEveryRegistration) {
  constexpr int kThreads = 3, kPerThread = 1000;
  TWsClient display;
  Connect(display, "/genericapp");
  const std::string fileName = FServer.Folder() + "Config/CODPluginConfig_template.xml";
  const std::string fifo = FServer.Folder() + "template.fifo";
  const bool existed = std::filesystem::exists(fileName);
  const std::string original = existed ? ReadFile(fileName) : "";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(link(fifo.c_str(), (fileName + ".fifo").c_str()), 0);
  std::filesystem::rename(fileName + ".fifo", fileName);
  ASSERT_EQ(SoapRegisterSensor(FServer.SoapPort(), "FIRST", "First", {{1, "Loop1"}}), "FIRST");
  const auto writerHeld = [&] { return ThreadWaitsInSyscall(FServer.Pid(), "sensor-tpl", SYS_openat); };
  ASSERT_TRUE(WaitFor(writerHeld, 20s)) << "the template's writer, never the notification thread, waits for the FIFO";

  std::atomic<int> registered{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "FLOOD" + std::to_string(t) + "_" + std::to_string(i);
        if (SoapRegisterSensor(FServer.SoapPort(), key, "Flood", {{1, "Loop1"}, {2, "Loop2"}}) != key) failed = true;
        ++registered;
      }
    });
  int orders = 0;
  std::string missing;  // the first order that did not arrive
  while (registered < kThreads * kPerThread && orders < 200 && missing.empty()) {
    SendOrder(7000 + orders, "1");
    const auto text = display.Next(20s);
    if (!text)
      missing = "order " + std::to_string(orders) + " with " + std::to_string(registered) + " sensors registered";
    else
      EXPECT_EQ(json::parse(*text)["OrderNumber"], std::to_string(7000 + orders));
    ++orders;
  }
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(missing, "") << "never reached the display";
  EXPECT_FALSE(failed);
  EXPECT_GE(orders, 2) << "orders were sent while the flood ran";
  EXPECT_TRUE(writerHeld()) << "the template's writer was held up all along";

  // The file back, and the writer let go.
  if (existed) {
    WriteFile(fileName + ".back", original);
    std::filesystem::rename(fileName + ".back", fileName);
  } else {
    std::filesystem::remove(fileName);
  }
  const int release = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0);
  close(release);
  const size_t expected = kThreads * kPerThread + 1;
  size_t recorded = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    TXMLINIGroup file;
    file.LoadFile(fileName);
    std::vector<std::string> sections;
    if (TXmlINIFile* sensors = file.GetConfigByName("Sensors")) sensors->ReadSections(sections);
    recorded = sections.size();
    if (recorded == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorded, expected);
  TXMLINIGroup file;
  file.LoadFile(fileName);
  EXPECT_EQ(file.GetConfigByName("Sensors")->ReadString("FLOOD2_999", "ChannelCount", ""), "2");
  std::vector<std::string> followed;
  file.GetConfigByName("Applications")->ReadStrings("GenericApp", "Sensors", &followed);
  EXPECT_EQ(followed.size(), expected);
}


// The plug-in's own settings file, Config/CODPlugin.xml, damaged in place. Two display
// applications, one per lane: GenericApp follows workstation 1, Lane2 workstation 2. A
// plain key password in an override of the plug-in's parameters makes every load that
// reads the file move it into the file, encrypted, and save it: a load that could not
// read the file must not write it.
class ScreenFeedSettingsFile : public ::testing::Test {
 protected:
  void StartServer(const std::string& Damage = {}) {
    FDisplayPort = FreePort();
    FServer.InstallPlugin(KORVA_SCREENFEED_MODULE);
    FServer.SetSettingsGroup(
        "PluginsAdapter", "Plugins", "CODPlugin",
        {{"ListeningPort", std::to_string(FDisplayPort)},
         {"Settings", R"({"Section":{"Name":"SSL","Parameter":{"Name":"PlainKeyPasword","Value":"secret"}}})"}});
    WriteGoodFile();
    if (!Damage.empty()) DamageFile(Damage);
    FServer.Start();
    ASSERT_TRUE(FServer.WaitLog("Plugin started successfully", "CODPlugin_"))
        << FServer.Log("CODPlugin_") << FServer.Log() << FServer.Stderr();
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
  }

  std::string FileName() const { return FServer.Folder() + "Config/CODPlugin.xml"; }

  void WriteGoodFile() {
    std::filesystem::remove_all(FileName());
    std::filesystem::create_directories(FServer.Folder() + "Config");
    TXMLINIGroup own;
    own.LoadFile(FileName());
    TXmlINIFile* applications = own.AddNewConfiguration("Applications");
    applications->WriteString("GenericApp", "WorkstationId", "1");
    applications->WriteString("Lane2", "WorkstationId", "2");
    own.SaveAs(FileName());
  }

  // Damages the file the way Kind says.
  void DamageFile(const std::string& Kind) {
    std::string content;
    if (Kind == "cut short") {
      std::ifstream in(FileName(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
      content.resize(content.size() / 2);
    } else if (Kind == "not XML") {
      content = "Applications: GenericApp follows 1\n";
    }
    std::filesystem::remove_all(FileName());
    if (Kind == "removed") return;
    if (Kind == "a directory") {
      std::filesystem::create_directory(FileName());
      return;
    }
    std::ofstream(FileName(), std::ios::binary) << content;
  }

  void Connect(TWsClient& Display, const std::string& Path) {
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "authorized");
    Display.Connect(FDisplayPort, Path);
    ASSERT_TRUE(FServer.WaitLogCount("authorized", before + 1, "CODPlugin_"));
  }

  void SendOrder(int Number, const std::string& Workstation) {
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(SampleNp6Order(Number, Workstation));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  }

  // The order numbers Display is shown until it shows Number (all it is shown within 10 s
  // when it never does), and within the 300 ms after.
  static std::vector<std::string> ShownUntil(TWsClient& Display, int Number) {
    std::vector<std::string> shown;
    bool seen = false;
    while (const std::optional<std::string> text = Display.Next(seen ? 300ms : kExpectedWithin / 2)) {
      shown.push_back(json::parse(*text)["OrderNumber"].get<std::string>());
      seen = seen || shown.back() == std::to_string(Number);
    }
    return shown;
  }

  // Displays of both lanes connect; an order of each lane is sent; each display shows
  // its lane's order and nothing of the other lane.
  void ExpectLanesApart(int Round) {
    TWsClient lane1, lane2;
    Connect(lane1, "/genericapp");
    Connect(lane2, "/lane2");
    SendOrder(1000 + Round, "1");
    SendOrder(2000 + Round, "2");
    for (const auto& [display, number] : {std::pair{&lane1, 1000 + Round}, std::pair{&lane2, 2000 + Round}}) {
      const std::vector<std::string> shown = ShownUntil(*display, number);
      EXPECT_NE(std::find(shown.begin(), shown.end(), std::to_string(number)), shown.end()) << number;
      for (const std::string& other : shown)
        EXPECT_EQ(other.front(), std::to_string(number).front()) << "order " << other << " of the other lane";
    }
  }

  TServerProcess FServer;
  uint16_t FDisplayPort = 0;
};

// At a reload (SIGHUP), a settings file that cannot be read leaves the settings read before
// in use: the displays keep to their lanes, the file is left as it is, and the error log
// and standard error say so.
TEST_F(ScreenFeedSettingsFile, ADamagedFileAtAReloadKeepsTheLanesApart) {
  StartServer();
  ExpectLanesApart(0);
  const std::string told = "Cannot read the settings file " + FileName();
  int round = 0;
  for (const std::string damage : {"cut short", "not XML", "empty", "a directory"}) {
    SCOPED_TRACE(damage);
    ++round;
    DamageFile(damage);
    const std::string damaged = std::filesystem::is_regular_file(FileName()) ? ReadFile(FileName()) : "";
    FServer.Signal(SIGHUP);
    ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", round + 1, "CODPlugin_")) << FServer.Stderr();
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
    EXPECT_EQ(CountOf(FServer.Stderr(), told), static_cast<size_t>(round)) << FServer.Stderr();
    const std::string errors = FServer.Log("CODPlugin_");
    EXPECT_EQ(CountOf(errors, "[ERROR] : " + told), static_cast<size_t>(round)) << errors;
    EXPECT_NE(FServer.Stderr().find("the settings read before stay in use"), std::string::npos);
    ExpectLanesApart(round);
    if (damage == "a directory") {
      EXPECT_TRUE(std::filesystem::is_directory(FileName()));
    } else {
      EXPECT_EQ(ReadFile(FileName()), damaged) << "a file that was not read is never written";
    }
    EXPECT_FALSE(std::filesystem::exists(FileName() + ".bad"));
  }
  // Mended and reloaded: read again.
  WriteGoodFile();
  FServer.Signal(SIGHUP);
  ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", round + 2, "CODPlugin_"));
  ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
  ExpectLanesApart(round + 1);
  EXPECT_EQ(CountOf(FServer.Stderr(), told), static_cast<size_t>(round));
  EXPECT_NE(ReadFile(FileName()).find("KeyPassword"), std::string::npos) << "a file that was read is saved";
}

// At a reload, a settings file that is missing, removed or renamed aside before an edit,
// leaves the settings read before in use as a damaged one does: the displays keep to their
// lanes, and the error log and standard error say so. Put back and reloaded, it is read.
TEST_F(ScreenFeedSettingsFile, AMissingFileAtAReloadKeepsTheLanesApart) {
  StartServer();
  ExpectLanesApart(0);
  const std::string told = "Cannot read the settings file " + FileName() + " (the file is missing)";
  int round = 0;
  for (const std::string away : {"removed", "renamed aside"}) {
    SCOPED_TRACE(away);
    const std::string aside = FileName() + ".edit";
    if (away == "removed")
      std::filesystem::remove(FileName());
    else
      std::filesystem::rename(FileName(), aside);
    FServer.Signal(SIGHUP);
    ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", 2 * round + 2, "CODPlugin_")) << FServer.Stderr();
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
    EXPECT_EQ(CountOf(FServer.Stderr(), told), static_cast<size_t>(round + 1)) << FServer.Stderr();
    EXPECT_TRUE(FServer.WaitLogCount("[ERROR] : " + told, round + 1, "CODPlugin_"));
    EXPECT_NE(FServer.Stderr().find(told + ": the settings read before stay in use"), std::string::npos);
    ExpectLanesApart(2 * round + 1);
    EXPECT_FALSE(std::filesystem::exists(FileName())) << "a missing file is not made at a reload";

    if (away == "removed")
      WriteGoodFile();
    else
      std::filesystem::rename(aside, FileName());
    FServer.Signal(SIGHUP);
    ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", 2 * round + 3, "CODPlugin_"));
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
    ExpectLanesApart(2 * round + 2);
    EXPECT_EQ(CountOf(FServer.Stderr(), told), static_cast<size_t>(round + 1)) << "a file put back is read";
    ++round;
  }
}

// A settings file missing at the start runs on the documented defaults, and so it does at
// each reload while it stays missing: nothing is told, and a display of any application
// follows every workstation.
TEST_F(ScreenFeedSettingsFile, AFileMissingFromTheStartGivesTheDefaults) {
  StartServer("removed");
  for (int reload = 0; reload < 2; ++reload) {
    if (reload > 0) {
      FServer.Signal(SIGHUP);
      ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", 2, "CODPlugin_"));
      ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
    }
    TWsClient lane1;
    Connect(lane1, "/genericapp");
    SendOrder(3000 + reload, "2");
    const std::vector<std::string> shown = ShownUntil(lane1, 3000 + reload);
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::to_string(3000 + reload)), shown.end());
  }
  EXPECT_EQ(FServer.Stderr().find("Cannot read the settings file"), std::string::npos) << FServer.Stderr();
  EXPECT_EQ(FServer.Log("CODPlugin_").find("[ERROR] : Cannot read the settings file"), std::string::npos);
}

// At the start, a settings file that exists but cannot be read shows no display an order
// (rather than every lane on every display) and says so; mended and reloaded, the lanes
// are shown again.
TEST_F(ScreenFeedSettingsFile, ADamagedFileAtTheStartShowsNoOrders) {
  StartServer("not XML");
  const std::string damaged = ReadFile(FileName());
  EXPECT_TRUE(WaitFor([&] {
    return FServer.Stderr().find("Cannot read the settings file " + FileName()) != std::string::npos;
  })) << FServer.Stderr();
  EXPECT_NE(FServer.Stderr().find("no display is shown an order"), std::string::npos) << FServer.Stderr();
  EXPECT_NE(FServer.Log("CODPlugin_").find("[ERROR] : Cannot read the settings file"), std::string::npos);
  {
    TWsClient lane1, lane2;
    Connect(lane1, "/genericapp");
    Connect(lane2, "/lane2");
    SendOrder(1000, "1");
    SendOrder(2000, "2");
    EXPECT_FALSE(lane1.Next(500ms));
    EXPECT_FALSE(lane2.Next(10ms));
  }
  EXPECT_EQ(ReadFile(FileName()), damaged);
  WriteGoodFile();
  FServer.Signal(SIGHUP);
  ASSERT_TRUE(FServer.WaitLogCount("Plugin started successfully", 2, "CODPlugin_"));
  ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
  ExpectLanesApart(1);
}

}  // namespace
}  // namespace korva::test
