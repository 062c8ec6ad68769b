// The road of the unframed POS formats over real sockets: a listener and NP6 controller
// with the server's own settings controller and importers, POS clients that connect,
// write one document and close, as the POS systems do.
#include <gtest/gtest.h>

#include <mutex>

#include "common/DateTime.h"
#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/platform/CodePage.h"
#include "common/platform/FileSystem.h"
#include "intake/NP6Controller.h"
#include "intake/Order.h"
#include "intake/XMLTCPListener.h"
#include "server/MessageRegistry.h"
#include "server/SettingsController.h"
#include "support/BusRecorder.h"
#include "support/LogFiles.h"
#include "support/PosClient.h"
#include "support/SampleDocuments.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::WaitFor;

// Settings of the test server whose Micros peer table lists one peer.
std::string SettingsWithMicrosPeer(const std::string& peer, const std::string& workStation) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Configurations>
  <Configuration Type="OrderAdapter">
    <Section Name="NP6Adapter">
      <ParamGroup Name="MicrosIPMapTable">
        <Parameter Name=")" + peer + R"(" Value=")" + workStation + R"("/>
      </ParamGroup>
    </Section>
  </Configuration>
</Configurations>
)";
}

// What a reader sees of a workstation's current entry.
struct TEntryView {
  bool Exists = false;
  std::string Document, Number, State, Name;
  size_t Lines = 0;
};

class PosFormatsRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Data.Path());
    test::WriteFile(Program.Path() + "/Config/settings.xml", SettingsWithMicrosPeer("127.0.0.1", "7"));
    Registry = IPtr<IMessageRegistry>(new TMessageRegistry(1000));
    Controller = IPtr<TNP6Controller>(new TNP6Controller(Data.Path()));
    LoadSettings();
    Recorder = std::make_unique<test::TBusRecorder>(Controller.get());
  }
  void TearDown() override {
    Recorder.reset();
    Controller->SetActive(false);
  }

  // The server's settings controller on the data folder's settings file (copied from
  // the program's when missing), read once.
  void LoadSettings() {
    IPtr<ISettingsController> settings(new TSettingsController("", Data.Path(), Program.Path()));
    TNP6ControllerServices services;
    services.Settings = [settings] { return settings; };
    services.MessageRegistry = [this] { return Registry; };
    Controller->SetServices(services);
  }
  void Start(TListenerType type) {
    Controller->SetPort(0);
    Controller->SetListenerType(type);
    Controller->SetActive(true);
    ASSERT_TRUE(Controller->GetActive());
  }
  // One connection: the document's bytes, then the close.
  void Send(const std::string& bytes) {
    test::TPosClient pos;
    pos.Connect(Controller->ListeningPort());
    pos.Send(bytes);
    pos.ShutdownSend();
    EXPECT_TRUE(pos.WaitClosed());
  }
  std::vector<test::TSeen> WaitForSeen(size_t count) { return Recorder->Wait(count); }
  TEntryView Entry(const std::string& workStation) {
    IPtr<IOrderEntry> entry;
    Controller->GetOrderEntry(workStation, entry);
    TOrderEntriesReadGuard guard(Controller.get());
    TEntryView view;
    if (!entry || !entry->GetOrder()) return view;
    const TOrder& order = *entry->GetOrder();
    view = {true, entry->GetOrderDocument(), order.OrderNumber(), order.OrderState(), "", order.Items().size()};
    if (!order.Items().empty()) view.Name = order.Items().back()->Name();
    return view;
  }
  size_t Copies(const std::string& prefix) {
    return ListFiles(Controller->DataFolder() + FormatDateTime("yymmdd", Now()) + "/", prefix + "*.xml", false).size();
  }
  // The text the road keeps and announces: the decoded document without its declared
  // 8-bit encoding.
  static std::string Kept(std::string document) {
    RemoveDeclaredEncoding(document);
    return document;
  }
  // Waits for notifications 16 (the document) and 8 (the workstation), in this order,
  // after those seen so far.
  void ExpectAnnounced(size_t before, const std::string& document, const std::string& workStation) {
    const auto seen = WaitForSeen(before + 2);
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].Message, pnNewOrderDocument);
    EXPECT_EQ(seen[before].Params, Kept(document));
    EXPECT_EQ(seen[before + 1].Message, pnOrderEntryChanged);
    EXPECT_EQ(seen[before + 1].Params, R"({"workstationid":")" + workStation + R"("})");
  }

  test::TempFolder Data, Program;
  IPtr<IMessageRegistry> Registry;
  IPtr<TNP6Controller> Controller;
  std::unique_ptr<test::TBusRecorder> Recorder;
};

TEST_F(PosFormatsRoadTest, Np6ExtendedDocumentBecomesTheWorkstationsEntry) {
  Start(TListenerType::ltNewpos6Extended);
  const std::string document(test::kNP6ExtendedOrder);  // UTF-8 on the wire
  Send(document);
  ExpectAnnounced(0, document, "12");
  const TEntryView entry = Entry("12");
  ASSERT_TRUE(entry.Exists);
  EXPECT_EQ(entry.Document, Kept(document));
  EXPECT_EQ(entry.Number, "1042");
  EXPECT_EQ(entry.State, "3");
  EXPECT_EQ(entry.Lines, 2u);
  EXPECT_EQ(entry.Name, "Crème burger");
  EXPECT_TRUE(WaitFor([&] { return Copies("NP6ExtOrder_") == 1u; }));
}

TEST_F(PosFormatsRoadTest, MicrosDocumentIsFiledUnderThePeersWorkstation) {
  Start(TListenerType::ltMicros);
  std::string document(test::kMicrosOrder);
  document.replace(document.find("Fries"), 5, "Frites \xE0 part");  // the 8-bit code page on the wire
  const std::string text = AnsiToUtf8(document);

  Send(document);  // from 127.0.0.1, in the peer table: workstation 7
  ExpectAnnounced(0, text, "7");

  // Another table, without this peer; it is read when Micros is chosen anew.
  Controller->SetActive(false);
  test::WriteFile(Data.Path() + "/Config/settings.xml", SettingsWithMicrosPeer("10.0.0.5", "7"));
  LoadSettings();
  Controller->SetListenerType(TListenerType::ltNewpos6);
  Start(TListenerType::ltMicros);
  Send(document);  // an unknown peer: workstation 1
  ExpectAnnounced(2, text, "1");

  const TEntryView entry = Entry("1");
  ASSERT_TRUE(entry.Exists);
  EXPECT_EQ(entry.Document, Kept(text));
  EXPECT_EQ(entry.State, "2");
  EXPECT_EQ(entry.Lines, 2u);  // grill and side line folded under the menu
  IPtr<IOrderEntry> kept;
  Controller->GetOrderEntry("1", kept);
  TOrderEntriesReadGuard guard(Controller.get());
  EXPECT_EQ(kept->GetOrder()->Items()[0]->Items()[1]->Name(), "Frites \xC3\xA0 part");
  guard.Release();
  EXPECT_TRUE(WaitFor([&] { return Copies("MicrosOrder_") == 2u; }));
}

TEST_F(PosFormatsRoadTest, SimphonyEventsEachBecomeTheWorkstationsEntry) {
  Start(TListenerType::ltSimphony);
  const auto events = test::SimphonyCheckEvents("4");
  const char* states[] = {"0", "1", "1", "2", "3", "5"};
  for (size_t i = 0; i < events.size(); ++i) {
    Send(events[i]);  // one connection per event, sent as soon as the last is announced
    ExpectAnnounced(2 * i, events[i], "4");
    const TEntryView entry = Entry("4");
    ASSERT_TRUE(entry.Exists) << i;
    EXPECT_EQ(entry.Document, Kept(events[i])) << i;
    EXPECT_EQ(entry.State, states[i]) << i;
    EXPECT_EQ(entry.Number, "1234") << i;
  }
  const TEntryView last = Entry("4");
  EXPECT_EQ(last.Lines, 1u);  // the burger, its grill line nested under it
  EXPECT_EQ(last.Name, "Cheeseburger");
  EXPECT_TRUE(WaitFor([&] { return Copies("SimphonyOrder_") == 6u; }));
}

TEST_F(PosFormatsRoadTest, FailedImportsKeepTheEntryAndTheServerServing) {
  struct TCase {
    TListenerType Type;
    std::string Good, Bad;
    const char* Error;
    const char* WorkStation;
  };
  std::string badStatus(test::kNP6ExtendedOrder);
  badStatus.replace(badStatus.find(R"(status="64")"), 11, R"(status="open")");
  const TCase cases[] = {
      {TListenerType::ltNewpos6Extended, std::string(test::kNP6ExtendedOrder), badStatus,
       "ImportOrder error : 'open' is not a valid integer value", "12"},
      {TListenerType::ltMicros, std::string(test::kMicrosOrder),
       R"(<CODItems><Item Seq="1" IsGrill="1"/><Item Seq="2" Type="M"/></CODItems>)",
       "ImportOrder error : List index out of bounds (-1)", "7"},
      {TListenerType::ltSimphony, test::SimphonyCheckEvents("4")[0],
       "<SimphonyPosApi_Event><eventBody/></SimphonyPosApi_Event>",
       "ImportOrder error : Data mallformed! Missing header node", "4"},
  };
  size_t seen = 0;
  for (const TCase& c : cases) {
    Controller->SetActive(false);
    Start(c.Type);
    Send(c.Good);
    ExpectAnnounced(seen, c.Good, c.WorkStation);
    seen += 2;
    const TEntryView before = Entry(c.WorkStation);
    ASSERT_TRUE(before.Exists);

    Send(c.Bad);
    EXPECT_TRUE(test::WaitForLogText(Data.Path(), "XMLTCPListener_", c.Error)) << c.Error;
    EXPECT_EQ(Entry(c.WorkStation).Document, before.Document);
    EXPECT_EQ(WaitForSeen(seen).size(), seen);  // nothing announced

    Send(c.Good);  // still serving
    ExpectAnnounced(seen, c.Good, c.WorkStation);
    seen += 2;
  }
}

}  // namespace
}  // namespace korva
