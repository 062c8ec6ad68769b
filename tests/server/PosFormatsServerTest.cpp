// The unframed POS formats against the real server program: NP6 extended, Micros and
// Simphony documents on the POS port of a running KorvaServer, one server per listener
// type, as a restaurant configures it, with a display (ScreenFeed) following the
// workstation the documents are filed under.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/platform/CodePage.h"
#include "support/PosClient.h"
#include "support/SampleDocuments.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kLog[] = "OrdersAdapter_";

// The document copies of one prefix under Data/NP6.
size_t Copies(const std::string& Folder, const std::string& Prefix) {
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(Folder + "Data/NP6", ec))
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(Prefix)) ++count;
  return count;
}

void SendUnframed(uint16_t Port, const std::string& Bytes) {
  TPosClient pos;
  pos.Connect(Port);
  pos.Send(Bytes);
  pos.ShutdownSend();
  EXPECT_TRUE(pos.WaitClosed());
}

struct TFormat {
  int ListenerType;
  std::string MicrosPeer;               // the one peer of the Micros IP table (workstation 7)
  std::string Workstation;              // whose entry each document becomes
  std::vector<std::string> Documents;   // each becomes the workstation's entry
  std::vector<std::string> Inserted;    // the controller's log line of each, in order
  std::string Number;                   // the order number the display shows
  std::vector<std::string> States;      // the order state the display shows after each
  std::string Prefix;                   // of the copies
  std::string Bad;                      // a document whose import fails
  std::string Error;                    // what the listener logs for it
};

// The display's text of one order: its number and state.
void ExpectDisplayed(TWsClient& Display, const std::string& Number, const std::string& State) {
  const std::optional<std::string> text = Display.Next();
  ASSERT_TRUE(text) << "no order " << Number << " with state " << State;
  const json order = json::parse(*text);
  EXPECT_EQ(order.value("OrderNumber", ""), Number) << *text;
  EXPECT_EQ(order.value("OrderState", ""), State) << *text;
}

TEST(PosFormatsServerTest, EachFormatBecomesOrdersShownOnTheDisplayAndBadDocumentsChangeNothing) {
  std::string micros(kMicrosOrder);
  micros.replace(micros.find("Fries"), 5, "Frites \xE0 part");  // 8-bit code page
  std::string badStatus(kNP6ExtendedOrder);
  badStatus.replace(badStatus.find(R"(status="64")"), 11, R"(status="open")");
  const std::string grillFirst = R"(<CODItems><Item Seq="1" IsGrill="1"/><Item Seq="2" Type="M"/></CODItems>)";
  const std::string microsError = "ImportOrder error : List index out of bounds (-1)";
  const TFormat formats[] = {
      {4, "127.0.0.1", "12", {std::string(kNP6ExtendedOrder)}, {"Order 1042 / 2021-07-20 00:00:00  [State=3] inserted!"},
       "1042", {"3"}, "NP6ExtOrder_", badStatus, "ImportOrder error : 'open' is not a valid integer value"},
      {0, "127.0.0.1", "7", {micros}, {"[State=2] inserted!"}, "", {"2"}, "MicrosOrder_", grillFirst, microsError},
      {0, "10.0.0.5", "1", {micros}, {"[State=2] inserted!"}, "", {"2"}, "MicrosOrder_", grillFirst, microsError},
      {7, "127.0.0.1", "4", SimphonyCheckEvents("4"),
       {"[State=0] inserted!", "[State=1] inserted!", "[State=1] inserted!", "[State=2] inserted!",
        "[State=3] inserted!", "[State=5] inserted!"},
       "1234", {"0", "1", "1", "2", "3", "5"}, "SimphonyOrder_",
       "<SimphonyPosApi_Event><eventBody/></SimphonyPosApi_Event>",
       "ImportOrder error : Data mallformed! Missing header node"},
  };
  for (const TFormat& format : formats) {
    SCOPED_TRACE(std::to_string(format.ListenerType) + " from " + format.MicrosPeer);
    TServerProcess server;
    server.SetSetting("OrderAdapter", "NP6Adapter", "ListenerType", std::to_string(format.ListenerType));
    server.SetSettingsGroup("OrderAdapter", "NP6Adapter", "MicrosIPMapTable", {{format.MicrosPeer, "7"}});
    TScreenFeedDisplays displays(server, {{"GenericApp", format.Workstation}});
    server.Start({"-autostart"});
    ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log() << server.Stderr();
    ASSERT_TRUE(displays.WaitStarted()) << server.Log("CODPlugin_");
    TWsClient display;
    displays.Connect(display, "/genericapp");

    size_t inserted = 0;
    for (size_t i = 0; i < format.Documents.size(); ++i) {
      SendUnframed(server.PosPort(), format.Documents[i]);  // one connection per document
      ASSERT_TRUE(server.WaitLogCount("] inserted!", ++inserted, kLog)) << server.Log(kLog);
      ExpectDisplayed(display, format.Number, format.States[i]);
    }
    EXPECT_TRUE(InOrder(server.Log(kLog), format.Inserted)) << server.Log(kLog);

    SendUnframed(server.PosPort(), format.Bad);
    EXPECT_TRUE(server.WaitLog(format.Error, "XMLTCPListener_")) << server.Log("XMLTCPListener_");
    SendUnframed(server.PosPort(), format.Documents[0]);  // still serving
    ASSERT_TRUE(server.WaitLogCount("] inserted!", ++inserted, kLog));
    ExpectDisplayed(display, format.Number, format.States[0]);  // the failed import showed nothing
    // The copies are written beside the road: wait for them.
    EXPECT_TRUE(WaitFor([&] { return Copies(server.Folder(), format.Prefix) == format.Documents.size() + 2; }))
        << Copies(server.Folder(), format.Prefix);

    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(server));
  }
}

}  // namespace
}  // namespace korva::test
