// A display session's order texts against a host whose current entry is given by the
// test: an entry without an order gives nothing to push (and no error), while the order
// call of the REST road still reports it.
#include "plugins/screenfeed/ClientSession.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <map>

#include "common/Interface.h"
#include "common/interfaces/IPluginManager.h"
#include "intake/OrderEntry.h"
#include "plugins/screenfeed/ScreenFeedHost.h"
#include "support/NP6ControllerStub.h"
#include "support/PosClient.h"

namespace korva {
namespace {

// An order controller whose newest entry is Entry, for every workstation; counts the
// read locks it hands out and gets back.
class TOneEntryController final
    : public test::TNP6ControllerStub<TComponentObject<Answers<INP6Controller>, INP6Controller>> {
 public:
  IPtr<IOrderEntry> Entry;
  int OpenReads = 0;

  void GetOrderEntry(const std::string&, IPtr<IOrderEntry>& AEntry) override {
    ++OpenReads;
    AEntry = Entry;
  }
  void GetLastOrderEntry(const std::vector<std::string>&, IPtr<IOrderEntry>& AEntry) override {
    ++OpenReads;
    AEntry = Entry;
  }
  void ReleaseOrderEntries() override { --OpenReads; }
};

// A host whose order controller is a TController.
template <class TController>
class THostOf final : public TComponentObject<Answers<IPluginManager>, IPluginManager> {
 public:
  TController Orders;

  IPtr<INP6Controller> GetNP6Controller() override { return IPtr<INP6Controller>(&Orders); }
  IPtr<ISensorManager> GetSensorManager() override { return nullptr; }
  IPtr<ICoreDataController> GetCoreDataController() override { return nullptr; }
  IPtr<ISettingsController> GetSettingsController() override { return nullptr; }
  IPtr<IMessageRegistry> GetMessageRegistry() override { return nullptr; }
  bool IsSDKAvailable() override { return false; }
  IPtr<IPexalController> GetSDKController() override { return nullptr; }
};

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHostPluginManager(IPtr<IPluginManager>(&Host)); }
  void TearDown() override { SetHostPluginManager(nullptr); }

  static IPtr<TClientSession> Session(const std::string& Workstations) {
    return IPtr<TClientSession>(new TClientSession(nullptr, Workstations, {}, 30000));
  }

  THostOf<TOneEntryController> Host;
};

TEST_F(ClientSessionTest, AnEntryWithoutAnOrderGivesNothingToPush) {
  // A format without an importer: the entry keeps the document but has no order.
  Host.Orders.Entry = TOrderEntry::Create("<Elog/>", TListenerType::ltElog);
  ASSERT_FALSE(Host.Orders.Entry->GetOrder());
  const IPtr<TClientSession> session = Session("*");
  EXPECT_TRUE(session->OrderChanged("1"));
  TOrderTextCache cache;
  EXPECT_EQ(session->GetOrderTextShared(cache), nullptr);
  EXPECT_THROW(
      {
        try {
          session->GetOrderText();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Parsing error. Cannot import order prior to transform");
          throw;
        }
      },
      Exception);
  EXPECT_EQ(Host.Orders.OpenReads, 0) << "every read lock is given back";
}

TEST_F(ClientSessionTest, SessionsShowingTheSameEntryShareOneRenderedText) {
  Host.Orders.Entry = TOrderEntry::Create(test::SampleNp6Order(77, "3"), TListenerType::ltNewpos6);
  const IPtr<TClientSession> first = Session("3"), second = Session("*");
  TOrderTextCache cache;
  const auto text = first->GetOrderTextShared(cache);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("OrderNumber":"77")"), std::string::npos) << *text;
  EXPECT_EQ(second->GetOrderTextShared(cache), text) << "rendered once, the same bytes for both";
  EXPECT_EQ(first->GetOrderText(), *text);
  Host.Orders.Entry = nullptr;
  EXPECT_EQ(first->GetOrderText(), "");
  EXPECT_EQ(Host.Orders.OpenReads, 0);
}

// An order entry living in one of the slots of TRecyclingController: when its last
// reference goes, its slot is free again and the next entry is made at the same address,
// the way the allocator hands a freed entry's memory to the next one.
class TSlotEntry final : public IOrderEntry {
 public:
  IPtr<IOrderEntry> Inner;  // the entry this one stands for; empty while the slot is free
  int32_t References = 0;

  bool QueryInterface(const TGUID&, void** Obj) override {
    *Obj = nullptr;
    return false;
  }
  int32_t AddRef() override { return ++References; }
  int32_t Release() override {
    if (--References == 0) Inner = nullptr;
    return References;
  }
  TOrder* GetOrder() override { return Inner->GetOrder(); }
  std::string GetOrderDocument() override { return Inner->GetOrderDocument(); }
  TDateTime GetTimeStamp() override { return Inner->GetTimeStamp(); }
  std::string GetDocumentMD5() override { return Inner->GetDocumentMD5(); }
};

// An order controller that keeps no entry itself: each read makes the newest entry of the
// asked workstation in the first free slot, so a released entry's address is reused.
class TRecyclingController final
    : public test::TNP6ControllerStub<TComponentObject<Answers<INP6Controller>, INP6Controller>> {
 public:
  std::map<std::string, IPtr<IOrderEntry>> Newest;  // by workstation
  TSlotEntry Slots[2];

  void GetLastOrderEntry(const std::vector<std::string>& WorkStations, IPtr<IOrderEntry>& AEntry) override {
    AEntry = nullptr;
    for (TSlotEntry& slot : Slots)
      if (slot.References == 0) {
        slot.Inner = Newest.at(WorkStations.front());
        AEntry = IPtr<IOrderEntry>(&slot);
        return;
      }
  }
};

TEST(ClientSessionPush, EachSessionOfAChangeGetsTheTextOfItsOwnEntry) {
  THostOf<TRecyclingController> host;
  host.Orders.Newest["1"] = TOrderEntry::Create(test::SampleNp6Order(101, "1"), TListenerType::ltNewpos6);
  host.Orders.Newest["2"] = TOrderEntry::Create(test::SampleNp6Order(202, "2"), TListenerType::ltNewpos6);
  SetHostPluginManager(IPtr<IPluginManager>(&host));
  const IPtr<TClientSession> lane1(new TClientSession(nullptr, "1", {}, 30000));
  const IPtr<TClientSession> lane2(new TClientSession(nullptr, "2", {}, 30000));
  {
    TOrderTextCache cache;
    const auto first = lane1->GetOrderTextShared(cache);
    const auto second = lane2->GetOrderTextShared(cache);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find(R"("OrderNumber":"101")"), std::string::npos) << *first;
    EXPECT_NE(second->find(R"("OrderNumber":"202")"), std::string::npos)
        << "a new entry at the address of a released one is not the same entry: " << *second;
  }
  for (const TSlotEntry& slot : host.Orders.Slots) EXPECT_EQ(slot.References, 0) << "the walk lets its entries go";
  SetHostPluginManager(nullptr);
}

TEST(ClientSessionNames, ApplicationIdsBecomeSafeFileNameParts) {
  EXPECT_EQ(SanitizeFileNamePart("GENERICAPP"), "GENERICAPP");
  EXPECT_EQ(SanitizeFileNamePart("X.Y-Z_1"), "X.Y-Z_1");
  EXPECT_EQ(SanitizeFileNamePart("../../EVIL"), ".__.__EVIL");
  for (const std::string& id : std::vector<std::string>{"..", "...", "/", "A/B\\C", "LANE 1\r\n", std::string("NUL\0X", 5), "\xC3\xA9T\xC3\xA9"}) {
    const std::string part = SanitizeFileNamePart(id);
    EXPECT_EQ(part.size(), id.size()) << id;
    EXPECT_EQ(part.find(".."), std::string::npos) << part;
    EXPECT_EQ(part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-"),
              std::string::npos)
        << part;
  }
  const IPtr<TClientSession> session(new TClientSession(nullptr, "*", {}, 30000));
  session->SetSessionKey("../../EVIL");
  EXPECT_EQ(session->LogTopic(), "ClientSession_.__.__EVIL_");
  EXPECT_EQ(session->GetSessionKey(), "../../EVIL") << "the key itself stays as the display sent it";
}

// Messages posted to a session that is never polled: the oldest go beyond either bound,
// the newest stay in their order, and a full poll still names every list.
TEST(ClientSessionMessages, PostsBeyondTheCountOrBytesBoundDropTheOldest) {
  using json = nlohmann::ordered_json;
  const std::string bulk(300 << 10, 'x');  // four of these are over the bytes bound
  const struct {
    const char* Name;
    int Posts;
    std::string Filler;
    size_t Kept;
  } cases[] = {
      {"a few small posts", 10, "", 10},
      {"many small posts", 1000, "", TJSONList::MaxMessages},
      {"large posts", 10, bulk, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const IPtr<TClientSession> session(new TClientSession(nullptr, "*", {}, 30000));
    for (int i = 0; i < c.Posts; ++i)
      session->AddMessage(i % 2 ? "buttonclick" : "selecteditem", json{{"n", i}, {"filler", c.Filler}});
    const json messages = session->GetStatusJSON(false)["messages"];
    std::vector<int> kept;
    for (const auto& [name, list] : messages.items())
      for (const json& message : list) kept.push_back(message["n"].get<int>());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), c.Kept);
    EXPECT_EQ(kept.front(), c.Posts - static_cast<int>(c.Kept)) << "the newest are kept";
    EXPECT_EQ(kept.back(), c.Posts - 1);
    EXPECT_EQ(messages.size(), std::min(c.Posts, 2));
    EXPECT_EQ(session->GetStatusJSON(false)["messages"], json({{"buttonclick", json::array()},
                                                                {"selecteditem", json::array()}}));
  }
  const IPtr<TClientSession> session(new TClientSession(nullptr, "*", {}, 30000));
  session->AddMessage("buttonclick", json{{"filler", std::string(TJSONList::MaxMessageBytes, 'x')}});
  EXPECT_EQ(session->GetStatusJSON(true)["messages"], json({{"buttonclick", json::array()}}))
      << "a message over the bound by itself is dropped";
}

}  // namespace
}  // namespace korva
