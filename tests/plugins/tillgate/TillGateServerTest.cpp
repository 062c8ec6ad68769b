// TillGate loaded by the real server program, driven with curl and openssl the way a REST
// POS talks to it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/LogFiles.h"
#include "support/PosClient.h"
#include "support/SampleDocuments.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"

namespace korva::test {
namespace {

constexpr char kTillGateLog[] = "RestPosAdapter_";
constexpr char kQueueLog[] = "TMessagesController";
constexpr char kOrdersLog[] = "OrdersAdapter_";
// The built-in body key as hex, as the POS side configures it.
constexpr char kKeyHex[] = "4b3072766154696c6c47617465233136";

constexpr char kOrderEvent[] =
    R"({"OrderNumber":"A-17","WorkstationId":"3","TotalAmount":1250,)"
    R"("OrderState":{"OrderStatus":"open","PaymentStatus":"unpaid"},)"
    R"("Items":[{"ItemQuantity":2,"ItemFriendlyName":"Burger","ItemPosName":"B1","ItemSubPrice":150,)"
    R"("Modifiers":[{"ModifierQuantity":1,"ModifierFriendlyName":"Cheese","ModifierPosName":"C","ModifierSubPrice":30}]},)"
    R"({"ItemQuantity":1,"ItemFriendlyName":"Fries","ItemPosName":"F1","ItemSubPrice":115,"IsPromo":true}],)"
    R"("Loyalty":{"Card":"1234"}})";

class TillGateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = FreePort();
    Server.InstallPlugin(KORVA_TILLGATE_MODULE);
    Server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                            {{"Enabled", "1"}, {"ListeningPort", std::to_string(Port)}, {"WorkstationId", "9"}});
  }
  void Start() {
    Server.Start();
    ASSERT_TRUE(Server.WaitAccepting(Port)) << Server.Log() << Server.Stderr();
  }
  // The status line of the answer to a request with Body (and extra curl arguments).
  std::string Post(const std::string& Path, const std::string& Body, std::vector<std::string> Extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "20", "-X", "POST", "--data-binary", Body};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(Port) + Path);
    const CommandResult result = RunCommand(argv);
    return result.Output.substr(0, result.Output.find("\r\n"));
  }
  bool WaitOrderLog(const std::string& Text) {
    return Server.WaitLog(Text, kOrdersLog, std::chrono::milliseconds(15000));
  }

  TServerProcess Server;
  uint16_t Port = 0;
};

TEST_F(TillGateServerTest, RoutesAnswerWithTheirReasonPhrases) {
  Start();
  struct Case {
    std::string Path, Body, Status;
  };
  const std::string success = R"(HTTP/1.1 200 { "Message": "success"})";
  const std::string noData = R"(HTTP/1.1 500 { "Message": "no data"})";
  const std::string invalidBody = R"(HTTP/1.1 500 {"Details":"Invalid body content"})";
  const std::vector<Case> cases = {
      {"/order_changed", R"({"PageIdentifier":"Main"})", success},
      {"/order_changed", "", noData},
      {"/page_changed", R"({"PageIdentifier":"Drinks"})", success},
      {"/page_changed", "", invalidBody},
      {"/page_changed", R"({"PageIdentifier":)", invalidBody},
      {"/tender_detected", R"({"TenderPageDetected":true})", success},
      {"/busy_status", R"({"DriveThruBusyStatus":1})", success},
      {"/outage_status", R"({"OutageItems":[]})", success},
      {"/outage_status", "[1,", invalidBody},
      {"/cod/pos_order", "<Order><Items/></Order>", success},
      {"/cod/pos_order", "", noData},
      {"/nothing", "x", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Post(c.Path, c.Body), c.Status) << c.Path << " " << c.Body;
  const std::string invalid = Post("/order_changed", "{\"a\":\n");
  EXPECT_TRUE(invalid.starts_with(R"(HTTP/1.1 500 {"Message":"Invalid json","Details":")")) << invalid;
  EXPECT_TRUE(invalid.ends_with(R"("})")) << invalid;
  EXPECT_TRUE(Server.WaitLog("Busy status received: {\"DriveThruBusyStatus\":1}", kTillGateLog));
}

TEST_F(TillGateServerTest, AnOrderBecomesTheCurrentEntryAndAStoredOrderIsClearedAfterIt) {
  Start();
  EXPECT_EQ(Post("/order_changed", kOrderEvent), R"(HTTP/1.1 200 { "Message": "success"})");
  ASSERT_TRUE(WaitOrderLog("A-17")) << Server.Log(kOrdersLog) << Server.Log(kQueueLog);
  EXPECT_TRUE(Server.WaitLog("AddOrderEntry finished!", kOrdersLog));

  // Stored: handed over in full, then the current order is empty; the next page change
  // is dropped, the one after it applied.
  std::string stored = kOrderEvent;
  stored.replace(stored.find("\"open\""), 6, "\"Stored\"");
  EXPECT_EQ(Post("/order_changed", stored), R"(HTTP/1.1 200 { "Message": "success"})");
  EXPECT_EQ(Post("/page_changed", R"({"PageIdentifier":"Start"})"), R"(HTTP/1.1 200 { "Message": "success"})");
  ASSERT_TRUE(Server.WaitLog("After order A-17. First page change event ignored! ", kQueueLog))
      << Server.Log(kQueueLog);
  EXPECT_EQ(Post("/page_changed", R"({"PageIdentifier":"Next"})"), R"(HTTP/1.1 200 { "Message": "success"})");
  // The page change after it is handed over with the cleared order (no number) and the
  // configured workstation.
  EXPECT_TRUE(WaitOrderLog("[State=3] inserted!")) << Server.Log(kOrdersLog);
}

TEST_F(TillGateServerTest, EncryptedOrdersAreDecryptedAndNeverLogged) {
  Start();
  TempFolder folder;
  const std::string secret = "<Order><Header ReceiptNumber=\"SECRET-77\" WorkstationID=\"5\"/><Items>"
                             "<Item Code=\"X\" Qty=\"1\" LongName=\"Hidden\"/></Items></Order>";
  const std::string plain = folder.Path() + "plain.xml", cipher = folder.Path() + "cipher.bin";
  std::ofstream(plain) << secret;
  ASSERT_EQ(RunCommand({"openssl", "enc", "-aes-128-ecb", "-K", kKeyHex, "-in", plain, "-out", cipher}).ExitCode, 0);
  std::ifstream in(cipher, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string hex;
  for (unsigned char c : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  const std::string success = R"(HTTP/1.1 200 { "Message": "success"})";
  const std::string invalidBody = R"(HTTP/1.1 500 {"Details":"Invalid body content"})";
  EXPECT_EQ(Post("/cod/pos_order", hex, {"-H", "encrypted: gdpr"}), success);
  ASSERT_TRUE(WaitOrderLog("SECRET-77")) << Server.Log(kOrdersLog);
  // Odd length, not hex, not whole blocks: refused, nothing queued.
  for (const std::string& bad : {hex.substr(1), std::string("zz") + hex.substr(2), hex.substr(0, 30)})
    EXPECT_EQ(Post("/cod/pos_order", bad, {"-H", "encrypted: GDPR"}), invalidBody);
  EXPECT_EQ(CountOf(Server.Log(kOrdersLog), "AddOrderEntry started!"), 1u);
  EXPECT_EQ(Server.Log(kTillGateLog).find("SECRET-77"), std::string::npos) << Server.Log(kTillGateLog);
  EXPECT_EQ(Server.Log(kQueueLog).find("SECRET-77"), std::string::npos);
  EXPECT_NE(Server.Log(kTillGateLog).find("bytes, MD5 "), std::string::npos) << Server.Log(kTillGateLog);
}

TEST_F(TillGateServerTest, NP6FramesStayNP6AfterAGenericOrder) {
  Start();
  EXPECT_EQ(Post("/cod/pos_order", "<Order><Header ReceiptNumber=\"G-1\" WorkstationID=\"4\"/><Items/></Order>"),
            R"(HTTP/1.1 200 { "Message": "success"})");
  ASSERT_TRUE(WaitOrderLog("G-1")) << Server.Log(kOrdersLog);
  TPosClient pos;
  pos.Connect(Server.PosPort());
  pos.SendFrame(std::string(kNP6Order));
  EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  EXPECT_TRUE(WaitOrderLog("1042")) << Server.Log(kOrdersLog);
}

TEST_F(TillGateServerTest, BadInputGetsClearRepliesAndTheQueueGoesOn) {
  Start();
  EXPECT_EQ(Post("/order_changed", R"({"OrderState":[],"Items":"x","TotalAmount":"y"})"),
            R"(HTTP/1.1 200 { "Message": "success"})");
  const std::string huge(20 * 1024 * 1024, 'a');
  TempFolder folder;
  std::ofstream(folder.Path() + "huge.txt") << huge;
  EXPECT_EQ(Post("/cod/pos_order", "@" + folder.Path() + "huge.txt").substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(Post("/order_changed", kOrderEvent), R"(HTTP/1.1 200 { "Message": "success"})");
  EXPECT_TRUE(WaitOrderLog("A-17")) << Server.Log(kOrdersLog) << Server.Log(kQueueLog);
}

}  // namespace
}  // namespace korva::test
