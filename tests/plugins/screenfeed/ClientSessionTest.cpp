// A display session's order texts against a host whose current entry is given by the
// test: an entry without an order gives nothing to push (and no error), while the order
// call of the REST road still reports it.
#include "plugins/screenfeed/ClientSession.h"

#include <gtest/gtest.h>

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

class THost final : public TComponentObject<Answers<IPluginManager>, IPluginManager> {
 public:
  TOneEntryController Orders;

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

  THost Host;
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

}  // namespace
}  // namespace korva
