// A display session's orders against a host whose current entry is given by the test: an
// order change records the state of the entry it is handed without reading the host, an
// entry without an order shows nothing (and no error), while the order call of the REST
// road still reports it.
#include "plugins/screenfeed/ClientSession.h"

#include <algorithm>

#include <gtest/gtest.h>


#include "common/Interface.h"
#include "common/interfaces/IPluginManager.h"
#include "intake/OrderEntry.h"
#include "plugins/screenfeed/ScreenFeedHost.h"
#include "support/NP6ControllerStub.h"
#include "support/PluginHostStub.h"
#include "support/PosClient.h"

namespace korva {
namespace {

// A host whose order controller is a TController.
template <class TController>
class THostOf final : public test::TPluginHostStub {
 public:
  THostOf() { OrderController = IPtr<INP6Controller>(&Orders); }
  TController Orders;
};

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHostPluginManager(IPtr<IPluginManager>(&Host)); }
  void TearDown() override { SetHostPluginManager(nullptr); }

  static IPtr<TClientSession> Session(const std::string& Workstations) {
    return IPtr<TClientSession>(new TClientSession(nullptr, Workstations, {}, 30000));
  }

  THostOf<test::TOneEntryController> Host;
};

TEST_F(ClientSessionTest, AnEntryWithoutAnOrderShowsNothing) {
  // A format without an importer: the entry keeps the document but has no order.
  Host.Orders.Entry = TOrderEntry::Create("<Elog/>", TListenerType::ltElog);
  ASSERT_FALSE(Host.Orders.Entry->GetOrder());
  const IPtr<TClientSession> session = Session("*");
  EXPECT_TRUE(session->OrderChanged("1"));
  uint64_t changes = 0;
  EXPECT_EQ(session->ShownOrder(changes), nullptr);
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(session->GetStatusJSON(true)["orderState"], "");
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

// The state an order change records and the order its displays are shown come from the
// one entry the change was read as, whatever the host holds by then.
TEST_F(ClientSessionTest, AnOrderChangeRecordsTheStateOfTheEntryItIsHanded) {
  std::string paid = test::SampleNp6Order(88, "W1");
  paid.replace(paid.find("TOTALED"), 7, "PAID");
  Host.Orders.Entry = TOrderEntry::Create(test::SampleNp6Order(77, "W1"), TListenerType::ltNewpos6);
  const IPtr<IOrderEntry> changed = TOrderEntry::Create(paid, TListenerType::ltNewpos6);
  const auto shown = std::make_shared<const TRenderedOrder>(TRenderedOrder{changed, "rendered 88"});
  const IPtr<TClientSession> session = Session("w1");
  uint64_t before = 0;
  ASSERT_EQ(session->ShownOrder(before), nullptr);

  EXPECT_FALSE(session->TakeOrderChange("W2", changed, shown)) << "a workstation it does not follow";
  EXPECT_EQ(session->GetStatusJSON(true)["order"], false);
  EXPECT_TRUE(session->TakeOrderChange("W1", changed, shown)) << "ids are compared ignoring case";
  const auto status = session->GetStatusJSON(true);
  EXPECT_EQ(status["order"], true);
  EXPECT_EQ(status["orderState"], "PAID") << "the handed entry's state, not the host's newest";
  EXPECT_EQ(session->GetWorkstationId(), "W1");
  EXPECT_EQ(*TextOf(session->ShownOrder(before)), "rendered 88");

  const auto older = std::make_shared<const TRenderedOrder>(TRenderedOrder{Host.Orders.Entry, "rendered 77"});
  EXPECT_EQ(session->ShowUnlessChanged(older, before - 1), shown) << "a display's first order never replaces a change";
  EXPECT_EQ(session->ShowUnlessChanged(older, before), older);
  EXPECT_EQ(Host.Orders.OpenReads, 0);
}

// A channel is listed when its id, as written, stands between two commas of the list.
TEST(ClientSessionSensors, AChannelListNamesTheIdsBetweenItsCommas) {
  const struct {
    const char* List;
    std::vector<uint16_t> Listed, Unlisted;
  } cases[] = {
      {"", {0, 1, 7, 65535}, {}},
      {",", {}, {0, 1}},
      {",2,7,", {2, 7}, {0, 1, 3, 27, 72}},
      {"2,7,", {7}, {2}},  // the first part has no comma before it
      {",2,7", {2}, {7}},
      {",0,65535,65536,", {0, 65535}, {1}},
      {",07,+7,-7, 7,7 ,x,,", {}, {0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.List);
    const TChannelFilter filter(c.List);
    for (const uint16_t id : c.Listed) EXPECT_TRUE(filter.Contains(id)) << id;
    for (const uint16_t id : c.Unlisted) EXPECT_FALSE(filter.Contains(id)) << id;
  }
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
