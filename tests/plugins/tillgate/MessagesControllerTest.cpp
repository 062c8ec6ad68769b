// TillGate's queue against the real NP6 controller: what becomes the current entry, what
// is forwarded, and that the routes' side never waits for the queue's work.
#include "plugins/tillgate/MessagesController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "common/LoggerManager.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "support/LogFiles.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::WaitFor;

constexpr char kOrder[] = R"({"OrderNumber":"A-17","WorkstationId":"3","TotalAmount":1250,)"
                          R"("OrderState":{"OrderStatus":"open"},"Items":[{"ItemQuantity":2,"ItemPosName":"B1"}]})";
constexpr char kStored[] = R"({"OrderNumber":"A-18","WorkstationId":"3",)"
                           R"("OrderState":{"OrderStatus":"Stored"},"Items":[{"ItemQuantity":1,"ItemPosName":"B2"}]})";

class MessagesControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Root.Path());
    Controller = IPtr<TNP6Controller>(new TNP6Controller(Root.Path()));
    Queue.SetNP6Controller(IPtr<INP6Controller>(Controller.get()));
    Queue.SetForwardSender(Sender());
  }
  // Records each forward and, while held, keeps the queue thread in it.
  TMessagesController::TForwardSender Sender() {
    return [this](TNP6IntegratorTCPMessage& Request) {
      std::unique_lock lock(FLock);
      FForwards.push_back(Request);
      FChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !FHold; });
    };
  }
  void TearDown() override { Release(); }

  std::string Number(const std::string& WorkStation) {
    const TOrderEntryRead entry = ReadOrderEntry(*Controller, WorkStation);
    return entry && entry->GetOrder() ? entry->GetOrder()->OrderNumber() : "";
  }
  std::vector<TNP6IntegratorTCPMessage> Forwards() {
    std::lock_guard lock(FLock);
    return FForwards;
  }
  void Hold() {
    std::lock_guard lock(FLock);
    FHold = true;
  }
  void Release() {
    {
      std::lock_guard lock(FLock);
      FHold = false;
    }
    FChanged.notify_all();
  }
  std::string QueueLog() { return test::ReadLogFiles(Root.Path(), TMessagesController::kLogPrefix); }

  test::TempFolder Root;
  IPtr<TNP6Controller> Controller;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TNP6IntegratorTCPMessage> FForwards;
  bool FHold = false;
  TMessagesController Queue;  // last: its thread ends first
};

TEST_F(MessagesControllerTest, AStoredOrderIsHandedOverAndForwardedInFullThenCleared) {
  Queue.SetForwardOrder(true);
  Queue.SetForwardAddress("127.0.0.1");
  Queue.SetForwardPort(4000);
  ASSERT_TRUE(Queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(WaitFor([&] { return Number("3") == "A-17"; }));
  ASSERT_TRUE(Queue.AddMessage(kStored, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(WaitFor([&] { return Number("3") == "A-18"; }));
  ASSERT_TRUE(Queue.AddMessage(R"({"PageIdentifier":"Start"})", TPosMessageType::pmtBrainPosPage));
  ASSERT_TRUE(Queue.AddMessage(R"({"TenderPageDetected":false})", TPosMessageType::pmtBrainPosTotal));
  ASSERT_TRUE(WaitFor([&] { return Queue.Pending() == 0 && Forwards().size() == 3; }));
  const auto forwards = Forwards();
  EXPECT_EQ(forwards[1].Address, "127.0.0.1");
  EXPECT_EQ(forwards[1].Port, 4000);
  // The stored order travels whole: cleared only after its forward.
  EXPECT_NE(forwards[1].Message.find("ReceiptNumber=\"A-18\""), std::string::npos) << forwards[1].Message;
  EXPECT_NE(forwards[1].Message.find("Code=\"B2\""), std::string::npos);
  // The page change was dropped; the tender event came with the cleared order and the
  // configured workstation.
  EXPECT_NE(forwards[2].Message.find("ReceiptNumber=\"\""), std::string::npos) << forwards[2].Message;
  EXPECT_NE(forwards[2].Message.find("WorkstationID=\"1\""), std::string::npos) << forwards[2].Message;
  EXPECT_TRUE(WaitFor([&] { return QueueLog().find("After order A-17. First page change event ignored! ") != std::string::npos; }))
      << QueueLog();
}

// An event takes its place in the host's arrival order when it is queued: a POS order of
// the same workstation that reaches the host while the event waits is newer, and the
// event's hand-over does not replace it.
TEST_F(MessagesControllerTest, AnEventQueuedBeforeAPosOrderDoesNotReplaceIt) {
  Queue.SetForwardOrder(true);
  Queue.SetForwardAddress("127.0.0.1");
  Queue.SetForwardPort(4000);
  Hold();  // the queue thread waits in the first event's forward
  ASSERT_TRUE(Queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(WaitFor([&] { return Forwards().size() == 1; }));
  ASSERT_TRUE(Queue.AddMessage(kStored, TPosMessageType::pmtBrainPosOrder));
  Controller->AddOrderEntryOfType(R"(<Np6Order><Header OrderSeqNo="P-1" WorkStation_Id="3"/><Order>)"
                                  R"(<Item Cod="1" Qty="1" Name="Fries" Type="Product"/></Order></Np6Order>)",
                                  TListenerType::ltNewpos6, 0);
  ASSERT_EQ(Number("3"), "P-1");
  Release();
  ASSERT_TRUE(WaitFor([&] { return Queue.Pending() == 0 && Forwards().size() == 2; }));
  EXPECT_EQ(Number("3"), "P-1");
  EXPECT_TRUE(WaitFor([&] {
    return test::ReadLogFiles(Root.Path(), "OrdersAdapter_")
               .find("arrived before the current order of workstation 3: it does not replace it") != std::string::npos;
  }));
}

// A stored order whose forward fails was still handed over: it is cleared, and the next
// event neither hands it over nor forwards it again. The forward's XML is a debug line.
TEST_F(MessagesControllerTest, AStoredOrderWhoseForwardFailsIsClearedAllTheSame) {
  Queue.SetForwardOrder(true);
  Queue.SetForwardAddress("127.0.0.1");
  Queue.SetForwardPort(4000);
  CurrentLoggerManager()->SetVerbosityLevel(TVerbosityLevel::vlDebug);
  Queue.SetForwardSender([this](TNP6IntegratorTCPMessage& Request) {
    Sender()(Request);
    if (Request.Message.find("A-18") != std::string::npos) throw Exception("the host is gone");
  });
  ASSERT_TRUE(Queue.AddMessage(kStored, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(Queue.AddMessage(R"({TenderPageDetected:false})", TPosMessageType::pmtBrainPosTotal));
  ASSERT_TRUE(WaitFor([&] { return Queue.Pending() == 0 && Forwards().size() == 2; }));
  EXPECT_NE(Forwards()[1].Message.find("ReceiptNumber=\"\""), std::string::npos) << Forwards()[1].Message;
  EXPECT_TRUE(WaitFor([&] { return QueueLog().find("[DEBUG] : " + Forwards()[0].Message) != std::string::npos; }))
      << QueueLog();
  CurrentLoggerManager()->SetVerbosityLevel(TVerbosityLevel::vlNormal);
}

TEST_F(MessagesControllerTest, GenericOrdersKeepTheirFormatAndTheListenerTypeStays) {
  const TListenerType before = Controller->GetListenerType();
  ASSERT_TRUE(Queue.AddMessage("<Order><Header ReceiptNumber=\"G-1\" WorkstationID=\"4\"/><Items/></Order>",
                               TPosMessageType::pmtGenericXml));
  ASSERT_TRUE(WaitFor([&] { return Number("4") == "G-1"; }));
  EXPECT_EQ(Controller->GetListenerType(), before);
  ASSERT_TRUE(Queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  EXPECT_TRUE(WaitFor([&] { return Number("3") == "A-17"; }));
}

TEST_F(MessagesControllerTest, AForwardThatHangsNeverStallsTheProducers) {
  Queue.SetForwardOrder(true);
  Queue.SetForwardAddress("10.255.255.1");
  Queue.SetForwardPort(9);
  Hold();
  ASSERT_TRUE(Queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(WaitFor([&] { return Forwards().size() == 1; }));  // the queue thread now hangs in it
  // The producers finish while the forward still hangs: none waits for it.
  auto produced = std::async(std::launch::async, [this] {
    for (int i = 0; i < 1000; ++i)
      if (!Queue.AddMessage(R"({"PageIdentifier":"P"})", TPosMessageType::pmtBrainPosPage)) return false;
    return true;
  });
  const bool finished = produced.wait_for(test::kExpectedWithin) == std::future_status::ready;
  Release();
  ASSERT_TRUE(finished) << "a producer waited for the hanging forward";
  EXPECT_TRUE(produced.get());
  EXPECT_TRUE(WaitFor([&] { return Queue.Pending() == 0; }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(Forwards().size(), 1001u);
}

TEST_F(MessagesControllerTest, QueuedTextIsBoundedInBytes) {
  TMessagesController queue(64 * 1024);
  queue.SetForwardSender(Sender());
  queue.SetForwardOrder(true);
  queue.SetForwardAddress("127.0.0.1");
  queue.SetForwardPort(4000);
  Hold();
  ASSERT_TRUE(queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  ASSERT_TRUE(WaitFor([&] { return Forwards().size() == 1; }));  // the queue thread now waits in it
  const std::string page = R"({"PageIdentifier":")" + std::string(16 * 1024, 'p') + R"("})";
  size_t accepted = 0;
  while (accepted < 10 && queue.AddMessage(page, TPosMessageType::pmtBrainPosPage)) ++accepted;
  EXPECT_EQ(accepted, 3u);  // with the order in hand, 64 KiB hold three pages
  Release();
  EXPECT_TRUE(WaitFor([&] { return queue.Pending() == 0; }));
  EXPECT_TRUE(queue.AddMessage(page, TPosMessageType::pmtBrainPosPage)) << "room again once processed";
}

// The routes read each body once and queue the reading with the text: the queue thread
// and the importer use that reading and never read the text again.
TEST_F(MessagesControllerTest, AnEventsReadingIsUsedAndItsTextNotReadAgain) {
  TPOSMessage message(kOrder, TPosMessageType::pmtBrainPosOrder);
  nlohmann::ordered_json reading = nlohmann::ordered_json::parse(kOrder);
  reading["OrderNumber"] = "R-1";  // what only the reading says
  message.SetEvent(reading);
  ASSERT_TRUE(Queue.AddMessage(std::move(message)));
  EXPECT_TRUE(WaitFor([&] { return Number("3") == "R-1"; }));
}

// Text read in the queue is read once, by the lenient reader the importer uses, for the
// checks and the import alike: relaxed JSON is classified, kept and imported.
TEST_F(MessagesControllerTest, TextQueuedWithoutItsReadingIsReadOnceAndLeniently) {
  for (const char* text : {kOrder, R"({OrderState:{}, OrderNumber:'A-17', /* note */})"}) {
    SCOPED_TRACE(text);
    const TPOSMessage classified(text);
    EXPECT_EQ(classified.MessageType, TPosMessageType::pmtBrainPosOrder);
    ASSERT_TRUE(classified.Event);
    EXPECT_EQ((*classified.Event)["OrderNumber"], "A-17");
  }

  ASSERT_TRUE(Queue.AddMessage(kOrder));
  ASSERT_TRUE(WaitFor([&] { return Number("3") == "A-17"; }));
  ASSERT_TRUE(Queue.AddMessage(R"({OrderNumber:"A-19",WorkstationId:"3",OrderState:{},})",
                               TPosMessageType::pmtBrainPosOrder));
  EXPECT_TRUE(WaitFor([&] { return Number("3") == "A-19"; }));
}

// A message's bytes are its text and its reading: the queue's byte bound counts both.
TEST_F(MessagesControllerTest, QueuedReadingsCountTowardsTheByteBound) {
  const std::string page = R"({"PageIdentifier":")" + std::string(16 * 1024, 'p') + R"("})";
  TPOSMessage read(page, TPosMessageType::pmtBrainPosPage);
  read.SetEvent(nlohmann::ordered_json::parse(page));
  EXPECT_GT(read.Bytes(), 2 * 16 * 1024);
  EXPECT_EQ(TPOSMessage(page, TPosMessageType::pmtBrainPosPage).Bytes(), page.size());
  const struct {
    size_t Bound;
    bool Accepted;
  } cases[] = {{page.size() + 1024, false}, {read.Bytes(), true}};
  for (const auto& c : cases) {
    TMessagesController queue(c.Bound);
    EXPECT_EQ(queue.AddMessage(read), c.Accepted) << c.Bound;
  }
}

TEST_F(MessagesControllerTest, WithoutForwardTargetTheLineSaysSo) {
  Queue.SetForwardOrder(true);
  Queue.SetForwardPort(0);
  ASSERT_TRUE(Queue.AddMessage(kOrder, TPosMessageType::pmtBrainPosOrder));
  EXPECT_TRUE(WaitFor([&] { return QueueLog().find("Can not forward message TCP to :0") != std::string::npos; }))
      << QueueLog();
  EXPECT_TRUE(Forwards().empty());
  // Busy and outage states are not handled: nothing handed over, nothing forwarded.
  ASSERT_TRUE(Queue.AddMessage(R"({"DriveThruBusyStatus":1})"));
  ASSERT_TRUE(Queue.AddMessage("not json"));
  // An event that is no JSON object is skipped, not handed over again.
  ASSERT_TRUE(Queue.AddMessage("[1,2]", TPosMessageType::pmtBrainPosPage));
  EXPECT_TRUE(WaitFor([&] { return Queue.Pending() == 0; }));
  EXPECT_EQ(test::CountOf(QueueLog(), "Can not forward message TCP to :0"), 1u);
  EXPECT_TRUE(WaitFor([&] { return QueueLog().find("Can not process message (SKIP):[1,2]") != std::string::npos; }));
}

}  // namespace
}  // namespace korva
