// TillGate loaded by the real server program, driven with curl and openssl the way a REST
// POS talks to it; ScreenFeed beside it for displays and forwards, netcat as a forward
// receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/Cipher.h"
#include "common/Hex.h"
#include "common/MD5.h"
#include "common/http/HttpClient.h"
#include "sdkstub/StubProgramFolder.h"
#include "support/Command.h"
#include "support/Curl.h"
#include "support/LogFiles.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/SampleDocuments.h"
#include "support/Sanitizers.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/TcpWorkstation.h"
#include "support/TempFolder.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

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

constexpr char kSuccess[] = R"(HTTP/1.1 200 { "Message": "success"})";
constexpr char kInvalidBody[] = R"(HTTP/1.1 500 {"Details":"Invalid body content"})";

// An order event of its own number and workstation.
std::string OrderEvent(const std::string& Number, const std::string& WorkStation) {
  return R"({"OrderNumber":")" + Number + R"(","WorkstationId":")" + WorkStation +
         R"(","TotalAmount":300,"OrderState":{"OrderStatus":"open"},)"
         R"("Items":[{"ItemQuantity":2,"ItemFriendlyName":"Cola","ItemPosName":"K1","ItemSubPrice":150}]})";
}

// True when something listens on 127.0.0.1:Port, read from the kernel's socket table so
// that a listener serving one connection (nc -l) does not spend it on the check.
bool Listening(uint16_t Port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", Port);
  for (const TTcpSocket& socket : TcpSockets())
    if (socket.Local == local && socket.State == "0A") return true;
  return false;
}

struct TAnswer {
  unsigned Status = 0;
  std::string Reason;
};

// One connection's share of PostAtOnce: requests First, First + Step, ... written back to
// back, then their answers read in order.
net::awaitable<void> PostShare(net::ip::tcp::endpoint Target, std::string Path, const std::vector<std::string>* Bodies,
                               size_t First, size_t Step, std::vector<TAnswer>* Answers) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_after(120s);
  // The connections come from several loopback addresses, each within the server's
  // connections per address.
  stream.socket().open(net::ip::tcp::v4());
  stream.socket().bind({net::ip::make_address_v4("127.0.1." + std::to_string(1 + First / 50)), 0});
  co_await stream.async_connect(Target, net::use_awaitable);
  std::string requests;
  for (size_t i = First; i < Bodies->size(); i += Step)
    requests += "POST " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string((*Bodies)[i].size()) + "\r\n\r\n" + (*Bodies)[i];
  co_await net::async_write(stream, net::buffer(requests), net::use_awaitable);
  beast::flat_buffer buffer;
  for (size_t i = First; i < Bodies->size(); i += Step) {
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, net::use_awaitable);
    (*Answers)[i] = {response.result_int(), std::string(response.reason())};
  }
}

// POSTs every body to Path with all requests in flight at once: Connections keep-alive
// connections, each pipelining its share. The answers in the order of Bodies (status 0:
// none came).
std::vector<TAnswer> PostAtOnce(uint16_t Port, const std::string& Path, const std::vector<std::string>& Bodies,
                                size_t Connections) {
  net::io_context io;
  std::vector<TAnswer> answers(Bodies.size());
  const net::ip::tcp::endpoint target(net::ip::make_address("127.0.0.1"), Port);
  for (size_t c = 0; c < Connections; ++c)
    net::co_spawn(io, PostShare(target, Path, &Bodies, c, Connections, &answers), net::detached);
  io.run();
  return answers;
}

// Text encrypted the way the POS side does it (openssl, AES-128-ECB with the key given as
// hex), hex-encoded; empty when openssl fails.
std::string EncryptedBody(const std::string& Text, const std::string& KeyHex) {
  TempFolder folder;
  const std::string plain = folder.Path() + "plain.xml", cipher = folder.Path() + "cipher.bin";
  std::ofstream(plain) << Text;
  if (RunCommand({"openssl", "enc", "-aes-128-ecb", "-K", KeyHex, "-in", plain, "-out", cipher}).ExitCode != 0)
    return "";
  std::ifstream in(cipher, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return BytesToHex(bytes);
}

// TillGate's own settings file holding one Settings/Security parameter.
std::string SecuritySettings(const std::string& Name, const std::string& Value) {
  return "<Configurations><Configuration Type=\"Settings\"><Section Name=\"Security\">"
         "<Parameter Name=\"" + Name + "\" Value=\"" + Value + "\"/></Section></Configuration></Configurations>";
}

// An order of the generic XML format with no items.
std::string GenericOrder(const std::string& Number, const std::string& WorkStation) {
  return "<Order><Header ReceiptNumber=\"" + Number + "\" WorkstationID=\"" + WorkStation + "\"/><Items/></Order>";
}

class TillGateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = FreePort();
    Server.InstallPlugin(KORVA_TILLGATE_MODULE);
    Parameters = {{"Enabled", "1"}, {"ListeningPort", std::to_string(Port)}, {"WorkstationId", "9"}};
  }
  void Start() {
    Server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin", Parameters);
    Server.Start();
    ASSERT_TRUE(Server.WaitAccepting(Port)) << Server.Log() << Server.Stderr();
    if (Displays) {
      ASSERT_TRUE(Displays->WaitStarted()) << Server.Log("CODPlugin_");
    }
  }
  // ScreenFeed beside TillGate (before Start): display applications (id, followed
  // workstations); it also carries out TillGate's forwards.
  void InstallDisplays(const TScreenFeedDisplays::TApplications& Applications) { Displays.emplace(Server, Applications); }
  // Forwarding on, to 127.0.0.1:ForwardPort (before Start).
  void ForwardTo(const std::string& ForwardPort) {
    Parameters.insert(Parameters.end(),
                      {{"ForwardOrder", "1"}, {"ForwardingAddress", "127.0.0.1"}, {"ForwardingPort", ForwardPort}});
  }
  // The status line of the answer to a request with Body (and extra curl arguments).
  std::string Post(const std::string& Path, const std::string& Body, std::vector<std::string> Extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "20", "-X", "POST", "--data-binary", Body};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(Port) + Path);
    const CommandResult result = RunCommand(argv);
    return result.Output.substr(0, result.Output.find("\r\n"));
  }
  // The status line of the answer to Order encrypted with the key KeyHex.
  std::string PostEncrypted(const std::string& Order, const std::string& KeyHex) {
    return Post("/cod/pos_order", EncryptedBody(Order, KeyHex), {"-H", "encrypted: GDPR"});
  }
  bool WaitOrderLog(const std::string& Text) {
    return Server.WaitLog(Text, kOrdersLog, std::chrono::milliseconds(15000));
  }
  // TillGate's own settings file.
  std::string OwnSettingsFile() const { return Server.DataFolder() + "Config/RestPOSPlugin.xml"; }
  // Writes the own settings file, making its folder.
  void WriteOwnSettings(const std::string& Content) {
    std::filesystem::create_directories(Server.DataFolder() + "Config");
    WriteFile(OwnSettingsFile(), Content);
  }
  // A restart with reconfiguration (SIGHUP), until TillGate listens again.
  void Reload() {
    Server.Signal(SIGHUP);
    ASSERT_TRUE(Server.WaitLogCount("KorvaServer started.", 2)) << Server.Log();
    ASSERT_TRUE(Server.WaitAccepting(Port));
  }

  TServerProcess Server;
  uint16_t Port = 0;
  std::optional<TScreenFeedDisplays> Displays;  // ScreenFeed, once installed
  std::vector<std::pair<std::string, std::string>> Parameters;  // TillGate's, written at Start
};

TEST_F(TillGateServerTest, RoutesAnswerWithTheirReasonPhrases) {
  Start();
  struct Case {
    std::string Path, Body, Status;
  };
  const std::string success = kSuccess;
  const std::string noData = R"(HTTP/1.1 500 { "Message": "no data"})";
  const std::string invalidBody = kInvalidBody;
  const std::vector<Case> cases = {
      {"/order_changed", R"({"PageIdentifier":"Main"})", success},
      {"/order_changed", "", noData},
      {"/page_changed", R"({"PageIdentifier":"Drinks"})", success},
      {"/page_changed", "", invalidBody},
      {"/page_changed", R"({"PageIdentifier":)", invalidBody},
      {"/page_changed", "{PageIdentifier:'Relaxed',}", success},  // the event routes read leniently
      {"/tender_detected", R"({"TenderPageDetected":true})", success},
      {"/busy_status", R"({"DriveThruBusyStatus":1})", success},
      {"/outage_status", R"({"OutageItems":[]})", success},
      {"/outage_status", "[1,", invalidBody},
      {"/cod/pos_order", "<Order><Items/></Order>", success},
      {"/cod/pos_order", "", noData},
      {"/nothing", "x", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Post(c.Path, c.Body), c.Status) << c.Path << " " << c.Body;
  EXPECT_TRUE(Server.WaitLog("Page changed: {\"PageIdentifier\":\"Relaxed\"}", kTillGateLog));
  // Orders are read strictly.
  EXPECT_TRUE(Post("/order_changed", "{PageIdentifier:'Strict'}").starts_with(R"(HTTP/1.1 500 {"Message":"Invalid json")"));
  const std::string invalid = Post("/order_changed", "{\"a\":\n");
  EXPECT_TRUE(invalid.starts_with(R"(HTTP/1.1 500 {"Message":"Invalid json","Details":")")) << invalid;
  EXPECT_TRUE(invalid.ends_with(R"("})")) << invalid;
  EXPECT_TRUE(Server.WaitLog("Busy status received: {\"DriveThruBusyStatus\":1}", kTillGateLog));
}

TEST_F(TillGateServerTest, AnOrderBecomesTheCurrentEntryAndAStoredOrderIsClearedAfterIt) {
  Start();
  EXPECT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  ASSERT_TRUE(WaitOrderLog("A-17")) << Server.Log(kOrdersLog) << Server.Log(kQueueLog);
  EXPECT_TRUE(Server.WaitLog("AddOrderEntry finished!", kOrdersLog));

  // Stored: handed over in full, then the current order is empty; the next page change
  // is dropped, the one after it applied.
  std::string stored = kOrderEvent;
  stored.replace(stored.find("\"open\""), 6, "\"Stored\"");
  EXPECT_EQ(Post("/order_changed", stored), kSuccess);
  EXPECT_EQ(Post("/page_changed", R"({"PageIdentifier":"Start"})"), kSuccess);
  ASSERT_TRUE(Server.WaitLog("After order A-17. First page change event ignored! ", kQueueLog))
      << Server.Log(kQueueLog);
  EXPECT_EQ(Post("/page_changed", R"({"PageIdentifier":"Next"})"), kSuccess);
  // The page change after it is handed over with the cleared order (no number) and the
  // configured workstation.
  EXPECT_TRUE(WaitOrderLog("[State=3] inserted!")) << Server.Log(kOrdersLog);
}

TEST_F(TillGateServerTest, EncryptedOrdersAreDecryptedAndNeverLogged) {
  Start();
  const std::string secret = "<Order><Header ReceiptNumber=\"SECRET-77\" WorkstationID=\"5\"/><Items>"
                             "<Item Code=\"X\" Qty=\"1\" LongName=\"Hidden\"/></Items></Order>";
  const std::string hex = EncryptedBody(secret, kKeyHex);
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(Post("/cod/pos_order", hex, {"-H", "encrypted: gdpr"}), kSuccess);
  ASSERT_TRUE(WaitOrderLog("SECRET-77")) << Server.Log(kOrdersLog);
  // Odd length, not hex, not whole blocks: refused, nothing queued.
  for (const std::string& bad : {hex.substr(1), std::string("zz") + hex.substr(2), hex.substr(0, 30)})
    EXPECT_EQ(Post("/cod/pos_order", bad, {"-H", "encrypted: GDPR"}), kInvalidBody);
  EXPECT_EQ(CountOf(Server.Log(kOrdersLog), "AddOrderEntry started!"), 1u);
  EXPECT_EQ(Server.Log(kTillGateLog).find("SECRET-77"), std::string::npos) << Server.Log(kTillGateLog);
  EXPECT_EQ(Server.Log(kQueueLog).find("SECRET-77"), std::string::npos);
  EXPECT_NE(Server.Log(kTillGateLog).find("bytes, MD5 "), std::string::npos) << Server.Log(kTillGateLog);
}

// A restart with reconfiguration (SIGHUP) loads the plug-in's own settings file again:
// a body key stored there while the server runs takes effect. The parameters in the
// server's settings.xml were read at the program's start and stay as they were until the
// program starts again.
TEST_F(TillGateServerTest, SighupLoadsTheOwnSettingsFileAgainButNotTheServerSettings) {
  Start();
  const std::string newKeyText = "New-Key-0123456!";
  const std::string newKeyHex = BytesToHex(newKeyText, true);
  EXPECT_EQ(PostEncrypted(GenericOrder("K-1", "6"), newKeyHex), kInvalidBody);

  // Edited while the server runs: the own file gets the new key, settings.xml forwarding.
  WriteOwnSettings(SecuritySettings("BodyKey", EncryptString(newKeyText)));
  ForwardTo(std::to_string(FreePort()));
  Server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin", Parameters);
  ASSERT_NO_FATAL_FAILURE(Reload());

  EXPECT_EQ(PostEncrypted(GenericOrder("K-2", "6"), newKeyHex), kSuccess);
  ASSERT_TRUE(WaitOrderLog("K-2")) << Server.Log(kOrdersLog) << Server.Log(kTillGateLog);
  EXPECT_EQ(PostEncrypted(GenericOrder("K-3", "6"), kKeyHex), kInvalidBody);
  // ForwardOrder is still off: the queue handled K-2 without a forward (its lines are
  // written in order, so the one for the event after it comes after any forward line).
  EXPECT_EQ(Post("/page_changed", "[1,2]"), kSuccess);
  ASSERT_TRUE(Server.WaitLog("Can not process message (SKIP):[1,2]", kQueueLog)) << Server.Log(kQueueLog);
  EXPECT_EQ(Server.Log(kQueueLog).find("orward"), std::string::npos) << Server.Log(kQueueLog);
}

// The own settings file removed at a reload (SIGHUP) leaves the settings read before in
// use: the site's body key still decrypts the POS's bodies, the built-in one still does
// not, and the error log and standard error say so.
TEST_F(TillGateServerTest, AnOwnSettingsFileMissingAtAReloadKeepsItsSettings) {
  const std::string fileName = OwnSettingsFile();
  const std::string keyText = "Site-Key-0123456";
  WriteOwnSettings(SecuritySettings("BodyKey", EncryptString(keyText)));
  Start();
  EXPECT_EQ(PostEncrypted(GenericOrder("S-1", "6"), BytesToHex(keyText, true)), kSuccess);

  std::filesystem::remove(fileName);
  ASSERT_NO_FATAL_FAILURE(Reload());
  const std::string told = "Cannot read the settings file " + fileName +
                           " (the file is missing): the settings read before stay in use";
  EXPECT_NE(Server.Stderr().find(told), std::string::npos) << Server.Stderr();
  EXPECT_TRUE(Server.WaitLog("[ERROR] : " + told, "RestPOSPlugin_")) << Server.Log("RestPOSPlugin_");
  EXPECT_EQ(PostEncrypted(GenericOrder("S-2", "6"), BytesToHex(keyText, true)), kSuccess);
  ASSERT_TRUE(WaitOrderLog("S-2")) << Server.Log(kOrdersLog) << Server.Log(kTillGateLog);
  EXPECT_EQ(PostEncrypted(GenericOrder("S-3", "6"), kKeyHex), kInvalidBody);
  EXPECT_FALSE(std::filesystem::exists(fileName));
}

TEST_F(TillGateServerTest, NP6FramesStayNP6AfterAGenericOrder) {
  Start();
  EXPECT_EQ(Post("/cod/pos_order", "<Order><Header ReceiptNumber=\"G-1\" WorkstationID=\"4\"/><Items/></Order>"),
            kSuccess);
  ASSERT_TRUE(WaitOrderLog("G-1")) << Server.Log(kOrdersLog);
  TPosClient pos;
  pos.Connect(Server.PosPort());
  pos.SendFrame(std::string(kNP6Order));
  EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  EXPECT_TRUE(WaitOrderLog("1042")) << Server.Log(kOrdersLog);
}

TEST_F(TillGateServerTest, BadInputGetsClearRepliesAndTheQueueGoesOn) {
  Start();
  struct Case {
    std::string Path, Body, Status;  // Status: the start of the status line
  };
  const std::string invalidJson = R"(HTTP/1.1 500 {"Message":"Invalid json","Details":")";
  const std::vector<Case> cases = {
      // Members of the wrong kind read as nothing (0, empty, false).
      {"/order_changed", R"({"OrderState":[],"Items":"x","TotalAmount":"y"})", kSuccess},
      {"/order_changed",
       R"({"OrderState":"open","OrderNumber":{},"WorkstationId":[7],"Loyalty":7,"Items":[1,"x",null,)"
       R"({"ItemQuantity":"many","ItemSubPrice":[],"IsPromo":"maybe","Modifiers":{"a":1}}]})",
       kSuccess},
      {"/order_changed", R"({"OrderState":{},"Items":[{"ItemQuantity":1e300,"ItemSubPrice":-1e300}]})", kSuccess},
      {"/tender_detected", R"({"TenderPageDetected":"yes"})", kSuccess},
      // Not a JSON object: accepted, then skipped by the queue.
      {"/page_changed", "[1,2]", kSuccess},
      {"/order_changed", "\"text\"", kSuccess},
      // Not JSON at all, or nested beyond the bound.
      {"/order_changed", R"({"a":1}})", invalidJson},
      {"/order_changed", std::string(300, '[') + std::string(300, ']'), invalidJson},
      {"/page_changed", std::string(300, '[') + std::string(300, ']'), R"(HTTP/1.1 500 {"Details":"Invalid body content"})"},
      {"/order_changed", "\xff\xfe{\"a\":1}", invalidJson},
  };
  for (const Case& c : cases) {
    const std::string status = Post(c.Path, c.Body);
    EXPECT_TRUE(status.starts_with(c.Status)) << c.Path << " " << c.Body << ": " << status;
  }
  EXPECT_TRUE(Server.WaitLog("Can not process message (SKIP):[1,2]", kQueueLog)) << Server.Log(kQueueLog);
  EXPECT_TRUE(Server.WaitLog("Can not process message (SKIP):\"text\"", kQueueLog)) << Server.Log(kQueueLog);
  // A body beyond the bound is refused before it is read whole.
  TempFolder folder;
  std::ofstream(folder.Path() + "huge.txt") << std::string(20 * 1024 * 1024, 'a');
  for (const char* path : {"/cod/pos_order", "/order_changed"})
    EXPECT_EQ(Post(path, "@" + folder.Path() + "huge.txt").substr(0, 12), "HTTP/1.1 413") << path;
  EXPECT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  EXPECT_TRUE(WaitOrderLog("A-17")) << Server.Log(kOrdersLog) << Server.Log(kQueueLog);
}

// Workstation ids are kept by the server and named in its logs: one over 128 bytes is
// refused with a clear answer (JSON events) or skipped by the queue (generic orders, whose
// workstation only the importer reads); one of 128 bytes is taken.
TEST_F(TillGateServerTest, WorkstationIdsOverTheNameBoundAreRefused) {
  Start();
  const std::string longest(128, 'W'), tooLong(129, 'W');
  const std::string refused = R"(HTTP/1.1 400 {"Details":"The workstation id is longer than 128 bytes"})";
  const struct {
    std::string Path, Body, Status;
  } cases[] = {
      {"/order_changed", R"({"OrderNumber":"N-1","WorkstationId":")" + tooLong + R"(","OrderState":{}})", refused},
      {"/page_changed", R"({"PageIdentifier":"P","WorkstationId":")" + tooLong + R"("})", refused},
      {"/tender_detected", R"({"TenderPageDetected":true,"WorkstationId":")" + tooLong + R"("})", refused},
      {"/cod/pos_order", R"(<Order><Header ReceiptNumber="N-2" WorkstationID=")" + tooLong + R"("/><Items/></Order>)",
       kSuccess},
      {"/order_changed", R"({"OrderNumber":"N-3","WorkstationId":")" + longest + R"(","OrderState":{}})", kSuccess},
      // Status events are logged and answered, never kept: no bound of a kept event applies.
      {"/busy_status", R"({"DriveThruBusyStatus":true,"WorkstationId":")" + std::string(200, 'W') + R"("})", kSuccess},
      {"/outage_status", R"({"OutageItems":[],"WorkstationId":")" + tooLong + R"("})", kSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.Path, c.Body), c.Status) << c.Path << " " << c.Body.substr(0, 60);
  EXPECT_TRUE(Server.WaitLog("The workstation id is longer than 128 bytes", kQueueLog)) << Server.Log(kQueueLog);
  ASSERT_TRUE(WaitOrderLog("N-3")) << Server.Log(kOrdersLog);
  const std::string orders = Server.Log(kOrdersLog);
  EXPECT_EQ(orders.find("N-1"), std::string::npos);
  EXPECT_EQ(orders.find("N-2"), std::string::npos);
  EXPECT_NE(Server.Log("RestPosAdapter_").find("Event refused: its workstation id is longer than 128 bytes"),
            std::string::npos);
}

// The answer to a POST of Body to Path (bodies of any size, unlike Post's curl argument).
THttpClientResponse PostLarge(uint16_t Port, const std::string& Path, const std::string& Body) {
  return HttpRequest({.Method = "POST", .Url = "http://127.0.0.1:" + std::to_string(Port) + Path, .Body = Body,
                      .ContentType = "application/json", .Timeout = 30s});
}

// An order event of workstation 3 whose "Items" are Items (JSON text of the array's elements).
std::string EventWithItems(const std::string& Number, const std::string& Items) {
  return R"({"OrderNumber":")" + Number + R"(","WorkstationId":"3","TotalAmount":100,)"
         R"("OrderState":{"OrderStatus":"open"},"Items":[)" + Items + "]}";
}

// Count copies of Text joined by commas.
std::string Repeated(const std::string& Text, size_t Count) {
  std::string joined;
  for (size_t i = 0; i < Count; ++i) joined += (i ? "," : "") + Text;
  return joined;
}

// An event whose order would have more than MaxOrderLines lines (its items and their
// modifiers at every depth), or more than its body's bytes hold (beyond 64 lines, 32 bytes
// each), is answered 400 and never queued; a generic order of more lines is skipped by the
// queue. None leaves anything behind: the workstation's order stays the one before, and
// the memory the server holds comes back near its base.
TEST_F(TillGateServerTest, EventsOfTooManyLinesAreRefusedAndKeepNothing) {
  InstallDisplays({});
  Start();
  const std::string tooMany = R"({"Details":"The order has more than 10000 lines"})";
  const auto tooManyFor = [](size_t Bytes) {
    return R"({"Details":"The order has more lines than its )" + std::to_string(Bytes) +
           R"x( bytes hold (beyond 64 lines, each needs 32 bytes)"})x";
  };
  ASSERT_EQ(PostLarge(Port, "/order_changed", EventWithItems("L-1", "{}")).Status, 200u);
  ASSERT_TRUE(WaitOrderLog("AddOrderEntry finished!"));
#ifndef KORVA_ADDRESS_SANITIZER
  const size_t base = ResidentKiB(Server.Pid());
#endif
  const std::string modifier = R"({"ModifierPosName":"C","ModifierFriendlyName":"Cheese"})";
  const std::string item = R"({"ItemPosName":"B1","ItemFriendlyName":"Burger","Modifiers":[)" + modifier + "]}";
  const std::string emptyItems = EventWithItems("L-3", Repeated("{}", 1000));
  const struct {
    std::string Path, Body;
    unsigned Status;
    std::string Reason;
  } cases[] = {
      // 2 MB of empty items: kept whole it took about 700 MiB.
      {"/order_changed", EventWithItems("L-2", Repeated("{}", 700000)), 400, tooMany},
      {"/page_changed", emptyItems, 400, tooManyFor(emptyItems.size())},
      // One item with 10,000 modifiers, nested three deep at its end.
      {"/order_changed",
       EventWithItems("L-4", R"({"Modifiers":[)" + Repeated(modifier, 9998) +
                                 R"(,{"Modifiers":[{"Modifiers":[{}]}]}]})"),
       400, tooMany},
      {"/order_changed", EventWithItems("L-5", Repeated(item, 5000)), 200, R"({ "Message": "success"})"},
      {"/outage_status", emptyItems, 200, R"({ "Message": "success"})"},
  };
  for (const auto& c : cases) {
    const THttpClientResponse answer = PostLarge(Port, c.Path, c.Body);
    EXPECT_EQ(answer.Status, c.Status) << c.Body.substr(0, 60);
    EXPECT_EQ(answer.Reason, c.Reason);
  }
  ASSERT_TRUE(WaitOrderLog("Order L-5 / ")) << Server.Log(kOrdersLog).size();
  EXPECT_EQ(CountOf(Server.Log("RestPosAdapter_"), "Event refused: its order has more than 10000 lines (MaxOrderLines)"),
            2u);
  EXPECT_EQ(CountOf(Server.Log("RestPosAdapter_"), "Event refused: The order has more lines than its "), 1u);
  std::string generic = R"(<Order><Header ReceiptNumber="G-1" WorkstationID="3"/><Items>)";
  for (int i = 0; i < 10001; ++i) generic += R"(<Item Code="1" Name="Cola" Quantity="1" Price="1"/>)";
  EXPECT_EQ(PostLarge(Port, "/cod/pos_order", generic + "</Items></Order>").Status, 200u);
  EXPECT_TRUE(Server.WaitLog("The order has more than 10000 lines (MaxOrderLines)", kQueueLog)) << Server.Log(kQueueLog);

  const TCurlReply current = Curl("GET", "http://127.0.0.1:" + std::to_string(Displays->Port()) +
                                             "/rest/order/getorderbyws/3");
  EXPECT_NE(current.Body.find("OrderSeqNo=\"L-5\""), std::string::npos) << current.Body.substr(0, 200);
  for (const char* refused : {"L-2", "L-3", "L-4", "G-1"})
    EXPECT_EQ(Server.Log(kOrdersLog).find(refused), std::string::npos) << refused;
  ASSERT_EQ(PostLarge(Port, "/order_changed", EventWithItems("L-6", "{}")).Status, 200u);
  ASSERT_TRUE(WaitOrderLog("Order L-6 / "));
#ifndef KORVA_ADDRESS_SANITIZER
  const size_t after = ResidentKiB(Server.Pid());
  std::printf("resident memory: base %zu KiB, after the refused events %zu KiB\n", base, after);
  EXPECT_LT(after, base + 64 * 1024);
#endif
}

// A body the POS sends is logged as its first kilobyte with its length and digest.
TEST_F(TillGateServerTest, LoggedBodiesAreCutToTheirFirstKilobyteWithLengthAndDigest) {
  Start();
  const std::string pad(100 << 10, 'p');  // curl takes the body as one argument: below 128 KiB
  const std::string order = R"({"OrderNumber":"L-1","WorkstationId":"3","Note":")" + pad + R"(","OrderState":{}})";
  const std::string generic = R"(<Order><Header ReceiptNumber="L-2" Note=")" + pad + R"("/><Items/></Order>)";
  ASSERT_EQ(Post("/order_changed", order), kSuccess);
  ASSERT_EQ(Post("/cod/pos_order", generic), kSuccess);
  ASSERT_EQ(Post("/page_changed", R"({"PageIdentifier":")" + pad + R"("})"), kSuccess);
  for (const std::string& body : {order, generic}) {
    const std::string tail =
        "... (" + std::to_string(body.size()) + " bytes, MD5 " + MD5DigestToHex(MD5OfAnsiString(body)) + ")";
    EXPECT_TRUE(Server.WaitLog("Order received: " + body.substr(0, 1024) + tail, "RestPosAdapter_")) << tail;
  }
  EXPECT_TRUE(Server.WaitLogCount(" bytes, MD5 ", 3, "RestPosAdapter_"));
  const std::string log = Server.Log("RestPosAdapter_");
  EXPECT_EQ(CountOf(log, " bytes, MD5 "), 3u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 16000u) << "three cut lines, not 300 KB";
}

TEST_F(TillGateServerTest, ADisplayFollowingTheWorkstationReceivesTheOrder) {
  InstallDisplays({{"Till", "3"}, {"OtherLane", "4"}});
  Start();
  TWsClient display, other;
  Displays->Connect(display, "/till");
  Displays->Connect(other, "/otherlane");
  ASSERT_EQ(Post("/order_changed", kOrderEvent), kSuccess);

  const std::optional<std::string> text = display.Next();
  ASSERT_TRUE(text) << Server.Log("CODPlugin_") << Server.Log(kOrdersLog);
  const json order = json::parse(*text);
  EXPECT_EQ(order["OrderNumber"], "A-17");
  EXPECT_EQ(order["WorkStation"], "3");
  EXPECT_EQ(order["TotalValue"], 12.5);
  ASSERT_EQ(order["items"].size(), 2u) << *text;
  const json& burger = order["items"][0];
  EXPECT_EQ(burger["Name"], "Burger");
  EXPECT_EQ(burger["ItemCode"], "B1");
  EXPECT_EQ(burger["Quantity"], 2);
  EXPECT_EQ(burger["UnitPrice"], 1.5);
  ASSERT_EQ(burger["items"].size(), 1u) << *text;
  EXPECT_EQ(burger["items"][0]["Name"], "Cheese");
  EXPECT_EQ(burger["items"][0]["ItemType"], "itGrill");
  const json& fries = order["items"][1];
  EXPECT_EQ(fries["Name"], "Fries");
  EXPECT_EQ(fries["PromoQuantity"], 1);
  EXPECT_EQ(fries["UnitPrice"], 1.15);
  EXPECT_EQ(order["ExtraInfoJson"], json::parse(R"({"Loyalty":{"Card":"1234"}})")) << *text;
  EXPECT_FALSE(other.Next(300ms)) << "workstation 3 is not followed by OtherLane";
}

TEST_F(TillGateServerTest, TheDisplaysRestApiGivesTheOrderAsTheNP6DocumentHandedOver) {
  InstallDisplays({});
  Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(Displays->Port()) + "/rest/order/getorderbyws/";
  ASSERT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  ASSERT_TRUE(WaitOrderLog("AddOrderEntry finished!")) << Server.Log(kOrdersLog);

  const TCurlReply reply = Curl("GET", url + "3");
  ASSERT_EQ(reply.Status, 200u) << reply.Output;
  EXPECT_EQ(reply.Reason, "ok");
  EXPECT_TRUE(reply.Header("Content-Type").starts_with("text/xml")) << reply.Header("Content-Type");
  EXPECT_TRUE(reply.Body.starts_with("<eCOCsaleInfo>")) << reply.Body;  // no XML declaration
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(reply.Body.c_str())) << reply.Body;
  const pugi::xml_node root = document.document_element();
  std::vector<std::string> names;
  for (const pugi::xml_node& child : root.children()) names.push_back(child.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Header", "Order", "ExtraInfo"})) << reply.Body;
  const pugi::xml_node header = root.child("Header");
  EXPECT_STREQ(header.attribute("OrderSeqNo").value(), "A-17");
  EXPECT_STREQ(header.attribute("WorkStation_Id").value(), "3");
  EXPECT_STREQ(header.attribute("OrderState").value(), "1");
  const std::string loyalty = R"({"Loyalty":{"Card":"1234"}})";
  EXPECT_EQ(header.child("ExtraInfo").attribute("value").value(), loyalty);
  EXPECT_EQ(root.child("ExtraInfo").attribute("value").value(), loyalty);
  const pugi::xml_node burger = root.child("Order").child("Item");
  EXPECT_STREQ(burger.attribute("Cod").value(), "B1");
  EXPECT_STREQ(burger.attribute("Name").value(), "Burger");
  EXPECT_STREQ(burger.attribute("Qty").value(), "2");
  EXPECT_STREQ(burger.child("Grill").attribute("Name").value(), "Cheese");
  const pugi::xml_node fries = burger.next_sibling("Item");
  EXPECT_STREQ(fries.attribute("Cod").value(), "F1");
  EXPECT_STREQ(fries.attribute("QtyPromo").value(), "1");
  EXPECT_FALSE(root.child("Order").child("TenderList"));
  const TCurlReply none = Curl("GET", url + "4");
  EXPECT_EQ(none.Status, 404u);
  EXPECT_EQ(none.Reason, "not found");
}

TEST_F(TillGateServerTest, AForwardReceiverGetsTheGenericOrderXmlWithoutTrailingNul) {
  const uint16_t receiverPort = FreePort();
  InstallDisplays({});
  ForwardTo(std::to_string(receiverPort));
  Start();
  CommandResult received;
  {
    std::jthread receiver([&] {
      received = RunCommand({"timeout", "30", "nc", "-d", "-l", "127.0.0.1", std::to_string(receiverPort)});
    });
    ASSERT_TRUE(WaitFor([&] { return Listening(receiverPort); }));
    ASSERT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  }
  ASSERT_EQ(received.ExitCode, 0) << received.Output << Server.Log("CODPlugin_");
  const std::string& xml = received.Output;
  EXPECT_TRUE(xml.starts_with("<Order>")) << xml;
  EXPECT_TRUE(xml.ends_with("</Order>")) << xml;
  EXPECT_EQ(xml.find('\0'), std::string::npos);
  for (const char* part : {"ReceiptNumber=\"A-17\"", "WorkstationID=\"3\"", "Price=\"1250\"", "<Item Code=\"B1\" Qty=\"2\"",
                           "<Modifier Code=\"C\"", "LongName=\"Fries\""})
    EXPECT_NE(xml.find(part), std::string::npos) << part << " in " << xml;
  EXPECT_TRUE(Server.WaitLog("Forward a message TCP to 127.0.0.1", kQueueLog));
}

TEST_F(TillGateServerTest, AForwardTargetThatNeverReadsOrAcceptsStallsNoRoute) {
  // A listener that never accepts: its backlog takes the first forward's connection (which
  // is then never read), later ones hang in the connect.
  net::io_context io;
  net::ip::tcp::acceptor target(io);
  target.open(net::ip::tcp::v4());
  target.bind({net::ip::make_address("127.0.0.1"), 0});
  target.listen(0);
  InstallDisplays({});
  ForwardTo(std::to_string(target.local_endpoint().port()));
  Start();
  ASSERT_EQ(Post("/order_changed", OrderEvent("H-1", "5")), kSuccess);
  ASSERT_EQ(Post("/order_changed", OrderEvent("H-2", "5")), kSuccess);
  ASSERT_TRUE(Server.WaitLogCount("Forward a message TCP to 127.0.0.1", 2, kQueueLog)) << Server.Log(kQueueLog);
  // The queue now waits on a forward that cannot connect (each holds it in its connect):
  // the routes answer before the queue has forwarded the events they took.
  for (int i = 3; i <= 6; ++i)
    EXPECT_EQ(Post("/order_changed", OrderEvent("H-" + std::to_string(i), "5")), kSuccess);
  EXPECT_LT(CountOf(Server.Log(kQueueLog), "Forward a message TCP to 127.0.0.1"), 6u) << "a route waited for the forward";
  EXPECT_TRUE(Server.WaitLog("Order H-6 /", kOrdersLog, 60s)) << Server.Log(kOrdersLog);
  // A stop while forwards still hang ends the program.
  for (int i = 7; i <= 9; ++i) ASSERT_EQ(Post("/order_changed", OrderEvent("H-" + std::to_string(i), "5")), kSuccess);
  ASSERT_TRUE(Server.WaitLog("Order H-7 /", kOrdersLog, 60s));
  Server.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(Server.WaitExit(exitCode, 30s)) << "the stop hangs";
  EXPECT_TRUE(Server.ExitedWith(0));
}

TEST_F(TillGateServerTest, AnUnreachableForwardTargetIsLoggedAndTheOrderStillStored) {
  InstallDisplays({});
  ForwardTo(std::to_string(FreePort()));  // nothing listens there
  Start();
  ASSERT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  EXPECT_TRUE(WaitOrderLog("A-17"));
  EXPECT_TRUE(Server.WaitLog("Forward a message TCP to 127.0.0.1", kQueueLog)) << Server.Log(kQueueLog);
  EXPECT_TRUE(Server.WaitLog("Socket exception :eeConnect", "CODPlugin_")) << Server.Log("CODPlugin_");
}

// Six display clients send scan messages to a workstation that accepts and never
// answers, each again as soon as it has its reply. The server's main loop only hands the
// sends over: a REST POS order's forward, relayed through the same loop and carried out
// by the same plug-in, arrives while every scan send still waits, and SIGTERM ends the
// program within its bound, the waiting sends with it.
TEST_F(TillGateServerTest, ScanSendsWaitingOnASilentWorkstationHoldNeitherAForwardNorTheStop) {
  test::TTcpWorkstation silent{""};
  test::TTcpWorkstation receiver;
  InstallDisplays({{"Scan", "13"}});
  Displays->SetSetting("Workstations", "Identifiers", "13", "W13");
  Displays->SetSetting("Workstations", "W13", "HostName", "127.0.0.1");
  Displays->SetSetting("Workstations", "W13", "MessagePort", std::to_string(silent.Port()));
  Displays->SetSetting("Workstations", "W13", "WaitTimeout", "600000");  // only the stop ends them
  ForwardTo(std::to_string(receiver.Port()));
  Start();
  ASSERT_EQ(Curl("GET", Displays->Url("/rest/connect?appid=Scan")).Status, 200u);

  std::atomic<int> scanReplies{0};  // replies other than the refusal of a seventh waiting send
  std::vector<std::jthread> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      THttpClientRequest request;
      request.Url = Displays->Url("/rest/sendmessage?appid=Scan&message=4711");
      request.Timeout = 120s;
      for (;;) {
        try {
          if (HttpRequest(request).Status != 500) {
            ++scanReplies;
          } else {
            std::this_thread::sleep_for(10ms);  // refused at once: ask again, not in a tight loop
          }
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
  // However the test ends, the server goes before the clients are joined: each client
  // ends with its first request that finds no server.
  const std::unique_ptr<TServerProcess, void (*)(TServerProcess*)> endClients(&Server, [](TServerProcess* Server) {
    if (Server->Running()) Server->Signal(SIGKILL);
  });
  // The sends that wait: as many as the display plug-in lets wait at once.
  ASSERT_TRUE(silent.WaitMessages(4)) << Server.Log("CODPlugin_");

  ASSERT_EQ(Post("/order_changed", OrderEvent("F-1", "5")), kSuccess);
  ASSERT_TRUE(receiver.WaitMessages(1)) << Server.Log(kQueueLog) << Server.Log("CODPlugin_");
  EXPECT_NE(receiver.Messages()[0].find("ReceiptNumber=\"F-1\""), std::string::npos) << receiver.Messages()[0];
  EXPECT_EQ(scanReplies, 0) << "every scan send still waits";
  EXPECT_EQ(silent.Messages().size(), 4u);

  Server.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(Server.WaitExit(exitCode)) << "the stop waited for the sends (600 s)";
  EXPECT_TRUE(Server.ExitedWith(0));
}

TEST_F(TillGateServerTest, AThousandRequestsInFlightAreAllAnsweredAndStored) {
  Start();
  constexpr size_t kRequests = 1000;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < kRequests; ++i) bodies.push_back(OrderEvent("P-" + std::to_string(i), "W" + std::to_string(i)));
  const std::vector<TAnswer> answers = PostAtOnce(Port, "/order_changed", bodies, 250);
  size_t accepted = 0;
  for (const TAnswer& answer : answers) accepted += answer.Status == 200 && answer.Reason == R"({ "Message": "success"})";
  EXPECT_EQ(accepted, kRequests);
  // Every accepted order becomes the current entry of its workstation.
  EXPECT_TRUE(Server.WaitLogCount("] inserted!", kRequests, kOrdersLog, 120s));
  const std::string log = Server.Log(kOrdersLog);
  for (size_t i = 0; i < kRequests; ++i)
    ASSERT_NE(log.find("Order P-" + std::to_string(i) + " /"), std::string::npos) << "order P-" << i << " lost";
  ASSERT_EQ(Post("/order_changed", kOrderEvent), kSuccess);
  EXPECT_TRUE(WaitOrderLog("A-17"));
}

// One address floods the queue with events far faster than they are handed over; a POS at
// another address still has each of its events taken, and each reaches its display without
// waiting behind the flood, since the queue takes the addresses in turn.
TEST_F(TillGateServerTest, ARealPosBesideAnotherAddresssFloodHasEveryEventTakenAndShown) {
  InstallDisplays({{"Till", "3"}});
  Start();
  TWsClient display;
  Displays->Connect(display, "/till");
  constexpr size_t kFlood = 40000;
  std::vector<std::string> flood;
  for (size_t i = 0; i < kFlood; ++i) flood.push_back(OrderEvent("F-" + std::to_string(i), "F" + std::to_string(i % 50)));
  size_t taken = 0;
  for (const TAnswer& answer : PostAtOnce(Port, "/order_changed", flood, 32)) taken += answer.Status == 200;
  std::printf("the flood from one address: %zu of %zu events taken\n", taken, kFlood);
  for (int i = 1; i <= 10; ++i) {
    const std::string number = "R-" + std::to_string(i);
    ASSERT_EQ(Post("/order_changed", OrderEvent(number, "3")), kSuccess) << number;
    const std::optional<std::string> text = display.Next();
    ASSERT_TRUE(text) << number << " never reached its display";
    EXPECT_EQ(json::parse(*text)["OrderNumber"], number);
  }
  const size_t handed = CountOf(Server.Log(kOrdersLog), "Order F-");
  std::printf("flood events handed over by then: %zu of %zu\n", handed, taken);
}

// A body key written in clear as PlainBodyKey is moved, encrypted, into BodyKey at the
// start: the file then holds no key in clear, orders encrypted with that key are taken,
// and the built-in key no longer opens any.
TEST_F(TillGateServerTest, ABodyKeySetInClearIsStoredEncryptedAndDecryptsOrders) {
  const std::string key = "Site-Key-2026/01";
  const std::string settings = OwnSettingsFile();
  WriteOwnSettings(SecuritySettings("PlainBodyKey", key));
  Start();
  const std::string stored = ReadFile(settings);
  EXPECT_EQ(stored.find("PlainBodyKey"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(key), std::string::npos) << stored;
  EXPECT_NE(stored.find("Name=\"BodyKey\" Value=\"" + EncryptString(key) + "\""), std::string::npos) << stored;

  EXPECT_EQ(PostEncrypted(GenericOrder("S-1", "6"), BytesToHex(key, true)), kSuccess);
  ASSERT_TRUE(WaitOrderLog("S-1")) << Server.Log(kOrdersLog) << Server.Log(kTillGateLog);
  EXPECT_EQ(PostEncrypted(GenericOrder("S-2", "6"), kKeyHex), kInvalidBody);
  // Kept at a reload, which reads the file again.
  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_EQ(PostEncrypted(GenericOrder("S-3", "6"), BytesToHex(key, true)), kSuccess);
  ASSERT_TRUE(WaitOrderLog("S-3")) << Server.Log(kOrdersLog);
  EXPECT_EQ(Server.Log(kOrdersLog).find("S-2"), std::string::npos);
}

// A BodyKey set but not decryptable (written in clear, or damaged) is told in the log and
// on stderr, and every encrypted order is then refused: never opened with the built-in
// key. Plain orders still go through. Setting the key right and reloading mends it.
TEST_F(TillGateServerTest, ABodyKeyThatCannotBeDecryptedIsToldAndRefusesEncryptedOrders) {
  const std::string key = "Site-Key-2026/01";
  const std::string settings = OwnSettingsFile();
  WriteOwnSettings(SecuritySettings("BodyKey", key));
  Start();
  const std::string told = "The body key Settings/Security/BodyKey of " + settings + " cannot be decrypted";
  EXPECT_TRUE(Server.WaitLog(told, "RestPOSPlugin_")) << Server.Log("RestPOSPlugin_");
  EXPECT_NE(Server.Stderr().find("RestPOSPlugin: " + told), std::string::npos) << Server.Stderr();

  EXPECT_EQ(PostEncrypted(GenericOrder("U-1", "6"), kKeyHex), kInvalidBody);
  EXPECT_EQ(PostEncrypted(GenericOrder("U-2", "6"), BytesToHex(key, true)), kInvalidBody);
  EXPECT_TRUE(Server.WaitLog("Encrypted order refused: the body key set in the settings cannot be decrypted",
                             kTillGateLog));
  EXPECT_EQ(Post("/cod/pos_order", GenericOrder("U-3", "6")), kSuccess);
  ASSERT_TRUE(WaitOrderLog("U-3")) << Server.Log(kOrdersLog);

  WriteFile(settings, SecuritySettings("PlainBodyKey", key));
  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_EQ(PostEncrypted(GenericOrder("U-4", "6"), BytesToHex(key, true)), kSuccess);
  ASSERT_TRUE(WaitOrderLog("U-4")) << Server.Log(kOrdersLog);
  const std::string orders = Server.Log(kOrdersLog);
  EXPECT_EQ(orders.find("U-1"), std::string::npos);
  EXPECT_EQ(orders.find("U-2"), std::string::npos);
  EXPECT_EQ(CountOf(Server.Log("RestPOSPlugin_"), told), 1u) << "told again at the reload";
}

// "Crème brûlée" as POS systems send it: UTF-8 or Windows-1252, said by a charset, a byte
// order mark or an XML declaration, or said by nothing. Each reaches the display right.
TEST_F(TillGateServerTest, BodyTextIsReadByCharsetMarkOrDeclarationElseAsUtf8WhenItIsUtf8) {
  InstallDisplays({{"Till", "7"}});
  Start();
  TWsClient display;
  Displays->Connect(display, "/till");
  const std::string utf8 = "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e";
  const std::string ansi = "Cr\xE8me br\xFBl\xE9" "e";
  const std::string bom = "\xEF\xBB\xBF";
  const auto event = [](const std::string& Number, const std::string& Name) {
    return R"({"OrderNumber":")" + Number + R"(","WorkstationId":"7","OrderState":{"OrderStatus":"open"},)"
           R"("Items":[{"ItemQuantity":1,"ItemFriendlyName":")" + Name + R"(","ItemPosName":"CB"}]})";
  };
  const auto order = [](const std::string& Declaration, const std::string& Number, const std::string& Name) {
    return Declaration + R"(<Order><Header ReceiptNumber=")" + Number + R"(" WorkstationID="7"/>)"
           R"(<Items><Item Code="CB" Qty="1" LongName=")" + Name + R"("/></Items></Order>)";
  };
  const std::string declaredUtf8 = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::string declaredAnsi = R"(<?xml version="1.0" encoding="windows-1252"?>)";
  const struct {
    const char* Name;
    std::string Path, ContentType, Body;
  } cases[] = {
      {"JSON, UTF-8 charset", "/order_changed", "application/json; charset=utf-8", event("E-1", utf8)},
      {"JSON, 8-bit charset", "/order_changed", "application/json; charset=windows-1252", event("E-2", ansi)},
      {"JSON, UTF-8 mark", "/order_changed", "application/json", bom + event("E-3", utf8)},
      {"JSON, UTF-8, nothing says so", "/order_changed", "application/json", event("E-4", utf8)},
      {"JSON, Windows-1252, nothing says so", "/page_changed", "application/json", event("E-5", ansi)},
      {"XML, UTF-8 charset", "/cod/pos_order", "application/xml; charset=UTF-8", order("", "X-1", utf8)},
      {"XML, UTF-8 mark", "/cod/pos_order", "application/xml", bom + order("", "X-2", utf8)},
      {"XML, UTF-8 declared", "/cod/pos_order", "application/xml", order(declaredUtf8, "X-3", utf8)},
      {"XML, Windows-1252 declared", "/cod/pos_order", "application/xml", order(declaredAnsi, "X-4", ansi)},
      {"XML, UTF-8, nothing says so", "/cod/pos_order", "text/plain", order("", "X-5", utf8)},
      {"XML, Windows-1252, nothing says so", "/cod/pos_order", "application/xml", order("", "X-6", ansi)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpClientResponse answer = HttpRequest({.Method = "POST",
                                                    .Url = "http://127.0.0.1:" + std::to_string(Port) + c.Path,
                                                    .Body = c.Body,
                                                    .ContentType = c.ContentType});
    ASSERT_EQ(answer.Status, 200u) << answer.Reason;
    const std::optional<std::string> shown = display.Next();
    ASSERT_TRUE(shown) << Server.Log(kOrdersLog);
    const json order = json::parse(*shown);
    ASSERT_EQ(order["items"].size(), 1u) << *shown;
    EXPECT_EQ(order["items"][0]["Name"], utf8) << *shown;
  }
  // An encrypted order's text is read the same way.
  const std::string hex = EncryptedBody(order(declaredAnsi, "X-7", ansi), kKeyHex);
  ASSERT_EQ(Post("/cod/pos_order", hex, {"-H", "encrypted: GDPR"}), kSuccess);
  const std::optional<std::string> shown = display.Next();
  ASSERT_TRUE(shown) << Server.Log(kOrdersLog);
  EXPECT_EQ(json::parse(*shown)["items"][0]["Name"], utf8) << *shown;
  // The stored document is UTF-8 and no longer claims another encoding.
  const TCurlReply stored = Curl("GET", Displays->Url("/rest/order/getorderbyws/7"));
  EXPECT_NE(stored.Body.find(utf8), std::string::npos) << stored.Body;
}

// A plug-in's ListeningPort that is no port (1-65535) is told as an error line and on
// stderr, and that plug-in's server is not started at all: not on the number's low 16
// bits (80810 gave 15274, -1 gave 65535), not on a port the system picks (0). The start is
// incomplete and names the plug-in; everything else serves.
TEST(TillGatePortTest, APluginPortOutsideOneTo65535StartsNoServerAndSaysSo) {
  const struct {
    const char* Plugin;
    std::string Port;
    const char* LogPrefix;
  } cases[] = {
      {"RestPOSPlugin", "80810", "RestPosAdapter_"}, {"RestPOSPlugin", "-1", "RestPosAdapter_"},
      {"RestPOSPlugin", "0", "RestPosAdapter_"},     {"RestPOSPlugin", "99999999999", "RestPosAdapter_"},
      {"CODPlugin", "70000", "CODPlugin_"},          {"CODPlugin", "0", "CODPlugin_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Plugin) + " " + c.Port);
    TServerProcess server;
    TScreenFeedDisplays displays(server, {});
    const uint16_t tillGate = server.InstallTillGate(KORVA_TILLGATE_MODULE);
    const bool display = std::string_view(c.Plugin) == "CODPlugin";
    if (display) {
      server.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", c.Port}});
    } else {
      server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                              {{"Enabled", "1"}, {"ListeningPort", c.Port}});
    }
    server.Start();
    ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Log();
    const std::string told = "ListeningPort '" + c.Port + "' is no port (1-65535): plugin " + c.Plugin +
                             " starts no server until the setting is mended";
    EXPECT_TRUE(server.WaitLog(told, c.LogPrefix)) << server.Log(c.LogPrefix);
    EXPECT_TRUE(WaitFor([&] { return server.Stderr().find(std::string(c.Plugin) + ": " + told) != std::string::npos; }))
        << server.Stderr();
    EXPECT_TRUE(server.WaitLog("The start is incomplete, not running yet: plugin " + std::string(c.Plugin)))
        << server.Log();
    // The other plug-in serves; nothing else listens.
    const uint16_t other = display ? tillGate : displays.Port();
    ASSERT_TRUE(server.WaitAccepting(other)) << server.Log();
    EXPECT_EQ(ListeningPorts(server.Pid()), (std::set<uint16_t>{server.PosPort(), server.SoapPort(), other}));
    ExpectCleanExit(server);
  }
}

// In platform mode the platform changes a parameter: changed bundle settings rewrite the
// settings in memory and restart the server with reconfiguration, and TillGate's
// ForwardOrder takes the new value without a new start of the program.
TEST(TillGatePlatformTest, AChangedBundleSettingReachesTheParametersAtTheRestart) {
  TStubProgramFolder stub(TStubVariant::spFull, ServerProgram());
  TServerProcess server(stub.ProgramFolder(), stub.SharedFolder());
  const uint16_t port = FreePort();
  server.InstallPlugin(KORVA_TILLGATE_MODULE);
  server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                          {{"Enabled", "1"}, {"ListeningPort", std::to_string(port)}});
  stub.WriteControl({{"StoreInformation", TStubProgramFolder::StoreInformation("A01")}});
  server.Start({});
  ASSERT_TRUE(server.WaitAccepting(port)) << server.Log() << server.Stderr();
  // TillGate logs under the program's folder, the host under the shared one.
  const auto queueLog = [&] { return ReadLogFiles(stub.ProgramFolder(), kQueueLog); };
  const auto post = [&](const std::string& Path, const std::string& Body) {
    const CommandResult result = RunCommand({"curl", "-s", "-i", "-m", "20", "-X", "POST", "--data-binary", Body,
                                             "http://127.0.0.1:" + std::to_string(port) + Path});
    return result.Output.substr(0, result.Output.find("\r\n"));
  };

  EXPECT_EQ(post("/order_changed", OrderEvent("F-1", "2")), kSuccess);
  EXPECT_EQ(post("/page_changed", "[1,2]"), kSuccess);  // its line follows any forward line
  ASSERT_TRUE(WaitForLogText(stub.ProgramFolder(), kQueueLog, "Can not process message (SKIP):[1,2]", 20s))
      << queueLog();
  EXPECT_EQ(queueLog().find("Forward a message"), std::string::npos) << queueLog();

  const std::string group = "PluginsAdapter.Plugins.RestPOSPlugin.";
  stub.WriteControl({{"BundleSettings1", json{{group + "ForwardOrder", "1"},
                                              {group + "ForwardingAddress", "127.0.0.1"},
                                              {group + "ForwardingPort", FreePort()}}},
                     {"StoreInformation", TStubProgramFolder::StoreInformation("A01")}});
  stub.WriteCommands({"BundlesettingsChanged"});
  ASSERT_TRUE(server.WaitLogCount("KorvaServer started.", 2)) << server.Log();
  ASSERT_TRUE(server.WaitAccepting(port));
  EXPECT_EQ(post("/order_changed", OrderEvent("F-2", "2")), kSuccess);
  EXPECT_TRUE(WaitForLogText(stub.ProgramFolder(), kQueueLog, "Forward a message TCP to 127.0.0.1", 20s))
      << queueLog();
}

}  // namespace
}  // namespace korva::test
