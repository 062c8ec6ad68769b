// The display road end to end: the real server program with Plugins/ScreenFeed.so, a POS
// sending NP6 frames over TCP and displays connected over websocket.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/XMLINIGroup.h"
#include "support/HeadlessBrowser.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The display applications of the plug-in's own settings: id and followed workstations.
const std::vector<std::pair<std::string, std::string>> kApplications = {
    {"GenericApp", "1"}, {"Lane2", "2"}, {"AllLanes", "*"}};

class ScreenFeedServer : public ::testing::Test {
 protected:
  void SetUp() override {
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
    ASSERT_TRUE(FServer.WaitLog("Plugin started successfully", "CODPlugin_")) << FServer.Log("CODPlugin_");
    ASSERT_TRUE(FServer.WaitAccepting(FDisplayPort));
  }

  // Sends one NP6 order and waits for its acknowledgement.
  void SendOrder(int Number, const std::string& Workstation) {
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(SampleNp6Order(Number, Workstation));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  }

  void Connect(TWsClient& Display, const std::string& Path) {
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "authorized");
    Display.Connect(FDisplayPort, Path);
    ASSERT_TRUE(FServer.WaitLogCount("authorized", before + 1, "CODPlugin_"));
  }

  TServerProcess FServer;
  uint16_t FDisplayPort = 0;
};

TEST_F(ScreenFeedServer, FollowedOrderArrivesAsOneTextFrameOfOrderJson) {
  TWsClient display;
  Connect(display, "/genericapp");
  SendOrder(4711, "1");

  const std::optional<std::string> text = display.Next(10s);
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

TEST_F(ScreenFeedServer, DisplaysGetTheOrdersOfTheWorkstationsTheyFollow) {
  TWsClient first, second, lane2, all;
  Connect(first, "/GenericApp");
  Connect(second, "/genericapp?screen=2");  // the query is not part of the id
  Connect(lane2, "/lane2");
  Connect(all, "/alllanes");

  SendOrder(101, "1");
  for (TWsClient* display : {&first, &second, &all}) {
    const auto text = display->Next(10s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "101");
  }
  SendOrder(202, "2");
  for (TWsClient* display : {&lane2, &all}) {
    const auto text = display->Next(10s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "202");
  }
  EXPECT_FALSE(first.Next(300ms)) << "workstation 2 is not followed by GenericApp";
  EXPECT_FALSE(second.Next(10ms));
  EXPECT_FALSE(lane2.Next(10ms)) << "workstation 1 is not followed by Lane2";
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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < kDisplays; ++i) {
      while (received[i] < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(received[i], sent) << "display " << i << " fell behind at order " << sent;
    }
  }
  EXPECT_TRUE(closedStuck()) << "the stuck display was never closed after " << sent << " orders";
}

TEST_F(ScreenFeedServer, HostileDisplaysAreClosedAndTheOthersKeepGettingOrders) {
  TWsClient good;
  Connect(good, "/genericapp");

  TWsClient huge;  // a 20 MiB message
  Connect(huge, "/genericapp");
  std::string header = {static_cast<char>(0x81), static_cast<char>(0xFF)};  // text, masked, 64-bit length
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(((20ull << 20) >> shift) & 0xFF);
  header += std::string(4, '\x5A');
  huge.SendRaw(header + std::string(1 << 20, 'x'));
  EXPECT_TRUE(huge.WaitClosed(10s));

  TWsClient unmasked;  // clients must mask their frames
  Connect(unmasked, "/genericapp");
  unmasked.SendRaw(std::string("\x81\x05hello", 7));
  EXPECT_TRUE(unmasked.WaitClosed(10s));

  TWsClient garbage;  // no frame at all
  Connect(garbage, "/genericapp");
  garbage.SendRaw(std::string(16, '\xFF'));
  EXPECT_TRUE(garbage.WaitClosed(10s));

  TWsClient climbing;  // an id with "..", "/" and other bytes: a session, never a file name
  Connect(climbing, "/..%2F..%2Fevil%00/x");

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;  // 2,000 connections that never send
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(io);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), FDisplayPort});
  }

  TWsClient late;
  Connect(late, "/genericapp");
  SendOrder(31337, "1");
  for (TWsClient* display : {&good, &late}) {
    const auto text = display->Next(10s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["OrderNumber"], "31337");
  }
  EXPECT_TRUE(climbing.Next(10s)) << "the climbing id follows all workstations by default";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FServer.Folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("evil"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find("EVIL"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace korva::test
