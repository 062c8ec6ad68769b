// The display plug-in's session controller in this process, against a host of the test's
// own: the order road from a change to the displays, with the host's real order controller
// where a store must be shown not to wait, and with a counting one where the work of one
// change is counted.
#include "plugins/screenfeed/SessionController.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/LoggerManager.h"
#include "common/SensorConfig.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "intake/OrderEntry.h"
#include "plugins/screenfeed/ScreenFeedHost.h"
#include "support/FakeSettings.h"
#include "support/HoldGate.h"
#include "support/LogFiles.h"
#include "support/NP6ControllerStub.h"
#include "support/PluginHostStub.h"
#include "support/PosClient.h"
#include "support/SensorReaderStub.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

// An NP6 order of workstation 1 whose header has the order state State.
std::string OrderInState(int Number, const std::string& State) {
  std::string order = test::SampleNp6Order(Number, "1");
  order.replace(order.find("TOTALED"), 7, State);
  return order;
}

// One sensor of Channels channels (ids 1..Channels, named "C<id>", each of value id);
// counts the reads of its values, one by one or all at once.
class TWideSensor final
    : public test::TSensorReaderStub<TInterfacedObject<Answers<IGlobalSensorManager, ISensorManager>, IGlobalSensorManager>> {
 public:
  explicit TWideSensor(int Channels) {
    FConfig.SetSensorKey("WIDE");
    for (int id = 1; id <= Channels; ++id) FConfig.AddChannel("C" + std::to_string(id), static_cast<uint16_t>(id));
  }
  std::atomic<int> ValueReads{0};    // ReadRawChannelData
  std::atomic<int> SensorReads{0};   // ReadRawChannelValues

  TSensorConfig* BeginReadSensorConfig(const std::string& SensorKey) override {
    return SensorKey == "WIDE" ? &FConfig : nullptr;
  }
  void EndReadSensorConfig() override {}
  uint32_t ReadRawChannelData(const std::string&, uint16_t ChannelId) override {
    ++ValueReads;
    return ChannelId;
  }
  std::vector<uint32_t> ReadRawChannelValues(const std::string&, const std::vector<uint16_t>& Ids) override {
    ++SensorReads;
    return std::vector<uint32_t>(Ids.begin(), Ids.end());
  }

 private:
  TSensorConfig FConfig;
};


// Sensors of one channel each (id 1, named "C1", of value 1); a read of SLOW's
// configuration waits while the test holds it, as a host busy elsewhere would.
class TSlowSensors final
    : public test::TSensorReaderStub<TInterfacedObject<Answers<IGlobalSensorManager, ISensorManager>, IGlobalSensorManager>> {
 public:
  TSlowSensors() {
    for (const char* key : {"SLOW", "FAST"}) {
      FConfigs[key].SetSensorKey(key);
      FConfigs[key].AddChannel("C1", 1);
    }
  }
  // Reads of SLOW wait at it while it is closed.
  test::THoldGate Reads;

  TSensorConfig* BeginReadSensorConfig(const std::string& SensorKey) override {
    const auto found = FConfigs.find(SensorKey);
    if (found == FConfigs.end()) return nullptr;
    if (SensorKey == "SLOW") Reads.Pass(test::kExpectedWithin);
    return &found->second;
  }
  void EndReadSensorConfig() override {}
  uint32_t ReadRawChannelData(const std::string&, uint16_t) override { return 1; }
  std::vector<uint32_t> ReadRawChannelValues(const std::string&, const std::vector<uint16_t>& Ids) override {
    return std::vector<uint32_t>(Ids.size(), 1);
  }

 private:
  std::map<std::string, TSensorConfig> FConfigs;
};

// The sample order of Workstation sold at SaleTime ("hhnnss") in the order state State.
std::string OrderSoldAt(int Number, const std::string& Workstation, const std::string& SaleTime,
                        const std::string& State) {
  std::string order = test::SampleNp6Order(Number, Workstation);
  const std::string sale = R"(OrderSaleTime="121547")", state = R"(OrderState="TOTALED")";
  order.replace(order.find(sale), sale.size(), R"(OrderSaleTime=")" + SaleTime + R"(")");
  order.replace(order.find(state), state.size(), R"(OrderState=")" + State + R"(")");
  return order;
}

// Entries by workstation; counts the reads of one workstation's entry and of the newest
// of several (which walks every entry for "*").
class TCountingOrders final
    : public test::TNP6ControllerStub<TInterfacedObject<Answers<INP6Controller>, INP6Controller>> {
 public:
  std::map<std::string, IPtr<IOrderEntry>> Entries;
  std::atomic<int> EntryReads{0};
  std::atomic<int> NewestReads{0};

  void GetOrderEntry(const std::string& WorkStation, IPtr<IOrderEntry>& Entry) override {
    ++EntryReads;
    const auto found = Entries.find(WorkStation);
    Entry = found == Entries.end() ? nullptr : found->second;
  }
  void GetLastOrderEntry(const std::vector<std::string>&, IPtr<IOrderEntry>& Entry) override {
    ++NewestReads;
    Entry = nullptr;
    for (const auto& [workStation, entry] : Entries)
      if (!Entry || entry->GetOrder()->OrderSaleTime() > Entry->GetOrder()->OrderSaleTime()) Entry = entry;
  }
};

// A session controller whose renders the test counts, and can hold.
class TTestController final : public TSessionController {
 public:
  using TSessionController::RenderedOrder;
  using TSessionController::TSessionController;

  std::atomic<int> Renders{0};
  // Renders wait at it while it is closed.
  test::THoldGate RenderGate;

 protected:
  std::string RenderOrder(const TOrder& Order) override {
    ++Renders;
    RenderGate.Pass(test::kExpectedWithin);
    return TSessionController::RenderOrder(Order);
  }
};

class SessionControllerTest : public ::testing::Test {
 protected:
  // The controller of a host whose orders are Orders, its settings in the test's folder.
  void Make(IPtr<INP6Controller> Orders) {
    CurrentLoggerManager()->SetRootPath(FRoot.Path());
    FSettings = IPtr<test::TFakeSettings>(new test::TFakeSettings());
    FSettings->SetStrings("PluginsAdapter/Plugins/CODPlugin",
                          {"ListeningPort=" + std::to_string(test::FreePort()),
                           "ConfigFolder=" + FRoot.Path() + "Config"});
    TPluginSettingsController::CurrentSettings()->Initialize(FSettings.get(), "CODPlugin");
    FHost = std::make_unique<test::TPluginHostStub>();
    FHost->OrderController = std::move(Orders);
    SetHostPluginManager(IPtr<IPluginManager>(FHost.get()));
    FController = std::make_unique<TTestController>(IPtr<IPluginManager>(FHost.get()), "CODPlugin");
    FController->InitializeSettings(FSettings.get(), "CODPlugin");
  }

  void TearDown() override {
    if (FController) {
      FController->RenderGate.Open();
      FController->Stop();
    }
    FController.reset();
    SetHostPluginManager(nullptr);
    FlushCurrentLogger(5000);
    TPluginSettingsController::CurrentSettings()->Initialize(nullptr, "CODPlugin");
  }

  IPtr<TClientSession> Session(const std::string& AppId) {
    IPtr<IClientSession> session;
    FController->GetOrCreateSession(AppId, session);
    return IPtr<TClientSession>(static_cast<TClientSession*>(session.get()));
  }

  test::TempFolder FRoot;
  IPtr<test::TFakeSettings> FSettings;
  std::unique_ptr<test::TPluginHostStub> FHost;
  std::unique_ptr<TTestController> FController;
};

// The host's store of the next order does not wait for a render in progress, and what a
// display is pushed and what its session records come from the one entry that change read.
TEST_F(SessionControllerTest, AStoreNeverWaitsForARenderAndAPushIsOneEntrysOrder) {
  const IPtr<TNP6Controller> orders(new TNP6Controller(FRoot.Path()));
  Make(IPtr<INP6Controller>(orders.get()));
  FController->Start();
  orders->AddOrderEntryOfType(OrderInState(1, "TOTALED"), TListenerType::ltNewpos6, 0);
  test::TWsClient display;
  display.Connect(FController->Port(), "/app");
  const std::optional<std::string> first = display.Next();
  ASSERT_TRUE(first) << "a display is shown its order when it connects";
  EXPECT_NE(first->find(R"("OrderNumber":"1")"), std::string::npos) << *first;

  orders->AddOrderEntryOfType(OrderInState(2, "PAID"), TListenerType::ltNewpos6, 0);
  FController->RenderGate.Close();
  std::thread change([this] { FController->OrderChanged("1"); });
  ASSERT_TRUE(FController->RenderGate.WaitHeld());
  auto store = std::async(std::launch::async, [&orders] {
    orders->AddOrderEntryOfType(OrderInState(3, "OPEN"), TListenerType::ltNewpos6, 0);
  });
  const bool stored = store.wait_for(test::kExpectedWithin) == std::future_status::ready;
  FController->RenderGate.Open();
  change.join();
  EXPECT_TRUE(stored) << "the store waited for the render";

  const std::optional<std::string> pushed = display.Next();
  ASSERT_TRUE(pushed);
  EXPECT_NE(pushed->find(R"("OrderNumber":"2")"), std::string::npos) << *pushed;
  EXPECT_NE(pushed->find(R"("OrderState":"PAID")"), std::string::npos) << *pushed;
  const TSessionRead session = FController->ReadSession("APP");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetStatusJSON(true)["orderState"], "PAID") << "the state of the entry that was pushed";
}

// With many sessions that follow every workstation, and many workstations stored, a change
// reads the changed workstation's entry once and renders it once: no session walks the
// entries of every workstation.
TEST_F(SessionControllerTest, AChangeReadsAndRendersOnlyTheChangedWorkstationsEntryOnce) {
  const IPtr<TCountingOrders> orders(new TCountingOrders());
  for (int ws = 1; ws <= 500; ++ws)
    orders->Entries[std::to_string(ws)] =
        TOrderEntry::Create(test::SampleNp6Order(ws, std::to_string(ws)), TListenerType::ltNewpos6);
  Make(IPtr<INP6Controller>(orders.get()));
  std::vector<IPtr<TClientSession>> sessions;
  for (int i = 0; i < 100; ++i) sessions.push_back(Session("ALL" + std::to_string(i)));  // unknown ids follow "*"
  ASSERT_TRUE(sessions.front()->Follows("77"));

  FController->OrderChanged("77");
  EXPECT_EQ(orders->EntryReads, 1);
  EXPECT_EQ(orders->NewestReads, 0) << "no walk of every workstation";
  EXPECT_EQ(FController->Renders, 1);
  for (const auto& session : sessions) {
    uint64_t changes = 0;
    const TRenderedOrderPtr shown = session->ShownOrder(changes);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Entry, orders->Entries["77"]);
    EXPECT_EQ(shown, sessions.front()->ShownOrder(changes)) << "one rendering, shared";
  }
  FController->OrderChanged("78");
  EXPECT_EQ(orders->EntryReads, 2);
  EXPECT_EQ(orders->NewestReads, 0);
  EXPECT_EQ(FController->Renders, 2);
  // Each session pushed tells of its entry with its two debug lines, without a render of
  // its own: 100 sessions, 2 changes.
  FlushCurrentLogger(5000);
  const std::string log = test::ReadLogFiles(FRoot.Path(), "ClientSession_");
  EXPECT_EQ(test::CountOf(log, "[DEBUG] : Order entry obtained"), 200u);
  EXPECT_EQ(test::CountOf(log, "[DEBUG] : order from Order entry obtained"), 200u);
}

// A wide sensor's written data is read and built once per notification, whatever the
// number of sessions that follow it, and each session is pushed only the channels written.
TEST_F(SessionControllerTest, AWideSensorIsReadOnceForAllItsSessions) {
  const IPtr<TCountingOrders> orders(new TCountingOrders());
  Make(IPtr<INP6Controller>(orders.get()));
  const IPtr<TWideSensor> sensor(new TWideSensor(12000));
  FHost->SensorManager = IPtr<ISensorManager>(sensor.get());
  FController->AddSensor("WIDE");
  for (int i = 0; i < 10; ++i) Session("APP" + std::to_string(i));  // every one follows every sensor
  std::string written = ",";
  for (int id = 1; id <= 12000; id += 2) written += std::to_string(id) + ",";

  FController->SensorDataChanged("WIDE", written);
  EXPECT_EQ(sensor->SensorReads, 1);
  EXPECT_EQ(sensor->ValueReads, 0);
  FlushCurrentLogger(5000);
  const std::string log = test::ReadLogFiles(FRoot.Path(), "CODPlugin_");
  EXPECT_EQ(test::CountOf(log, "Send sensor data to APP"), 10u);
  const TSessionRead session = FController->ReadSession("APP3");
  ASSERT_TRUE(session);
  const auto status = session->GetStatusJSON(true);
  ASSERT_EQ(status["sensors"].size(), 1u) << "pushed, and still listed by the next incremental status";
  EXPECT_EQ(status["sensors"][0]["sensorkey"], "WIDE");
  EXPECT_EQ(session->GetStatusJSON(true)["sensors"], nlohmann::ordered_json::array()) << "by that one only";
  const auto data = session->ReadSensorData("WIDE", ",2,11999,12001,");
  ASSERT_EQ(data["channels"].size(), 2u) << "12001 is none of its channels";
  EXPECT_EQ(data["channels"][0], nlohmann::ordered_json({{"channelid", 2}, {"channelname", "C2"}, {"channeldata", 2}}));
  EXPECT_EQ(data["channels"][1]["channelid"], 11999);
  EXPECT_EQ(data["channels"][1]["channeldata"], 11999);
}

// A session made after two workstations changed shows the one that changed last on every
// road, though the other one's order was sold later; the text and the object form of its
// order each write the two debug lines, the ELOG document none.
TEST_F(SessionControllerTest, ASessionMadeAfterTheChangesShowsTheWorkstationThatChangedLast) {
  const IPtr<TCountingOrders> orders(new TCountingOrders());
  orders->Entries["1"] = TOrderEntry::Create(OrderSoldAt(601, "1", "120000", "2"), TListenerType::ltNewpos6);
  orders->Entries["2"] = TOrderEntry::Create(OrderSoldAt(602, "2", "110000", "5"), TListenerType::ltNewpos6);
  Make(IPtr<INP6Controller>(orders.get()));
  FController->OrderChanged("1");
  FController->OrderChanged("2");
  const IPtr<TClientSession> session = Session("LATE");  // an id the settings do not name: "*"

  EXPECT_NE(session->GetOrderText().find(R"("OrderNumber":"602")"), std::string::npos);
  EXPECT_EQ(session->GetOrderAsJSON()["OrderNumber"], "602");
  std::string elog;
  session->GetOrderAsELOG(elog);
  EXPECT_NE(elog.find(R"(OrderState="5")"), std::string::npos) << elog;
  EXPECT_EQ(orders->NewestReads, 0) << "no newest by sale time";
  FlushCurrentLogger(5000);
  const std::string log = test::ReadLogFiles(FRoot.Path(), "ClientSession_");
  EXPECT_EQ(test::CountOf(log, "[DEBUG] : Order entry obtained"), 2u) << log;
  EXPECT_EQ(test::CountOf(log, "[DEBUG] : order from Order entry obtained"), 2u) << log;
}

// While the host's read of one sensor is slow, a sensor registers, another sensor's change
// is pushed and a sensor is removed: the sensor table's lock is not held across the read.
TEST_F(SessionControllerTest, ASlowHostReadHoldsUpNoRegistrationAndNoOtherSensor) {
  const IPtr<TCountingOrders> orders(new TCountingOrders());
  Make(IPtr<INP6Controller>(orders.get()));
  const IPtr<TSlowSensors> sensors(new TSlowSensors());
  FHost->SensorManager = IPtr<ISensorManager>(sensors.get());
  FController->AddSensor("SLOW");
  Session("APP");  // follows every sensor
  sensors->Reads.Close();
  std::thread slow([this] { FController->SensorDataChanged("SLOW", ",1,"); });
  ASSERT_TRUE(sensors->Reads.WaitHeld());
  auto other = std::async(std::launch::async, [this] {
    FController->AddSensor("FAST");
    FController->SensorDataChanged("FAST", ",1,");
    FController->RemoveSensor("FAST");
  });
  const bool done = other.wait_for(test::kExpectedWithin) == std::future_status::ready;
  sensors->Reads.Open();
  slow.join();
  other.get();
  EXPECT_TRUE(done) << "held up by another sensor's host read";
  FlushCurrentLogger(5000);
  const std::string log = test::ReadLogFiles(FRoot.Path(), "CODPlugin_");
  EXPECT_TRUE(test::InOrder(log, {R"("sensorkey":"FAST")", R"("sensorkey":"SLOW")"})) << log;
}

// Two changes of one sensor merged while they wait: every id once, in the order first
// written; a change of every channel stays one.
TEST(SessionControllerSensors, ChangesThatWaitMergeTheirChannelsEachOnce) {
  const struct {
    const char *Older, *Newer, *Merged;
  } cases[] = {
      {",1,2,", ",2,3,", ",1,2,3,"},
      {",1,2,", ",1,2,", ",1,2,"},
      {",5,5,", ",5,", ",5,"},
      {",3,", ",1,", ",3,1,"},
      {",1,", "", ""},
      {"", ",1,", ""},
      {",", ",", ","},
      {",1,,2,", ",2,", ",1,2,"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TSessionController::MergeChannelLists(c.Older, c.Newer), c.Merged) << c.Older << " + " << c.Newer;
  // A sensor that writes its channels again and again while its change waits: the list
  // keeps each id once.
  std::string waiting = ",1,2,3,";
  for (int i = 0; i < 1000; ++i) waiting = TSessionController::MergeChannelLists(waiting, ",3,2,1,");
  EXPECT_EQ(waiting, ",1,2,3,");
}

// A rendering is shared while someone holds it; once none does, an entry made at the same
// address is rendered anew, never shown as the old one.
TEST_F(SessionControllerTest, ARenderingIsSharedWhileHeldAndNeverOutlivesItsEntry) {
  const IPtr<TCountingOrders> orders(new TCountingOrders());
  Make(IPtr<INP6Controller>(orders.get()));
  IPtr<IOrderEntry> entry = TOrderEntry::Create(test::SampleNp6Order(101, "1"), TListenerType::ltNewpos6);
  TRenderedOrderPtr first = FController->RenderedOrder(entry);
  ASSERT_TRUE(first);
  EXPECT_EQ(FController->RenderedOrder(entry), first);
  EXPECT_EQ(FController->Renders, 1);
  EXPECT_EQ(FController->RenderedOrder(nullptr), nullptr);
  EXPECT_EQ(FController->RenderedOrder(TOrderEntry::Create("<Elog/>", TListenerType::ltElog)), nullptr)
      << "an entry without an order has no rendering";

  // The rendering held the entry: let both go, and make entries until one takes the
  // freed address.
  const IOrderEntry* address = entry.get();
  first.reset();
  entry.reset();
  std::vector<IPtr<IOrderEntry>> made;
  for (int i = 0; i < 1000 && (made.empty() || made.back().get() != address); ++i)
    made.push_back(TOrderEntry::Create(test::SampleNp6Order(202, "1"), TListenerType::ltNewpos6));
  if (made.back().get() != address) GTEST_SKIP() << "the allocator never reused the address";
  const TRenderedOrderPtr second = FController->RenderedOrder(made.back());
  ASSERT_TRUE(second);
  EXPECT_NE(second->Text.find(R"("OrderNumber":"202")"), std::string::npos) << second->Text;
}

}  // namespace
}  // namespace korva
