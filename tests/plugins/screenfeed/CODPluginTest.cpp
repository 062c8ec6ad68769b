// The display plug-in module in this process, against a host of the test's own: its
// message registry counts the names it is asked for, its order controller holds one entry
// given by the test, and the plug-in's settings and logs live in a temporary folder.
#include "plugins/screenfeed/CODPlugin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Component.h"
#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/XMLINIGroup.h"
#include "common/PluginMessages.h"
#include "common/http/HttpClient.h"
#include "common/interfaces/DeferredResponse.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/IPluginManager.h"
#include "common/platform/TcpClient.h"
#include "intake/OrderEntry.h"
#include "support/FakeSettings.h"
#include "support/HttpReceiver.h"
#include "support/LogFiles.h"
#include "support/ManualClock.h"
#include "support/NP6ControllerStub.h"
#include "support/PluginHostStub.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/TcpWorkstation.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

// Gives ids from 1000 on, in the order the names are first asked, and counts every ask.
class TCountingRegistry final : public TComponentObject<Answers<IMessageRegistry>, IMessageRegistry> {
 public:
  int GetMessageId(const std::string& Name) override {
    std::lock_guard lock(FLock);
    ++FAsked[Name];
    return FIds.try_emplace(Name, 1000 + static_cast<int>(FIds.size())).first->second;
  }
  int Asked(const std::string& Name) {
    std::lock_guard lock(FLock);
    return FAsked[Name];
  }

 private:
  std::mutex FLock;  // guards FIds, FAsked
  std::map<std::string, int> FIds;
  std::map<std::string, int> FAsked;
};

class THost final : public test::TPluginHostStub {
 public:
  THost() {
    OrderController = IPtr<INP6Controller>(&Orders);
    MessageRegistry = IPtr<IMessageRegistry>(&Registry);
  }
  TCountingRegistry Registry;
  test::TOneEntryController Orders;
};

class CODPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(FRoot.Path());
    FSettings = IPtr<test::TFakeSettings>(new test::TFakeSettings());
    FSettings->SetStrings("PluginsAdapter/Plugins/CODPlugin",
                          {"ListeningPort=" + std::to_string(test::FreePort()),
                           "ConfigFolder=" + FRoot.Path() + "Config"});
    // The template the session controller writes at its creation goes to the test's folder.
    TPluginSettingsController::CurrentSettings()->Initialize(FSettings.get(), "CODPlugin");
    ASSERT_TRUE(FPlugin.Initialize(&FManager, nullptr, "/x/ScreenFeed.so"));
    FPlugin.SessionController()->InitializeSettings(FSettings.get(), "CODPlugin");
  }

  void TearDown() override {
    FPlugin.StopPlugin();
    FlushCurrentLogger(5000);
    // The settings service outlives the test; it must not keep the test's settings.
    TPluginSettingsController::CurrentSettings()->Initialize(nullptr, "CODPlugin");
  }

  std::string Log() {
    FlushCurrentLogger(5000);
    return test::ReadLogFiles(FRoot.Path(), "CODPlugin_");
  }

  test::TempFolder FRoot;
  IPtr<test::TFakeSettings> FSettings;
  THost FHost;
  TComponent FManager{&FHost};
  TManualClock FClock;  // the session controller's: its clean-up runs when a test moves it
  TCODPlugin FPlugin{FClock};
};

TEST_F(CODPluginTest, SensorDataWithoutItsChannelListIsLoggedAndDropped) {
  TSessionController& sessions = *FPlugin.SessionController();
  sessions.AddSensor("S1");
  IPtr<IClientSession> session;
  sessions.GetOrCreateSession("APP", session);  // follows every sensor
  // This host has no sensor manager: a notification that reaches the session fails there.
  FPlugin.SendPluginMessage(pnSensorStatus, R"({"sensorkey":"S1"})");
  FPlugin.SendPluginMessage(pnSensorStatus, R"({"sensorkey":"S1","channels":7})");
  FPlugin.SendPluginMessage(pnSensorStatus, R"({"sensorkey":"S1","channels":[2,7]})");
  // The push goes on on the sensor pusher.
  EXPECT_TRUE(test::WaitFor([&] { return test::CountOf(Log(), "Sensor push to APP failed") > 0; }));
  const std::string log = Log();
  EXPECT_EQ(test::CountOf(log, "[ERROR] : Member channels is missing"), 2u) << log;
  EXPECT_EQ(test::CountOf(log, "Sensor push to APP failed"), 1u) << "only the message with its list goes on: " << log;
}

// A session without a display connection is removed by the first clean-up pass after it
// has been silent (neither made nor polled) for longer than its SilenceInterval (30 s by
// default); a poll starts the silence again.
TEST_F(CODPluginTest, ASilentSessionExpiresAtTheFirstCleanUpAfterItsSilenceInterval) {
  FPlugin.StartPlugin();
  ASSERT_TRUE(test::WaitFor([&] { return FClock.Waiters() == 1; }));  // the clean-up, asleep on the clock
  const std::string base = "http://127.0.0.1:" + std::to_string(FPlugin.SessionController()->Port()) + "/rest/";
  const auto status = [&](const std::string& Path) {
    THttpClientRequest request;
    request.Url = base + Path;
    request.Timeout = test::kExpectedWithin;
    return HttpRequest(request).Status;
  };
  // Moves the clock by Span and returns once the clean-up pass that made due has run.
  const auto cleanUpAfter = [&](std::chrono::milliseconds Span) { ASSERT_TRUE(test::AdvanceOnePass(FClock, Span)); };
  ASSERT_EQ(status("connect?appid=APP"), 200u);
  cleanUpAfter(30000ms);  // silent for the interval, not longer: kept
  EXPECT_EQ(status("getfullstate/APP"), 200u);  // the poll starts the silence again
  cleanUpAfter(30000ms);
  cleanUpAfter(1001ms);
  EXPECT_EQ(status("getfullstate/APP"), 404u);
  EXPECT_EQ(status("connect?appid=APP"), 200u);  // made anew
  cleanUpAfter(31000ms);
  EXPECT_EQ(status("getfullstate/APP"), 404u);
}

// A session that a REST connect made and nobody used since (no status poll, no display)
// expires within minutes, whatever its application's silence interval and also with
// KeepAliveSessions; one that is polled keeps its interval.
TEST_F(CODPluginTest, AnUnusedSessionExpiresWithinMinutesWhateverItsSilenceInterval) {
  TXMLINIGroup own;
  own.LoadFile(FRoot.Path() + "Config/CODPlugin.xml");
  TXmlINIFile* applications = own.AddNewConfiguration("Applications");
  for (const std::string id : {"LONG", "POLLED"}) applications->WriteString(id, "SilenceInterval", "3600");
  own.SaveAs(FRoot.Path() + "Config/CODPlugin.xml");
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "KeepAliveSessions" : "expiring sessions");
    FSettings->SetStrings("PluginsAdapter/Plugins/CODPlugin",
                          {"ListeningPort=" + std::to_string(test::FreePort()),
                           "ConfigFolder=" + FRoot.Path() + "Config",
                           std::string("KeepAliveSessions=") + (keepAlive ? "1" : "0")});
    TPluginSettingsController::CurrentSettings()->Initialize(FSettings.get(), "CODPlugin");
    TSessionController& sessions = *FPlugin.SessionController();
    sessions.InitializeSettings(FSettings.get(), "CODPlugin");
    FPlugin.StartPlugin();
    ASSERT_TRUE(test::WaitFor([&] { return FClock.Waiters() == 1; }));  // the clean-up, asleep on the clock
    const std::string base = "http://127.0.0.1:" + std::to_string(sessions.Port()) + "/rest/";
    const auto status = [&](const std::string& Path) {
      THttpClientRequest request;
      request.Url = base + Path;
      request.Timeout = test::kExpectedWithin;
      return HttpRequest(request).Status;
    };
    const auto held = [&](const std::string& AppId) { return static_cast<bool>(sessions.ReadSession(AppId)); };
    for (const std::string id : {"LONG", "POLLED", "STRANGER"}) ASSERT_EQ(status("connect?appid=" + id), 200u);
    ASSERT_EQ(status("getlaststate/POLLED"), 200u);
    ASSERT_TRUE(test::AdvanceOnePass(FClock, 30001ms));
    EXPECT_FALSE(held("STRANGER")) << "an unknown id has the default interval, 30 s";
    ASSERT_TRUE(test::AdvanceOnePass(FClock, 89999ms));
    EXPECT_TRUE(held("LONG")) << "silent for 2 minutes, not longer";
    ASSERT_TRUE(test::AdvanceOnePass(FClock, 1001ms));
    EXPECT_FALSE(held("LONG"));
    EXPECT_TRUE(held("POLLED"));
    FPlugin.StopPlugin();
  }
}

// Only an application that the settings name has log files of its own: ids that any peer
// can choose share one set of files.
TEST_F(CODPluginTest, OnlyConfiguredApplicationsHaveLogFilesOfTheirOwn) {
  TXMLINIGroup own;
  own.LoadFile(FRoot.Path() + "Config/CODPlugin.xml");
  own.AddNewConfiguration("Applications")->WriteString("KIOSK", "WorkstationId", "1");
  own.SaveAs(FRoot.Path() + "Config/CODPlugin.xml");
  TPluginSettingsController::CurrentSettings()->Initialize(FSettings.get(), "CODPlugin");
  FHost.Orders.Entry = TOrderEntry::Create(test::SampleNp6Order(5, "1"), TListenerType::ltNewpos6);
  TSessionController& sessions = *FPlugin.SessionController();
  for (const std::string id : {"KIOSK", "STRANGER1", "STRANGER2"}) {
    IPtr<IClientSession> session;
    sessions.GetOrCreateSession(id, session);
    EXPECT_NE(session->GetOrderText(), "");  // logs "Order entry obtained"
  }
  FlushCurrentLogger(5000);
  EXPECT_EQ(test::CountOf(test::ReadLogFiles(FRoot.Path(), "ClientSession_KIOSK_"), ": Order entry obtained"), 1u);
  EXPECT_EQ(test::CountOf(test::ReadLogFiles(FRoot.Path(), "ClientSession_"), ": Order entry obtained"), 2u);
  for (const auto& entry : std::filesystem::directory_iterator(FRoot.Path() + "Logs"))
    EXPECT_EQ(entry.path().filename().string().find("STRANGER"), std::string::npos) << entry.path();
}

TEST_F(CODPluginTest, TheScanAnswerIdIsAskedAtEveryMessageThatIsNoneOfTheOthers) {
  const int tcp = FHost.Registry.GetMessageId(SendTcpMessageName);
  const int rest = FHost.Registry.GetMessageId(SendRESTMessageName);
  struct Case {
    int Code;
    bool Asked;
  };
  const std::vector<Case> cases = {{pnOrderEntryChanged, false}, {pnSensorUnregistered, false}, {16, true},
                                   {32, true}, {3, true}, {999, true}, {5000, true}, {tcp, false}, {rest, false}};
  for (const Case& c : cases) {
    const int before = FHost.Registry.Asked(ScanResponseMessageName);
    FPlugin.SendPluginMessage(c.Code, "<Order/>");
    EXPECT_EQ(FHost.Registry.Asked(ScanResponseMessageName), before + (c.Asked ? 1 : 0)) << c.Code;
  }
}

TEST_F(CODPluginTest, ALastOrderThatCannotBeRenderedKeepsTheRouteStatusWithoutABody) {
  // A format without an importer: the entry has a document but no order.
  FHost.Orders.Entry = TOrderEntry::Create("<Elog/>", TListenerType::ltElog);
  FPlugin.StartPlugin();
  const std::string base = "http://127.0.0.1:" + std::to_string(FPlugin.SessionController()->Port()) + "/rest/";
  THttpClientRequest connect;
  connect.Url = base + "connect?appid=APP";
  connect.Timeout = test::kExpectedWithin;
  ASSERT_EQ(HttpRequest(connect).Status, 200u);
  for (const std::string format : {"?format=json", ""}) {
    THttpClientRequest request;
    request.Url = base + "getlastorder/APP" + format;
    const THttpClientResponse reply = HttpRequest(request);
    EXPECT_EQ(reply.Status, 200u) << format << " " << reply.Body;
    EXPECT_EQ(reply.Body, "") << format;
  }
  const std::string log = Log();
  EXPECT_EQ(test::CountOf(log, "[ERROR] : Parsing error. Cannot import order prior to transform"), 2u) << log;
  EXPECT_EQ(test::CountOf(log, "GET LastOrder. AppId: APP ended with status code 200"), 2u) << log;
}

// A listening socket that never accepts, with its accept queue full: a further connection
// attempt gets no answer at all.
class TFullListener {
 public:
  TFullListener() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(FSocket, 0);
    socklen_t length = sizeof address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    for (int i = 0; i < 8 && !Full(); ++i) {
      auto client = std::make_unique<TTcpClient>();
      try {
        client->Connect("127.0.0.1", FPort, 300ms);
        FQueued.push_back(std::move(client));
      } catch (const ETcpClientError&) {
        FFull = true;
      }
    }
  }
  ~TFullListener() { close(FSocket); }
  uint16_t Port() const { return FPort; }
  bool Full() const { return FFull; }

 private:
  int FSocket = -1;
  uint16_t FPort = 0;
  bool FFull = false;
  std::vector<std::unique_ptr<TTcpClient>> FQueued;
};

TEST_F(CODPluginTest, ASocketErrorIsAnInformationLineAndAConnectionThatNeverComesIsNone) {
  std::string response = "stale";
  EXPECT_FALSE(FPlugin.SendTcpRequest("127.0.0.1", test::FreePort(), "scan", 100, response));
  EXPECT_EQ(response, "");
  std::string log = Log();
  EXPECT_EQ(test::CountOf(log, "Socket exception :"), 1u) << log;
  EXPECT_NE(log.find("[INFO]  : Socket exception :eeConnect\r\n"), std::string::npos) << log;

  const TFullListener silent;
  ASSERT_TRUE(silent.Full());
  EXPECT_FALSE(FPlugin.SendTcpRequest("127.0.0.1", silent.Port(), "scan", 100, response));
  log = Log();
  EXPECT_EQ(test::CountOf(log, "Socket exception :"), 1u) << "a connect wait that runs out logs nothing: " << log;
  EXPECT_EQ(log.find("has not been sent"), std::string::npos) << log;
}

// Room in the session table, step by step: one address holds at most its share (1,024 of
// 4,096) of the sessions of unnamed applications, and beyond it gives up its own session
// silent longest; with the table full, the address that holds the most gives up its
// session silent longest (IPv6 peers of one /64 counting as one); a session with a
// display connection never goes; an application the settings name is never refused and
// takes no place, for a few spellings of its id. The clock moves on while the table is
// searched, as it does on a loaded machine; sessions are still compared by when they were
// made or last polled.
TEST_F(CODPluginTest, TheSessionTableGivesEachAddressItsShareAndNamedApplicationsAlwaysGetIn) {
  TXMLINIGroup own;
  own.LoadFile(FRoot.Path() + "Config/CODPlugin.xml");
  own.AddNewConfiguration("Applications")->WriteString("Poller", "WorkstationId", "1");
  own.SaveAs(FRoot.Path() + "Config/CODPlugin.xml");
  FSettings->SetStrings("PluginsAdapter/Plugins/CODPlugin",
                        {"ListeningPort=" + std::to_string(test::FreePort()), "ConfigFolder=" + FRoot.Path() + "Config",
                         "KeepAliveSessions=1"});
  TPluginSettingsController::CurrentSettings()->Initialize(FSettings.get(), "CODPlugin");
  TSessionController& sessions = *FPlugin.SessionController();
  sessions.InitializeSettings(FSettings.get(), "CODPlugin");
  constexpr size_t kShare = TSessionController::MaxSessionsPerAddress;
  static_assert(kShare * 4 == TSessionController::MaxSessions);
  const auto make = [&](const std::string& AppId, const std::string& Address) {
    IPtr<IClientSession> session;
    sessions.GetOrCreateSession(AppId, Address, session);
    FClock.Advance(1ms);
    return session;
  };
  const auto held = [&](const std::string& AppId) { return static_cast<bool>(sessions.ReadSession(AppId)); };
  // Oldest first: 10.0.0.4 (one of its sessions then disconnected), 10.0.0.2, 10.0.0.1,
  // 10.0.0.3; then one from an IPv6 /64: the table is full.
  for (const int address : {4, 2, 1, 3})
    for (size_t i = 0; i < kShare; ++i)
      make("A" + std::to_string(address) + "_" + std::to_string(i), "10.0.0." + std::to_string(address));
  sessions.RemoveSession("A4_7");
  make("V6_0", "2001:db8:1:2::1");
  sessions.ReadSession("A1_0")->GetStatusJSON(false);  // polled: now its address's last to go
  FClock.StepAtEveryReading(5ms);

  struct Case {
    std::string AppId, Address;
    std::string Dropped, DroppedAddress;  // the session that gives its place; empty: none
  };
  const std::string share = "Address 10.0.0.1 holds 1024 sessions, its share of the session table";
  const std::string full = "The session table is full (4096 sessions)";
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"A1_new", "10.0.0.1", "A1_1", "10.0.0.1"}, share},  // its own, not the older ones of others
      {{"NEW9", "10.0.0.9", "A2_0", "10.0.0.2"}, full},     // 10.0.0.4 holds one less
      {{"NEW10", "10.0.0.10", "A1_2", "10.0.0.1"}, full},   // 10.0.0.2 holds one less now
      {{"V6_1", "2001:db8:1:2::2", "A3_0", "10.0.0.3"}, full},
      {{"NEW11", "10.0.0.11", "A4_1", "10.0.0.4"}, full},   // A4_0 has a display
      {{"Poller", "10.0.0.1", "", ""}, ""},
      {{"POLLER", "10.0.0.1", "", ""}, ""},
      {{"poller", "10.0.0.2", "", ""}, ""},
      {{"PoLLer", "10.0.0.3", "", ""}, ""},
      {{"pOLLER", "10.0.0.1", "A2_1", "10.0.0.2"}, full},  // a fifth spelling is not the named application
  };
  sessions.ReadSession("A4_0")->AddListener("display");
  for (const auto& [c, line] : cases) {
    SCOPED_TRACE(c.AppId + " from " + c.Address);
    const size_t before = test::CountOf(Log(), "dropped to make room for");
    ASSERT_TRUE(make(c.AppId, c.Address));
    EXPECT_TRUE(held(c.AppId));
    const std::string log = Log();
    EXPECT_EQ(test::CountOf(log, "dropped to make room for"), before + (c.Dropped.empty() ? 0 : 1)) << log;
    if (c.Dropped.empty()) continue;
    EXPECT_FALSE(held(c.Dropped));
    const std::string told = line + ": session " + c.Dropped + " of " + c.DroppedAddress +
                             " dropped to make room for " + c.AppId;
    EXPECT_EQ(test::CountOf(log, told), 1u) << told << "\n" << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
  }
  FClock.StepAtEveryReading(0ms);
  EXPECT_TRUE(held("A1_0")) << "polled since it was made";
  EXPECT_TRUE(held("A4_0")) << "a session with a display never goes";
  EXPECT_TRUE(held("V6_0"));
}

// A send request as the host relays it: the record with its deferred response, and the
// text broadcast with it.
struct TRelayedRequest {
  TRelayedRequest(std::string Address, int Port, int WaitTimeout, bool Relayed = true) {
    Record.Address = std::move(Address);
    Record.Port = Port;
    Record.Message = std::string("scan") + '\0';  // as a scan message ends
    Record.WaitTimeout = WaitTimeout;
    if (Relayed) Record.Deferred = std::make_shared<TDeferredResponse>();
  }
  std::string Text(int Id) const {
    return PluginMessageParams(&Record, Id);
  }
  TNP6IntegratorTCPMessage Record;
};

// Every failure of a send is an information line: its text, the colon, the reason.
TEST_F(CODPluginTest, SendFailuresAreInformationLinesWithTheirReasonAfterTheColon) {
  const int tcp = FHost.Registry.GetMessageId(SendTcpMessageName);
  const int rest = FHost.Registry.GetMessageId(SendRESTMessageName);
  const uint16_t closed = test::FreePort();
  const std::string local = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string What;
    std::function<void()> Send;
    std::string Line;
  };
  const std::vector<Case> cases = {
      {"a TCP request the host did not relay",
       [&] { FPlugin.SendPluginMessage(tcp, TRelayedRequest("127.0.0.1", closed, 0, false).Text(tcp)); },
       "Exception on send TCP message:The send request was not relayed by the host"},
      {"a REST request the host did not relay",
       [&] { FPlugin.SendPluginMessage(rest, TRelayedRequest("http://" + local + "/", 1, 0, false).Text(rest)); },
       "Exception on send REST message:The send request was not relayed by the host"},
      {"a TCP send cancelled before it connects",
       [&] {
         std::stop_source stop;
         stop.request_stop();
         std::string response;
         EXPECT_FALSE(FPlugin.SendTcpRequest("127.0.0.1", closed, "scan", 0, response, stop.get_token()));
       },
       "Exception on send TCP message:The connection to " + local + " was cancelled"},
      {"a REST send to a port where nothing listens",
       [&] {
         std::string response;
         EXPECT_FALSE(FPlugin.SendRestRequest("http://" + local + "/", 1, "{}", 500, response));
       },
       "Exception on send REST message:HTTP request to http://" + local + "/ failed: Connection refused"},
      {"a TCP request while the plug-in is stopped",
       [&] {
         FPlugin.StopPlugin();
         TRelayedRequest request("127.0.0.1", closed, 0);
         FPlugin.SendPluginMessage(tcp, request.Text(tcp));
         EXPECT_TRUE(request.Record.Deferred->Await(request.Record)) << "not taken over: nothing to wait for";
       },
       "Exception on send TCP message:The send service is stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Send();
    const std::string log = Log();
    EXPECT_NE(log.find("[INFO]  : " + c.Line + "\r\n"), std::string::npos) << log;
  }
  EXPECT_EQ(Log().find("[ERROR] : Exception on send"), std::string::npos) << Log();
}

// The main loop only hands relayed sends over: each runs on the send service, which takes
// at most MaxSendsInProgress at once; a stop ends those that wait on silent peers at
// once, each with an empty response.
TEST_F(CODPluginTest, RelayedSendsRunOnTheSendServiceAndAStopEndsThemAtOnceEmpty) {
  const int tcp = FHost.Registry.GetMessageId(SendTcpMessageName);
  const int rest = FHost.Registry.GetMessageId(SendRESTMessageName);
  test::TTcpWorkstation silent{""};
  test::THttpReceiver holding{test::THttpReceiver::TMode::mdHold};
  constexpr int kLongWait = 60000;  // far beyond the test: only the stop ends these sends
  constexpr size_t kRest = 2;
  std::list<TRelayedRequest> requests;
  for (size_t i = 0; i < TSendService::MaxSendsInProgress; ++i) {
    const bool asRest = i < kRest;
    TRelayedRequest& request = asRest ? requests.emplace_back(holding.Url("/scan"), 1, kLongWait)
                                      : requests.emplace_back("127.0.0.1", silent.Port(), kLongWait);
    FPlugin.SendPluginMessage(asRest ? rest : tcp, request.Text(asRest ? rest : tcp));
  }
  EXPECT_EQ(FPlugin.SendsInProgress(), TSendService::MaxSendsInProgress);
  TRelayedRequest refused("127.0.0.1", silent.Port(), kLongWait);
  FPlugin.SendPluginMessage(tcp, refused.Text(tcp));
  EXPECT_TRUE(refused.Record.Deferred->Await(refused.Record)) << "refused: nothing to wait for";
  ASSERT_TRUE(silent.WaitMessages(TSendService::MaxSendsInProgress - kRest));
  ASSERT_TRUE(holding.WaitRequests(kRest));

  auto stop = std::async(std::launch::async, [this] { FPlugin.StopPlugin(); });
  ASSERT_EQ(stop.wait_for(test::kExpectedWithin), std::future_status::ready) << "the stop waited for the silent peers";
  EXPECT_EQ(FPlugin.SendsInProgress(), 0u);
  for (TRelayedRequest& request : requests) {
    request.Record.Response = "stale";
    EXPECT_TRUE(request.Record.Deferred->Await(request.Record)) << request.Record.Address;
    EXPECT_EQ(request.Record.Response, "");
    EXPECT_FALSE(request.Record.Delivered);
  }
  const std::string log = Log();
  EXPECT_EQ(test::CountOf(log, "[INFO]  : Exception on send TCP message:" + std::to_string(TSendService::MaxSendsInProgress) +
                                   " sends are in progress, the bound (" +
                                   std::to_string(TSendService::MaxSendsInProgress) + ")"),
            1u)
      << log;
  EXPECT_EQ(test::CountOf(log, "[INFO]  : Exception on send REST message:HTTP request to " + holding.Url("/scan") +
                                   " failed: cancelled"),
            kRest)
      << log;
}

// A session read keeps the registry's read lock until it, or the read it was moved into,
// lets it go, exactly once: a removal waits for the read that holds it, not for a
// moved-from one, and afterwards the registry is free for reads and writes again.
TEST_F(CODPluginTest, ASessionReadReleasesTheRegistryExactlyOnceAlsoWhenMoved) {
  TSessionController& sessions = *FPlugin.SessionController();
  IPtr<IClientSession> made;
  sessions.GetOrCreateSession("APP", made);
  std::future<void> removal;  // before the reads: they go first, so a failure cannot hang here
  {
    TSessionRead read = sessions.ReadSession("APP");
    ASSERT_TRUE(read.Holds());
    EXPECT_EQ(read.Session(), made.get());
    TSessionRead moved(std::move(read));
    EXPECT_FALSE(read.Holds());
    EXPECT_FALSE(read) << "a moved-from read has no session";
    ASSERT_TRUE(moved.Holds());
    EXPECT_EQ(moved.Session(), made.get());

    removal = std::async(std::launch::async, [&sessions] { sessions.RemoveSession("APP"); });
    EXPECT_EQ(removal.wait_for(20ms), std::future_status::timeout) << "the moved read holds the registry";
    read.Release();  // holds nothing: releases nothing
    EXPECT_EQ(removal.wait_for(20ms), std::future_status::timeout) << "the moved read still holds it";
    moved.Release();
    EXPECT_FALSE(moved.Holds());
    EXPECT_FALSE(moved) << "the session reference goes with the lock";
    ASSERT_EQ(removal.wait_for(test::kExpectedWithin), std::future_status::ready) << "the removal waited for the read only";
    removal.get();
    moved.Release();  // a second release does nothing, nor do the destructors
  }
  // A lock released twice would leave the registry broken: reads and writes would hang.
  auto after = std::async(std::launch::async, [&sessions] {
    bool empty = false;
    {
      const TSessionRead none = sessions.ReadSession("APP");
      empty = !none && none.Holds();
    }
    IPtr<IClientSession> again;
    sessions.GetOrCreateSession("OTHER", again);
    return empty && again;
  });
  ASSERT_EQ(after.wait_for(test::kExpectedWithin), std::future_status::ready);
  EXPECT_TRUE(after.get()) << "the removed session is gone and the registry takes a new one";
}

// The REST send's GET carries the message's JSON as its query: members in the object's
// order, each name and value percent-encoded (everything but letters, digits and "-._~",
// so reserved characters stay data), nested objects and array elements as their own
// query texts. The URL's own query and fragment give way to it; without members, or for
// a message that is no JSON, the URL goes as given (a fragment is never sent).
TEST_F(CODPluginTest, TheRestSendsQueryEncodesReservedCharactersOfTheMessage) {
  const struct {
    const char* Message;
    const char* Query;   // JsonToQueryString
    const char* Target;  // what the peer receives for the URL /p?old=1#frag
  } cases[] = {
      {R"({"a":1,"b":"x"})", "&a=1&b=x", "/p?&a=1&b=x"},
      {R"({"a":{"b":2}})", "&&b=2", "/p?&&b=2"},
      {R"({"l":[{"a":1},{"b":true}]})", "&&a=1&&b=true", "/p?&&a=1&&b=true"},
      {R"({"a b":"x&y=z/?#+%,;:@!$'()*[]"})", "&a%20b=x%26y%3Dz%2F%3F%23%2B%25%2C%3B%3A%40%21%24%27%28%29%2A%5B%5D",
       "/p?&a%20b=x%26y%3Dz%2F%3F%23%2B%25%2C%3B%3A%40%21%24%27%28%29%2A%5B%5D"},
      {"{\"\xC3\xBC\":\"-._~\xE2\x82\xAC\"}", "&%C3%BC=-._~%E2%82%AC", "/p?&%C3%BC=-._~%E2%82%AC"},
      {"{q:'relaxed'}", "&q=relaxed", "/p?&q=relaxed"},
      {"{}", "", "/p"},
      {"not json", "", "/p?old=1"},
  };
  test::THttpReceiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    nlohmann::ordered_json value;
    if (ParseLenientJsonText(c.Message, value)) {
      EXPECT_EQ(JsonToQueryString(value), c.Query);
    }
    std::string response;
    ASSERT_TRUE(FPlugin.SendRestRequest(receiver.Url("/p?old=1#frag"), 0, c.Message, 2000, response));
    EXPECT_EQ(receiver.Requests().back().Target, c.Target);
  }
}

}  // namespace
}  // namespace korva
