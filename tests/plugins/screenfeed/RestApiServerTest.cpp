// The display REST API end to end: the real server program with Plugins/ScreenFeed.so,
// driven with Debian's curl the way display applications poll it, a POS sending NP6
// frames over TCP, and fake workstations receiving scan messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/MD5.h"
#include "common/XMLINIGroup.h"
#include "common/http/HttpClient.h"
#include "support/Curl.h"
#include "support/HttpReceiver.h"
#include "support/KeepAliveGets.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/TcpWorkstation.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// kJson and kTextXml are the content types of the plug-in's answers. kJsonType is the header curl
// is given with JSON bodies, and kPage405 is the body of a refused method.
constexpr char kJson[] = "application/json; charset=UTF-8";
constexpr char kTextXml[] = "text/xml; charset=UTF-8";
constexpr char kJsonType[] = "Content-Type: application/json";
constexpr char kPage405[] =
    "<html><head><title>Error 405</title></head><body>This function require <b>POST</b> method</body></html>";

// A parameter of the plug-in's own settings file: configuration, section, key, value.
using TSetting = std::tuple<std::string, std::string, std::string, std::string>;

// Each test starts the server itself through StartServer before any call, because Url and every
// request need the port it picks. FServer owns the server process and its folder, logs and ports.
class RestApiServerTest : public ::testing::Test {
 protected:
  // The display applications and the workstation sections every test has; Extra adds to
  // them (or replaces values) before the server starts; Plugin adds parameters to the
  // plug-in's line in the server's settings.
  void StartServer(const std::vector<TSetting>& Extra = {},
                   const std::vector<std::pair<std::string, std::string>>& Plugin = {}) {
    // A free port for the plug-in's listener, passed as the ListeningPort parameter ahead of any
    // parameter the test adds.
    FPort = FreePort();
    FServer.InstallPlugin(KORVA_SCREENFEED_MODULE);
    std::vector<std::pair<std::string, std::string>> plugin = {{"ListeningPort", std::to_string(FPort)}};
    plugin.insert(plugin.end(), Plugin.begin(), Plugin.end());
    FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", plugin);
    std::vector<TSetting> settings = {
        {"Applications", "GenericApp", "WorkstationId", "1"}, {"Applications", "Lane2", "WorkstationId", "2"},
        {"Applications", "Lane3", "WorkstationId", "3"},      {"Applications", "Kiosk1", "WorkstationId", "1"},
        {"Workstations", "Identifiers", "1", "Workstation1"}, {"Workstations", "Workstation1", "HostName", "127.0.0.1"},
    };
    settings.insert(settings.end(), Extra.begin(), Extra.end());
    // The Config folder must exist before the plug-in's settings file can be saved there.
    std::filesystem::create_directories(FServer.Folder() + "Config");
    TXMLINIGroup own;
    own.LoadFile(FServer.Folder() + "Config/CODPlugin.xml");
    // Settings are applied in order, defaults first, so an Extra entry with the same
    // configuration, section and key writes over a default; a configuration not yet in the file is
    // added.
    for (const auto& [config, section, key, value] : settings) {
      TXmlINIFile* found = own.GetConfigByName(config);
      (found ? found : own.AddNewConfiguration(config))->WriteString(section, key, value);
    }
    own.SaveAs(FServer.Folder() + "Config/CODPlugin.xml");
    FServer.Start();
    // The plug-in's log must report its start and the port must accept connections before a test
    // sends anything. On failure, the plug-in log, the server log and standard error are shown.
    ASSERT_TRUE(FServer.WaitLog("Plugin started successfully", "CODPlugin_"))
        << FServer.Log("CODPlugin_") << FServer.Log() << FServer.Stderr();
    ASSERT_TRUE(FServer.WaitAccepting(FPort));
  }

  std::string Url(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(FPort) + Path; }
  TCurlReply Get(const std::string& Path, const std::vector<std::string>& Headers = {}) const {
    return Curl("GET", Url(Path), {}, Headers);
  }
  TCurlReply PostJson(const std::string& Path, const std::string& Body) const {
    return Curl("POST", Url(Path), Body, {kJsonType});
  }

  // Sends one NP6 document and waits for its acknowledgement and for the display plug-in
  // to have taken the change.
  void SendOrder(const std::string& Document) {
    // The count taken before sending lets the wait look for one more "Finished setting dirty flag"
    // line than there already were, so a line left by an earlier order does not end the wait.
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "Finished setting dirty flag");
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(Document);
    // The POS link first answers the frame with the acknowledgement byte; only then is the
    // plug-in's log awaited.
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    ASSERT_TRUE(FServer.WaitLogCount("Finished setting dirty flag", before + 1, "CODPlugin_"));
  }

  TServerProcess FServer;
  uint16_t FPort = 0;
};

// The session routes, the refused methods, the content-type rule and the unmatched paths:
// each case with its status line, content type and body.
TEST_F(RestApiServerTest, SessionRoutesAnswerWithTheirStatusesReasonsAndBodies) {
  // The cases share one server and run in list order. Sessions made by earlier cases (KIOSK1,
  // KIOSK2, KIOSK3) are what later cases find, poll or remove, and KIOSK2 is removed before it is
  // asked for again.
  StartServer();
  struct Case {
    std::string Method, Path, Body;
    std::vector<std::string> Headers;
    unsigned Status;
    std::string Reason, ContentType, ReplyBody;
  };
  // A body that is not a JSON object, whether broken text or an array, is answered 409 with error
  // code 400 and an empty appid.
  const std::string conflict400 =
      R"({"appid":"","errorcode":400,"errormessage":"Request body does not contain a JSON object"})";
  const std::vector<Case> cases = {
      {"POST", "/rest/connect", R"({"appid":"KIOSK1"})", {kJsonType}, 200, "ok", kJson,
       R"({"appid":"KIOSK1","errorcode":0,"errormessage":""})"},
      {"GET", "/rest/connect?appid=KIOSK2", "", {}, 200, "ok", kJson,
       R"({"appid":"KIOSK2","errorcode":0,"errormessage":""})"},
      // The content type is compared up to ';' and without regard to case.
      {"POST", "/rest/connect", R"({"appid":"KIOSK3"})", {"Content-Type: Application/JSON; charset=utf-8"}, 200,
       "ok", kJson, R"({"appid":"KIOSK3","errorcode":0,"errormessage":""})"},
      {"POST", "/rest/connect", "not json", {kJsonType}, 409, "conflict", kJson, conflict400},
      {"POST", "/rest/connect", "[1,2]", {kJsonType}, 409, "conflict", kJson, conflict400},
      // A JSON route is not reached by a POST of another content type.
      {"POST", "/rest/connect", R"({"appid":"KIOSK4"})", {"Content-Type: text/plain"}, 404, "Not Found", "",
       "Not Found"},
      {"POST", "/rest/connect", R"({"appid":"KIOSK4"})", {}, 404, "Not Found", "", "Not Found"},
      {"PUT", "/rest/connect", R"({"appid":"KIOSK4"})", {kJsonType}, 404, "Not Found", "", "Not Found"},
      {"GET", "/rest/disconnect?appid=X", "", {}, 409, "conflict", kJson,
       R"({"appid":"X","errorcode":101,"errormessage":"Session does not exists"})"},
      {"POST", "/rest/disconnect", "{", {kJsonType}, 409, "conflict", kJson, conflict400},
      {"DELETE", "/rest/disconnect?appid=KIOSK1", "", {}, 405, "method not allowed here", "text/html; charset=UTF-8",
       kPage405},
      {"PUT", "/rest/disconnect", R"({"appid":"KIOSK1"})", {kJsonType}, 405, "method not allowed here",
       "text/html; charset=UTF-8", kPage405},
      {"PUT", "/rest/disconnect", R"({"appid":"KIOSK1"})", {"Content-Type: text/plain"}, 404, "Not Found", "",
       "Not Found"},
      {"POST", "/rest/disconnect", R"({"appid":"KIOSK2"})", {kJsonType}, 200, "ok", kJson,
       R"({"appid":"KIOSK2","errorcode":0,"errormessage":""})"},
      {"GET", "/rest/disconnect?appid=KIOSK2", "", {}, 409, "conflict", kJson,
       R"({"appid":"KIOSK2","errorcode":101,"errormessage":"Session does not exists"})"},
      {"GET", "/rest/getlaststate/NOSUCH", "", {}, 404, "client session not found", "", ""},
      {"GET", "/rest/getfullstate/NOSUCH", "", {}, 404, "client session not found", "", ""},
      {"GET", "/rest/getorderstate/NOSUCH", "", {}, 404, "client session not found", "", ""},
      {"GET", "/rest/getlastorder/NOSUCH", "", {}, 404, "client session not found", "", ""},
      // Session ids are taken exactly as written.
      {"GET", "/rest/getlaststate/kiosk1", "", {}, 404, "client session not found", "", ""},
      {"GET", "/rest/getlaststate/?appid=KIOSK3", "", {}, 200, "ok", kJson, ""},
      {"GET", "/rest/echo/a%3Cb%3E%26%22c%22'%09d", "", {}, 200, "ok", kTextXml,
       R"(<xml><response name="echo" value="a&lt;b&gt;&amp;&quot;c&quot;'&#9;d"/></xml>)"},
      {"GET", "/rest/order/getinfo/", "", {}, 500, "Internal Server Error", "application/json",
       R"({"statuscode":500,"errormessage":"Workstattion ID is null or undefined"})"},
      {"GET", "/rest/nothing", "", {}, 404, "Not Found", "", "Not Found"},
      {"GET", "/rest", "", {}, 404, "Not Found", "", "Not Found"},
      {"GET", "/index.html", "", {}, 404, "Not Found", "", "Not Found"},
      {"GET", "/rest/postbuttonclick", "", {}, 404, "Not Found", "", "Not Found"},
  };
  // Content-type rules show in the cases. On connect, a POST without the JSON content type and any
  // PUT fall through to the layer's 404. On disconnect, a PUT with JSON gets 405, while a PUT with
  // text/plain gets 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Body);
    const TCurlReply reply = Curl(c.Method, Url(c.Path), c.Body, c.Headers);
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    EXPECT_EQ(reply.Reason, c.Reason);
    // The content type is checked only where a case names one.
    if (!c.ContentType.empty()) {
      EXPECT_EQ(reply.Header("Content-Type"), c.ContentType);
    }
    // The body is checked when a case expects one or the status is not 200. A 200 with no expected
    // body, such as KIOSK3's state, is therefore not compared.
    if (!c.ReplyBody.empty() || c.Status != 200) {
      EXPECT_EQ(reply.Body, c.ReplyBody);
    }
    // CORS headers on every answer, the layer's own 404 included.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  }
  // Waiting for the last expected line first means the whole sequence is in the log before InOrder
  // reads it.
  ASSERT_TRUE(FServer.WaitLog("POST disconnect. AppID: KIOSK2 deauthorized", "CODPlugin_"));
  EXPECT_TRUE(InOrder(FServer.Log("CODPlugin_"),
                      {"Start POST connect. Body: {\"appid\":\"KIOSK1\"}", "POST connect. About to authorize AppID : KIOSK1",
                       "POST connect. AppID: KIOSK1 authorized", "Start GET connect. Params: appid=KIOSK2",
                       "POST connect error : Code : 409 , message : Request body does not contain a JSON object",
                       "POST disconnect error : Code : 409 , message : Session does not exists", "Invalid method (405)",
                       "POST disconnect. AppID: KIOSK2 deauthorized"}))
      << FServer.Log("CODPlugin_");
  // The refused DELETE removed nothing.
  EXPECT_EQ(Get("/rest/getfullstate/KIOSK1").Status, 200u);
}

// Any path, even one no route has, answers OPTIONS with 200, an empty body and the same three CORS
// headers.
TEST_F(RestApiServerTest, OptionsOnAnyPathAnswersWithTheCorsHeaders) {
  StartServer();
  for (const std::string path : {"/rest/connect", "/rest/getlaststate/X", "/nothing/at/all"}) {
    SCOPED_TRACE(path);
    const TCurlReply reply = Curl("OPTIONS", Url(path));
    EXPECT_EQ(reply.Status, 200u) << reply.Output;
    EXPECT_EQ(reply.Body, "");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"), "content-type");
  }
}

// Before any order, a session's full state has no sensors, no order change, state "-1" and no
// messages. After each order, the last-state poll reports order true once, with the order's state,
// and the next poll reports false. The XML order-state poll consumes the change in the same way,
// so the JSON poll after it sees false.
TEST_F(RestApiServerTest, StatusPollsReportChangesOnceAndTheXmlFormHasItsElements) {
  StartServer();
  ASSERT_EQ(PostJson("/rest/connect", R"({"appid":"GenericApp"})").Status, 200u);
  json state = json::parse(Get("/rest/getfullstate/GenericApp").Body);
  EXPECT_EQ(state, json::parse(R"({"sensors":[],"order":false,"secondsSinceOrderUpdate":"0","orderState":"-1",)"
                               R"("messages":{},"lanestate":""})"));

  SendOrder(SampleNp6Order(501, "1"));
  state = json::parse(Get("/rest/getlaststate/GenericApp").Body);
  EXPECT_EQ(state["order"], true);
  EXPECT_EQ(state["orderState"], "TOTALED");
  state = json::parse(Get("/rest/getlaststate/GenericApp").Body);
  EXPECT_EQ(state["order"], false) << "the change is reported once";
  EXPECT_EQ(state["sensors"], json::array());

  SendOrder(SampleNp6Order(502, "1"));
  const TCurlReply xml = Get("/rest/getorderstate/GenericApp");
  EXPECT_EQ(xml.Status, 200u);
  EXPECT_EQ(xml.Reason, "ok");
  EXPECT_EQ(xml.Header("Content-Type"), "application/xml; charset=UTF-8");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(xml.Body.c_str())) << xml.Body;
  const pugi::xml_node root = document.child("OrderStatus");
  EXPECT_STREQ(root.child_value("AppId"), "GenericApp");
  EXPECT_STREQ(root.child_value("Order"), "True");
  EXPECT_STREQ(root.child_value("Status"), "TOTALED");
  EXPECT_TRUE(root.child("Sensors"));
  EXPECT_EQ(json::parse(Get("/rest/getlaststate/GenericApp").Body)["order"], false) << "the XML poll took the change";
}

// Per workstation, the plug-in keeps the latest order document and a digest of it. Before any
// order both answer 404. Afterwards the document comes as XML, and the digest has three members:
// oid 0, the MD5 hex of exactly the body served, and a 17-digit time stamp. A later order of the
// same workstation replaces both, while workstation 2 still has neither.
TEST_F(RestApiServerTest, OrderOfAWorkstationAndItsDigest) {
  StartServer();
  EXPECT_EQ(Get("/rest/order/getorderbyws/1").Status, 404u);
  const TCurlReply none = Get("/rest/order/getinfo/1");
  EXPECT_EQ(none.Status, 404u);
  EXPECT_EQ(none.Reason, "not found");

  SendOrder(SampleNp6Order(611, "1"));
  const TCurlReply document = Get("/rest/order/getorderbyws/1");
  ASSERT_EQ(document.Status, 200u);
  EXPECT_EQ(document.Reason, "ok");
  EXPECT_EQ(document.Header("Content-Type"), kTextXml);
  EXPECT_NE(document.Body.find("OrderSeqNo=\"611\""), std::string::npos) << document.Body;

  const TCurlReply info = Get("/rest/order/getinfo/1");
  ASSERT_EQ(info.Status, 200u);
  EXPECT_EQ(info.Header("Content-Type"), kJson);
  const json digest = json::parse(info.Body);
  ASSERT_EQ(digest.size(), 3u);
  EXPECT_EQ(digest["oid"], 0);
  EXPECT_EQ(digest["md5"], MD5DigestToHex(MD5OfAnsiString(document.Body)));
  const std::string stamp = digest["ts"];
  EXPECT_EQ(stamp.size(), 17u) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

  // A newer order of the workstation replaces both.
  SendOrder(SampleNp6Order(612, "1"));
  EXPECT_NE(json::parse(Get("/rest/order/getinfo/1").Body)["md5"], digest["md5"]);
  EXPECT_NE(Get("/rest/order/getorderbyws/1").Body.find("OrderSeqNo=\"612\""), std::string::npos);
  EXPECT_EQ(Get("/rest/order/getorderbyws/2").Status, 404u);
}

// An NP6 order of workstation 3 without lines.
std::string EmptyOrder() {
  // Workstation 3 is Lane3's in StartServer's settings, so this order reaches that session's last
  // order.
  return "<Np6Order><Header OrderSeqNo=\"900\" OrderState=\"OPEN\" BusinessDate=\"20240517\" "
         "OrderStartTime=\"121503\" WorkStation_Id=\"3\"/><Order/></Np6Order>";
}

// Every connection of the server ends like a display's: with AutoStartSessions, the end
// of a plain REST call makes the session of the empty application id.
TEST_F(RestApiServerTest, WithAutoStartTheEndOfARestCallMakesTheEmptySession) {
  // AutoStartSessions is a plug-in parameter. The echo call needs no session, and the disconnect
  // of the empty id is retried until the session made at a call's end is there to remove.
  StartServer({}, {{"AutoStartSessions", "1"}});
  EXPECT_EQ(Get("/rest/echo/x").Status, 200u);
  // Each call's end makes the session again: the first removal that finds it answers 200.
  EXPECT_TRUE(WaitFor([&] { return Get("/rest/disconnect?appid=").Status == 200u; }))
      << FServer.Log("CODPlugin_");
}

// GenericApp follows workstation 1, Lane2 workstation 2 and Lane3 workstation 3, and each must be
// connected for getlastorder to find its session. Before any order, the route answers 404 with an
// empty body.
TEST_F(RestApiServerTest, LastOrderOfASessionAsElogXmlOrOrderJson) {
  StartServer();
  for (const std::string app : {"GenericApp", "Lane2", "Lane3"})
    ASSERT_EQ(Get("/rest/connect?appid=" + app).Status, 200u);
  const TCurlReply none = Get("/rest/getlastorder/GenericApp");
  EXPECT_EQ(none.Status, 404u);
  EXPECT_EQ(none.Reason, "not found");
  EXPECT_EQ(none.Body, "");

  SendOrder(SampleNp6Order(721, "1"));
  const TCurlReply elog = Get("/rest/getlastorder/GenericApp");
  ASSERT_EQ(elog.Status, 200u) << elog.Output << FServer.Log("CODPlugin_");
  EXPECT_EQ(elog.Reason, "ok");
  EXPECT_EQ(elog.Header("Content-Type"), kTextXml);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(elog.Body.c_str())) << elog.Body;
  const pugi::xml_node transaction = document.document_element();
  EXPECT_STREQ(transaction.name(), "Transaction");
  std::vector<std::string> attributes;
  for (const pugi::xml_attribute attribute : transaction.attributes()) attributes.push_back(attribute.name());
  // The Transaction attributes must come in exactly this order.
  EXPECT_EQ(attributes, (std::vector<std::string>{"Ver", "SIM", "Kiosk", "RefInt", "Lang", "Preorder", "StoreID",
                                                  "BrandId", "Day"}));
  EXPECT_STREQ(transaction.attribute("Day").value(), "240517");
  // Eight products, each with its recipe line.
  const pugi::xml_node order = transaction.child("Order");
  ASSERT_TRUE(order);
  EXPECT_EQ(std::distance(order.children().begin(), order.children().end()), 8) << elog.Body;
  const pugi::xml_node line = order.first_child();
  EXPECT_STREQ(line.name(), "DOTElement");
  attributes.clear();
  for (const pugi::xml_attribute attribute : line.attributes()) attributes.push_back(attribute.name());
  EXPECT_EQ(attributes, (std::vector<std::string>{"Type", "ID", "RName", "OriginalName", "Qty", "Price", "ofType",
                                                  "Selected", "Promo"}));
  // The first line is the sample's menu; its price of 349 hundredths appears both on its
  // DOTElement and on the closing MenuElement of Type Component.
  EXPECT_STREQ(line.attribute("Type").value(), "Menu");
  EXPECT_STREQ(line.attribute("RName").value(), "Menu item 1");
  EXPECT_STREQ(line.attribute("Qty").value(), "1");
  EXPECT_STREQ(line.attribute("Price").value(), "349");
  // The menu itself closes its line.
  EXPECT_STREQ(line.last_child().name(), "MenuElement");
  EXPECT_STREQ(line.last_child().attribute("Type").value(), "Component");
  EXPECT_STREQ(line.last_child().attribute("Price").value(), "349");

  // The JSON form is chosen either by the query format=JSON or by an Accept header. Both give the
  // order's JSON with its number and its eight items.
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {"Accept: application/json"}}) {
    const std::string path = headers.empty() ? "/rest/getlastorder/GenericApp?format=JSON" : "/rest/getlastorder/GenericApp";
    const TCurlReply reply = Get(path, headers);
    ASSERT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Header("Content-Type"), kJson);
    const json order = json::parse(reply.Body);
    EXPECT_EQ(order["OrderNumber"], "721");
    EXPECT_EQ(order["items"].size(), 8u);
  }

  // A workstation nobody sent an order for; an order without lines.
  EXPECT_EQ(Get("/rest/getlastorder/Lane2").Status, 404u);
  // Lane2's workstation 2 never had an order, so it gets 404. The line-less order of workstation 3
  // is still served, with a self-closing Order element.
  SendOrder(EmptyOrder());
  const TCurlReply empty = Get("/rest/getlastorder/Lane3");
  ASSERT_EQ(empty.Status, 200u) << empty.Output;
  ASSERT_TRUE(document.load_string(empty.Body.c_str())) << empty.Body;
  const pugi::xml_node emptyOrder = document.document_element().child("Order");
  ASSERT_TRUE(emptyOrder) << empty.Body;
  EXPECT_TRUE(emptyOrder.first_child().empty()) << empty.Body;
  EXPECT_NE(empty.Body.find("<Order/>"), std::string::npos) << empty.Body;
  ASSERT_TRUE(FServer.WaitLog("GET LastOrder : Document found and loaded. Code : 200", "CODPlugin_"));
  ASSERT_TRUE(FServer.WaitLog("order from Order entry obtained", "ClientSession_GenericApp_"));
  EXPECT_TRUE(InOrder(FServer.Log("ClientSession_GenericApp_"),
                      {"[DEBUG] : Order entry obtained", "[DEBUG] : order from Order entry obtained"}));
  // The log shows the 404 path of the first request before the 200 path of a later one.
  EXPECT_TRUE(InOrder(FServer.Log("CODPlugin_"),
                      {"Start GET LastOrder. AppId: GenericApp", "GET LastOrder : client session found!",
                       "GET LastOrder : document not found : Code 404",
                       "GET LastOrder. AppId: GenericApp ended with status code 404",
                       "GET LastOrder : elog entry obtained!", "GET LastOrder : Document found and loaded. Code : 200"}));
}

// Events are routed by workstation id. Both sessions following workstation 1 (GenericApp and
// Kiosk1) get each button click, and Lane2 gets the workstation 2 selection. A crew event without
// an id goes to workstation 1, while a selection without one fails with 500.
TEST_F(RestApiServerTest, EventsReachTheSessionsOfTheirWorkstation) {
  StartServer();
  for (const std::string app : {"GenericApp", "Kiosk1", "Lane2"}) ASSERT_EQ(Get("/rest/connect?appid=" + app).Status, 200u);
  struct Case {
    std::string Path, Body;
    std::vector<std::string> Headers;
    unsigned Status;
    std::string Reason, ReplyBody;
  };
  const std::string ok = R"({"statuscode":200,"errormessage":""})";
  const std::vector<Case> cases = {
      {"/rest/postbuttonclick", R"({"workstationid":"1","button":"b1"})", {kJsonType}, 200, "ok", ok},
      {"/rest/postbuttonclick", R"({"workstationid":"1","button":"b2"})", {kJsonType}, 200, "ok", ok},
      {"/rest/postselecteditem", R"({"workstationid":"2","item":"fries"})", {kJsonType}, 200, "ok", ok},
      // Without workstation: crew events go to workstation 1, the others fail.
      {"/rest/postcurrentcrew", R"({"crew":"Ann"})", {kJsonType}, 200, "ok", ok},
      {"/rest/postselecteditem", R"({"item":"x"})", {kJsonType}, 500, "method failure",
       R"({"statuscode":500,"errormessage":"JSON message does not contain the workstationid field."})"},
      {"/rest/postbuttonclick", "no json", {kJsonType}, 500, "method failure",
       R"({"statuscode":500,"errormessage":"Request body does not contain a JSON valid object"})"},
      {"/rest/postbuttonclick", R"({"workstationid":"1"})", {"Content-Type: text/plain"}, 404, "Not Found",
       "Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Body);
    const TCurlReply reply = Curl("POST", Url(c.Path), c.Body, c.Headers);
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.ReplyBody);
  }
  for (const std::string app : {"GenericApp", "Kiosk1"}) {
    // Messages are grouped by event kind, each kind a list in arrival order.
    const json messages = json::parse(Get("/rest/getlaststate/" + app).Body)["messages"];
    EXPECT_EQ(messages, json::parse(R"({"buttonclick":[{"workstationid":"1","button":"b1"},)"
                                    R"({"workstationid":"1","button":"b2"}],"currentcrew":[{"crew":"Ann"}]})"))
        << app;
    // Delivered once; a full poll still names the lists.
    EXPECT_EQ(json::parse(Get("/rest/getlaststate/" + app).Body)["messages"], json::object());
    // After delivery, a last-state poll has no members, while a full poll lists every kind the
    // session has had, now empty.
    EXPECT_EQ(json::parse(Get("/rest/getfullstate/" + app).Body)["messages"],
              json::parse(R"({"buttonclick":[],"currentcrew":[]})"));
  }
  EXPECT_EQ(json::parse(Get("/rest/getlaststate/Lane2").Body)["messages"],
            json::parse(R"({"selecteditem":[{"workstationid":"2","item":"fries"}]})"));
}

// Names a client gives are kept in tables and log lines: each route refuses one over 128
// bytes with a clear answer, and takes one of 128 bytes.
TEST_F(RestApiServerTest, NamesOverTheBoundAreRefusedByEveryRoute) {
  // The bound is 128 bytes, and each route refuses one byte more in its own form. The session
  // routes answer 409 with an error code 400 body. The state, order and sensor routes answer 400
  // "name too long" naming what was too long, and the event route answers 500. A name of exactly
  // 128 bytes connects and disconnects.
  StartServer({}, {{"AutoStartSessions", "1"}});
  const std::string longest(128, 'A'), tooLong(129, 'A');
  const auto refusal = [](const std::string& What) {
    return R"({"statuscode":400,"errormessage":"The )" + What + R"( is longer than 128 bytes"})";
  };
  const std::string conflict =
      R"({"appid":"","errorcode":400,"errormessage":"The application id is longer than 128 bytes"})";
  const struct {
    std::string Method, Path, Body;
    unsigned Status;
    std::string Reason, ReplyBody;
  } cases[] = {
      {"POST", "/rest/connect", R"({"appid":")" + tooLong + R"("})", 409, "conflict", conflict},
      {"GET", "/rest/connect?appid=" + tooLong, "", 409, "conflict", conflict},
      {"GET", "/rest/disconnect?appid=" + tooLong, "", 409, "conflict", conflict},
      {"POST", "/rest/disconnect", R"({"appid":")" + tooLong + R"("})", 409, "conflict", conflict},
      {"GET", "/rest/getlaststate/" + tooLong, "", 400, "name too long", refusal("application id")},
      {"GET", "/rest/getfullstate/" + tooLong, "", 400, "name too long", refusal("application id")},
      {"GET", "/rest/getorderstate/" + tooLong, "", 400, "name too long", refusal("application id")},
      {"GET", "/rest/getlastorder/" + tooLong, "", 400, "name too long", refusal("application id")},
      {"GET", "/rest/sendmessage?message=1&appid=" + tooLong, "", 400, "name too long", refusal("application id")},
      {"GET", "/rest/order/getinfo/" + tooLong, "", 400, "name too long", refusal("workstation id")},
      {"GET", "/rest/order/getorderbyws/" + tooLong, "", 400, "name too long", refusal("workstation id")},
      {"GET", "/rest/getsensorconfig/" + tooLong, "", 400, "name too long", refusal("sensor key")},
      {"GET", "/rest/channeldata/" + tooLong + "/1", "", 400, "name too long", refusal("sensor key")},
      {"GET", "/rest/rawchanneldata/" + tooLong + "/1", "", 400, "name too long", refusal("sensor key")},
      {"POST", "/rest/postbuttonclick", R"({"workstationid":")" + tooLong + R"("})", 500, "method failure",
       R"({"statuscode":500,"errormessage":"The workstation id is longer than 128 bytes"})"},
      {"GET", "/rest/connect?appid=" + longest, "", 200, "ok",
       R"({"appid":")" + longest + R"(","errorcode":0,"errormessage":""})"},
      {"GET", "/rest/disconnect?appid=" + longest, "", 200, "ok",
       R"({"appid":")" + longest + R"(","errorcode":0,"errormessage":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path.substr(0, 40));
    // Only requests with a body send the JSON content type.
    const TCurlReply reply = Curl(c.Method, Url(c.Path), c.Body, c.Body.empty() ? std::vector<std::string>{}
                                                                                : std::vector<std::string>{kJsonType});
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.ReplyBody);
  }
  // A display on such a path is closed at once; no session was made for it.
  TWsClient display;
  // A websocket display whose path is an over-long application id is closed by the server, and the
  // plug-in logs why.
  display.Connect(FPort, "/" + tooLong);
  EXPECT_TRUE(display.WaitClosed());
  EXPECT_TRUE(FServer.WaitLog("Error broadcasting socket upgrade. Reason : The application id is longer than 128 bytes",
                              "CODPlugin_"));
  // A 129-byte name in other letters is refused with 400 as well, not looked up as an unknown
  // session.
  EXPECT_EQ(Get("/rest/getlaststate/" + std::string(129, 'a')).Status, 400u);
}

// The longest line a log holds.
size_t LongestLine(const std::string& Text) {
  // Splits on '\n'; the last line counts even without a final newline, and an empty text gives 0.
  size_t longest = 0, start = 0;
  for (size_t end = Text.find('\n'); start < Text.size(); end = Text.find('\n', start)) {
    if (end == std::string::npos) end = Text.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// A body a client sends is logged as its first kilobyte with its length and digest, so
// no client makes the log grow by more than about a kilobyte per request.
TEST_F(RestApiServerTest, LoggedBodiesAreCutToTheirFirstKilobyteWithLengthAndDigest) {
  // Each JSON body is expected in the log as its first 1024 bytes, followed by "... (", its byte
  // count, "bytes, MD5", its MD5 hex and ")".
  StartServer();
  // 100 << 10 is 102,400 bytes of padding in each body.
  const std::string pad(100 << 10, 'p');  // curl takes the body as one argument: below 128 KiB
  const std::string connect = R"({"appid":"Kiosk1","pad":")" + pad + R"("})";
  const std::string event = R"({"workstationid":"1","pad":")" + pad + R"("})";
  ASSERT_EQ(PostJson("/rest/connect", connect).Status, 200u);
  ASSERT_EQ(PostJson("/rest/postbuttonclick", event).Status, 200u);
  // The 8,000-byte query parameter must not make a long line either. The longest log line stays
  // under 1300 bytes, which leaves room for a kilobyte of body plus the line's prefix and tail.
  ASSERT_EQ(Get("/rest/connect?appid=Kiosk1&pad=" + std::string(8000, 'q')).Status, 200u);
  for (const std::string* body : {&connect, &event}) {
    const std::string tail =
        "... (" + std::to_string(body->size()) + " bytes, MD5 " + MD5DigestToHex(MD5OfAnsiString(*body)) + ")";
    EXPECT_TRUE(FServer.WaitLog(body->substr(0, 1024) + tail, "CODPlugin_")) << tail;
  }
  EXPECT_TRUE(FServer.WaitLog("Start GET connect. Params: appid=Kiosk1", "CODPlugin_"));
  EXPECT_TRUE(FServer.WaitLog("Leaving PostButtonClicked.", "CODPlugin_"));
  EXPECT_LT(LongestLine(FServer.Log("CODPlugin_")), 1300u);
}

// One address floods the session table with REST connects of made-up application ids,
// from several connections at once and again while real clients work: it keeps to its
// share of the table (its own oldest sessions give their places), and the real clients
// are served all along: a polling display of an application the settings name (from the
// same address as the flood and from another), a polling display of an application they
// do not name from another address, and a websocket display.
TEST_F(RestApiServerTest, RealDisplaysAreServedBesideOneAddresssSessionFlood) {
  // Sessions cannot expire here, so only a lack of room makes the table drop one.
  StartServer({}, {{"KeepAliveSessions", "1"}});  // none expires: only room gives places
  constexpr size_t kShare = 1024;                  // a quarter of the 4,096 sessions
  constexpr int kFlooders = 4;                     // connections of the flooding address
  const std::string flooder = "127.0.0.5";
  // A round: each flooding connection connects kShare / 2 ids of its own, all at once;
  // Join waits for them and gives each connection's statuses.
  struct TFlood {
    // One status list per connection, sized before the threads start, so each thread writes only
    // its own element.
    std::vector<std::vector<unsigned>> Statuses = std::vector<std::vector<unsigned>>(kFlooders);
    std::vector<std::thread> Threads;
    void Join() {
      for (auto& thread : Threads) thread.join();
    }
  };
  const auto flood = [&](int Round, TFlood& Flood) {
    for (int f = 0; f < kFlooders; ++f)
      Flood.Threads.emplace_back([&, Round, f] {
        std::vector<std::string> paths;
        for (size_t i = 0; i < kShare / 2; ++i)
          paths.push_back("/rest/connect?appid=F" + std::to_string(Round) + "_" + std::to_string(f) + "_" +
                          std::to_string(i));
        Flood.Statuses[f] = KeepAliveGets(FPort, flooder, paths);
      });
  };
  // Each round makes 4 × 512 = 2,048 sessions from one address, all answered 200. After two
  // rounds, 4,096 ids have been made from that address, four times its share.
  for (int round = 0; round < 2; ++round) {
    TFlood filling;
    flood(round, filling);
    filling.Join();
    for (const auto& list : filling.Statuses)
      EXPECT_EQ(std::count(list.begin(), list.end(), 200u), static_cast<long>(kShare / 2)) << "round " << round;
  }
  // The flood's first ids gave their places to its later ones (2,048 made after them);
  // its next one is made.
  EXPECT_EQ(KeepAliveGets(FPort, flooder,
                          {"/rest/getlaststate/F0_0_0", "/rest/connect?appid=FLast", "/rest/getlaststate/FLast"}),
            (std::vector<unsigned>{404u, 200u, 200u}));

  // A third round runs while the real clients work, so their requests compete with it for the
  // server and the table.
  TFlood meanwhile;
  flood(2, meanwhile);
  TWsClient display;
  display.Connect(FPort, "/genericapp");
  struct Poller {
    std::string AppId, Source;
  };
  // The pollers are Kiosk1 from the normal address and from the flooding one, Lane2 from the
  // flooding one, and RealApp, which the settings do not name, from a third address. Each sends a
  // connect and 20 polls, and all 21 must answer 200.
  for (const Poller& poller : std::vector<Poller>{{"Kiosk1", "127.0.0.1"}, {"Kiosk1", flooder},
                                                  {"Lane2", flooder}, {"RealApp", "127.0.0.9"}}) {
    SCOPED_TRACE(poller.AppId + " from " + poller.Source);
    std::vector<std::string> paths = {"/rest/connect?appid=" + poller.AppId};
    for (int i = 0; i < 20; ++i) paths.push_back("/rest/getlaststate/" + poller.AppId);
    const std::vector<unsigned> answered = KeepAliveGets(FPort, poller.Source, paths);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 200u), 21) << "every poll answered";
  }
  // The websocket path "/genericapp" is authorised under the upper-case id GENERICAPP.
  ASSERT_TRUE(FServer.WaitLog("WS connect. AppID: GENERICAPP authorized", "CODPlugin_")) << FServer.Log("CODPlugin_");
  SendOrder(SampleNp6Order(5150, "1"));
  // The order is pushed to the display as JSON carrying its order number.
  const auto text = display.Next();
  ASSERT_TRUE(text) << "the display is served";
  EXPECT_EQ(json::parse(*text)["OrderNumber"], "5150");
  meanwhile.Join();
  // After the flood, RealApp's session, made from another address, is still there.
  EXPECT_EQ(KeepAliveGets(FPort, "127.0.0.9", {"/rest/getlaststate/RealApp"}), std::vector<unsigned>{200u});
}

// A REST disconnect of an application a display holds ends the display's connection too:
// nothing would be pushed to it any more, so it is closed and connects again.
TEST_F(RestApiServerTest, DisconnectingAnApplicationClosesItsDisplays) {
  StartServer();
  TWsClient first, second, other;
  // Each display's connect is awaited before the next, counting "authorized" lines, so that the
  // three authorisations are told apart.
  for (auto& [display, path] : {std::pair<TWsClient*, std::string>{&first, "/genericapp"}, {&second, "/GenericApp"},
                                {&other, "/lane2"}}) {
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "authorized");
    display->Connect(FPort, path);
    ASSERT_TRUE(FServer.WaitLogCount("authorized", before + 1, "CODPlugin_"));
  }
  // "/genericapp" and "/GenericApp" both belong to GENERICAPP, so its disconnect closes both,
  // while Lane2's display is given 300 ms and must stay open.
  const TCurlReply reply = Get("/rest/disconnect?appid=GENERICAPP");
  EXPECT_EQ(reply.Status, 200u) << reply.Output;
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_FALSE(other.WaitClosed(300ms)) << "the displays of other applications stay";
  TWsClient again;  // the display connects again and is served
  again.Connect(FPort, "/genericapp");
  // The third such line: two from the first displays, one from the reconnect.
  ASSERT_TRUE(FServer.WaitLogCount("WS connect. AppID: GENERICAPP authorized", 3, "CODPlugin_"));
  SendOrder(SampleNp6Order(6060, "1"));
  const auto text = again.Next();
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["OrderNumber"], "6060");
}

// The plug-in takes at most MaxSensors registered sensors; one more is refused and logged,
// and the template does not record it.
TEST_F(RestApiServerTest, SensorsBeyondMaxSensorsAreRefused) {
  // SOAP answers every registration with its key, the third too, so the refusal shows only in the
  // log and in the template file, whose Sensors sections must be S1 and S2.
  StartServer({}, {{"MaxSensors", "2"}});
  for (const std::string key : {"S1", "S2", "S3"})
    ASSERT_EQ(SoapRegisterSensor(FServer.SoapPort(), key, "Lane", {{1, "loop"}}), key);
  EXPECT_TRUE(FServer.WaitLog("Sensor S3 refused: 2 sensors are registered, the bound (MaxSensors)", "CODPlugin_"))
      << FServer.Log("CODPlugin_");
  EXPECT_TRUE(FServer.WaitLog("Sensor S2 added to controller list.", "CODPlugin_"));
  EXPECT_EQ(FServer.Log("CODPlugin_").find("Sensor S3 added"), std::string::npos);
  const std::string fileName = FServer.Folder() + "Config/CODPluginConfig_template.xml";
  std::vector<std::string> sections;
  EXPECT_TRUE(WaitFor([&] {  // the template is written once its sensors are in
    TXMLINIGroup file;
    file.LoadFile(fileName);
    sections.clear();
    if (TXmlINIFile* sensors = file.GetConfigByName("Sensors")) sensors->ReadSections(sections);
    std::erase(sections, "DriveLaneLoads");  // the lane's settings, beside the sensors
    return sections.size() >= 2;
  }));
  // Once at least two sections are found, they must be exactly S1 and S2, in that order.
  EXPECT_EQ(sections, (std::vector<std::string>{"S1", "S2"}));
}

// Channel values come from the raw value with the channel's scale and offset, written with two
// decimals. Channel 2 gives 25 × 0.5 = 12.50, and channel 3 with raw 1, scale 1 and offset 2 gives
// 3.00. The raw route gives 25 as it came.
TEST_F(RestApiServerTest, SensorsAndChannelValuesWithTwoDecimals) {
  StartServer();
  ASSERT_EQ(SoapReturn(FServer.SoapPort(), "RegisterSensor",
                       "<SensorConfig><SensorName>Lane &amp; door</SensorName><SensorKey>S1</SensorKey><Channels>"
                       "<x><ChannelName>loop</ChannelName><ChannelId>2</ChannelId><Scale>0.5</Scale></x>"
                       "<x><ChannelName>door</ChannelName><ChannelId>3</ChannelId><Scale>1</Scale><Offset>2</Offset></x>"
                       "</Channels></SensorConfig>"),
            "S1");
  // S2 is registered but never sent data, so reads of its channel fail.
  ASSERT_EQ(SoapRegisterSensor(FServer.SoapPort(), "S2", "Quiet", {{1, "loop"}}), "S2");
  // Before any data: the sensor manager's error, through the framework's error reply.
  TCurlReply reply = Get("/rest/channeldata/S1/2");
  EXPECT_EQ(reply.Status, 500u);
  EXPECT_EQ(reply.Body, R"({"statuscode":500,"errormessage":"No data is available for sensor : S1 / channel : 2"})");
  ASSERT_EQ(SoapWriteSensorData(FServer.SoapPort(), "S1", {{2, 25}, {3, 1}}), "0");

  struct Case {
    std::string Path;
    unsigned Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"/rest/channeldata/S1/2", 200, R"({"sensorkey":"S1","channelid":2,"value":12.50})"},
      {"/rest/channeldata/S1/3", 200, R"({"sensorkey":"S1","channelid":3,"value":3.00})"},
      {"/rest/rawchanneldata/S1/2", 200, R"({"sensorkey":"S1","channelid":2,"rawvalue":25})"},
      // A channel id is a 16-bit number: 65538 is channel 2.
      {"/rest/channeldata/S1/65538", 200, R"({"sensorkey":"S1","channelid":2,"value":12.50})"},
      // The sensor manager reads a channel it does not have as 0.
      {"/rest/channeldata/S1/9", 200, R"({"sensorkey":"S1","channelid":9,"value":0.00})"},
      {"/rest/channeldata/S1/two", 500, R"({"statuscode":500,"errormessage":"'two' is not a valid integer value"})"},
      {"/rest/channeldata/NOSUCH/2", 500, R"({"statuscode":500,"errormessage":"Sensor NOSUCH is not registered"})"},
      {"/rest/rawchanneldata/NOSUCH/2", 500,
       R"({"statuscode":500,"errormessage":"No data is available for sensor : NOSUCH / channel : 2"})"},
      {"/rest/channeldata/S2/1", 500,
       R"({"statuscode":500,"errormessage":"No data is available for sensor : S2 / channel : 1"})"},
      {"/rest/channeldata/a%22b/1", 500, R"({"statuscode":500,"errormessage":"Sensor a\"b is not registered"})"},
      {"/rest/getsensorconfig/NOSUCH", 500, R"({"statuscode":500,"errormessage":"Sensor NOSUCH is not registered"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    reply = Get(c.Path);
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    // Every failure comes through as 500 Internal Server Error with a JSON body naming the cause.
    EXPECT_EQ(reply.Reason, c.Status == 200 ? "ok" : "Internal Server Error");
    EXPECT_EQ(reply.Body, c.Body);
  }
  reply = Get("/rest/getsensors");
  EXPECT_EQ(reply.Status, 200u);
  // The sensor name's "&amp;" in the SOAP request is stored and listed as "&".
  EXPECT_EQ(json::parse(reply.Body),
            json::parse(R"({"items":[{"SensorName":"Lane & door","SensorKey":"S1","ChannelCount":2},)"
                        R"({"SensorName":"Quiet","SensorKey":"S2","ChannelCount":1}]})"));
  const json config = json::parse(Get("/rest/getsensorconfig/S1").Body);
  EXPECT_EQ(config["sensorkey"], "S1");
  EXPECT_EQ(config["sensorname"], "Lane & door");
  ASSERT_EQ(config["channels"].size(), 2u);
  // Each channel keeps the scale it was registered with.
  EXPECT_EQ(config["channels"][0]["scale"], 0.5);
}

}  // namespace
}  // namespace korva::test

namespace korva::test {
namespace {

// Scan messages of display applications, each following a workstation whose section
// sends to one of the fake workstations below.
class ScanMessageTest : public RestApiServerTest {
 protected:
  // Each application gets its own workstation id, and each id an Identifiers entry naming section
  // "W" plus the id, which holds the given keys. The fake receivers are members, built before
  // SetUp runs, so their ports are known here. ScanSilent and ScanSlow both send to the silent
  // workstation but wait 300 and 1500 ms. ScanRefused and RestRefused use a free port that nothing
  // listens on.
  void SetUp() override {
    std::vector<TSetting> settings;
    const auto workstation = [&](const std::string& App, const std::string& Id,
                                 const std::vector<std::pair<std::string, std::string>>& Keys) {
      settings.push_back({"Applications", App, "WorkstationId", Id});
      settings.push_back({"Workstations", "Identifiers", Id, "W" + Id});
      for (const auto& [key, value] : Keys) settings.push_back({"Workstations", "W" + Id, key, value});
    };
    const auto port = [](uint16_t Port) { return std::to_string(Port); };
    const std::string local = "127.0.0.1";
    workstation("ScanAck", "11", {{"HostName", local}, {"MessagePort", port(FAck.Port())}});
    workstation("ScanOther", "12", {{"HostName", local}, {"MessagePort", port(FOther.Port())}});
    workstation("ScanSilent", "13", {{"HostName", local}, {"MessagePort", port(FSilent.Port())}, {"WaitTimeout", "300"}});
    workstation("ScanSlow", "19", {{"HostName", local}, {"MessagePort", port(FSilent.Port())}, {"WaitTimeout", "1500"}});
    workstation("ScanRefused", "14", {{"HostName", local}, {"MessagePort", port(FreePort())}});
    // The template names the scan code twice, in two spellings, and its placeholders differ in
    // case.
    workstation("ScanTemplate", "15", {{"HostName", local}, {"MessagePort", port(FTemplate.Port())},
                                       {"MessageTemplate", "SCAN;%ScanCode%;%SOURCE%;%messageid%;%scancode%"}});
    workstation("ScanOff", "16", {{"SendMessageMethod", "0"}, {"MessagePort", port(FAck.Port())}});
    workstation("NoHost", "17", {{"MessagePort", port(FAck.Port())}});
    workstation("NoPort", "18", {{"HostName", local}});
    // REST workstations use SendMessageMethod 2, sending by HTTP to their receiver's port at path
    // popup/scan with a 500 ms wait, plus any keys of their own.
    const auto rest = [&](const std::string& App, const std::string& Id, const THttpReceiver& Receiver,
                          std::vector<std::pair<std::string, std::string>> Keys) {
      Keys.insert(Keys.end(), {{"SendMessageMethod", "2"}, {"HostName", local}, {"MessagePort", port(Receiver.Port())},
                               {"UrlPath", "popup/scan"}, {"WaitTimeout", "500"}});
      workstation(App, Id, Keys);
    };
    rest("RestPost", "21", FRestOk, {});
    rest("RestGet", "22", FRestZero, {{"HttpMethod", "get"}});
    rest("RestStatus1", "23", FRestOne, {});
    rest("RestError", "24", FRestError, {});
    rest("RestSilent", "25", FRestSilent, {});
    workstation("RestRefused", "26", {{"SendMessageMethod", "2"}, {"HostName", local}, {"MessagePort", port(FreePort())}});
    StartServer(settings);
    // Lane2 comes from StartServer's defaults, whose workstation 2 has no Identifiers entry.
    for (const std::string app : {"ScanAck", "ScanOther", "ScanSilent", "ScanSlow", "ScanRefused", "ScanTemplate", "ScanOff",
                                  "NoHost", "NoPort", "Lane2", "RestPost", "RestGet", "RestStatus1", "RestError",
                                  "RestSilent", "RestRefused"})
      ASSERT_EQ(Get("/rest/connect?appid=" + app).Status, 200u) << app;
  }

  // Posts the scan message as the JSON object of appid and message.
  TCurlReply Send(const std::string& AppId, const std::string& Message) {
    return PostJson("/rest/sendmessage", json{{"appid", AppId}, {"message", Message}}.dump());
  }

  // The message id of a scan message sent as JSON, with its NUL.
  static int MessageId(const std::string& Sent) {
    return json::parse(Sent.substr(0, Sent.size() - 1))["messageid"].get<int>();
  }

  // FAck and FTemplate answer with their default reply, which the plug-in accepts. FOther answers
  // "NAK" and FSilent nothing. The HTTP receivers answer with the given status and body, except
  // FRestSilent, which holds each request unanswered.
  TTcpWorkstation FAck, FTemplate;
  TTcpWorkstation FOther{"NAK"};
  TTcpWorkstation FSilent{""};
  THttpReceiver FRestOk{THttpReceiver::TMode::mdAnswer, 200, "done"};
  THttpReceiver FRestZero{THttpReceiver::TMode::mdAnswer, 200, R"({"StatusCode":0})"};
  THttpReceiver FRestOne{THttpReceiver::TMode::mdAnswer, 200, R"({"StatusCode":1,"Message":"busy"})"};
  THttpReceiver FRestError{THttpReceiver::TMode::mdAnswer, 500, R"({"StatusCode":0})"};
  THttpReceiver FRestSilent{THttpReceiver::TMode::mdHold};
};

// The two bodies of a sent scan: OK once the workstation has accepted it, NOK where it did not.
const char kOk[] = R"({"response":"OK"})";
const char kNok[] = R"({"response":"NOK"})";

// On success, the answer is 200 with kOk. The workstation gets compact JSON with the scan code,
// source "bluetooth" when none is given, and the message id, followed by a NUL.
TEST_F(ScanMessageTest, TcpWorkstationGetsTheMessageWithItsNulAndItsAnswerLandsOnceInTheSession) {
  const TCurlReply reply = Send("ScanAck", "123");
  EXPECT_EQ(reply.Status, 200u) << reply.Output << FServer.Log("CODPlugin_");
  EXPECT_EQ(reply.Reason, "ok");
  EXPECT_EQ(reply.Header("Content-Type"), kJson);
  EXPECT_EQ(reply.Body, kOk);
  ASSERT_TRUE(FAck.WaitMessages(1));
  const std::string sent = FAck.Messages()[0];
  const int id = MessageId(sent);
  EXPECT_EQ(sent, R"({"scancode":"123","source":"bluetooth","messageid":)" + std::to_string(id) + "}" + std::string(1, '\0'));

  // The POS answers the scan with its id; the answer reaches ScanAck's next poll once.
  TPosClient pos;
  pos.Connect(FServer.PosPort());
  // The POS reports the scan's status in a ScanStatus frame with the same message id. Its JSON
  // body becomes a scanmessage of ScanAck only, with the id as text.
  pos.SendFrame("<ScanStatus messageID=\"" + std::to_string(id) + "\">{\"status\":\"accepted\",\"code\":\"123\"}</ScanStatus>");
  ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  json messages;
  // Polled until the message has arrived.
  ASSERT_TRUE(WaitFor([&] {
    messages = json::parse(Get("/rest/getlaststate/ScanAck").Body)["messages"];
    return !messages.empty();
  }));
  ASSERT_EQ(messages.size(), 1u) << messages;
  ASSERT_EQ(messages["scanmessage"].size(), 1u) << messages;
  EXPECT_EQ(messages["scanmessage"][0]["status"], "accepted");
  EXPECT_EQ(messages["scanmessage"][0]["messageId"], std::to_string(id));
  // Delivered once: the next poll finds no messages, and the full poll names the now-empty list.
  EXPECT_EQ(json::parse(Get("/rest/getlaststate/ScanAck").Body)["messages"], json::object());
  EXPECT_EQ(json::parse(Get("/rest/getfullstate/ScanAck").Body)["messages"], json::parse(R"({"scanmessage":[]})"));
  EXPECT_EQ(json::parse(Get("/rest/getfullstate/ScanOther").Body)["messages"], json::object()) << "only the sender's";
  ASSERT_TRUE(FServer.WaitLog("Leaving SendMessage.", "CODPlugin_"));
  EXPECT_TRUE(InOrder(FServer.Log("CODPlugin_"),
                      {"Entering SendMessage", "URL: /rest/sendmessage", "JSON object received.",
                       "Forward message TCP to 127.0.0.1", "Data response received: \x06", "Leaving SendMessage."}));
}

// A send the workstation does not accept (NAK, silence, refused connection, StatusCode 1, HTTP
// 500, no answer) is answered 404 "not found" with NOK. A body without appid gets 200 with NOK,
// and an unknown session gets 404. SendMessageMethod 0 gets 200 with an empty body. A workstation
// without a section, host or port, and a body that is not an object, get 500.
TEST_F(ScanMessageTest, EachFailureOfTheSendIsNokOrItsOwnAnswer) {
  struct Case {
    std::string Method, Path, Body;
    unsigned Status;
    std::string Reason, ReplyBody;
  };
  const std::string post = "POST";
  const std::vector<Case> cases = {
      {post, "/rest/sendmessage", R"({"appid":"ScanOther","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"ScanSilent","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"ScanRefused","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"RestStatus1","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"RestError","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"RestSilent","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"appid":"RestRefused","message":"1"})", 404, "not found", kNok},
      {post, "/rest/sendmessage", R"({"message":"1"})", 200, "ok", kNok},
      {post, "/rest/sendmessage", R"({"appid":"NOSUCH","message":"1"})", 404, "client session not found", ""},
      {post, "/rest/sendmessage", R"({"appid":"ScanOff","message":"1"})", 200, "ok", ""},
      {post, "/rest/sendmessage", R"({"appid":"Lane2","message":"1"})", 500, "method failure", ""},
      {post, "/rest/sendmessage", R"({"appid":"NoHost","message":"1"})", 500, "method failure", ""},
      {post, "/rest/sendmessage", R"({"appid":"NoPort","message":"1"})", 500, "method failure", ""},
      {post, "/rest/sendmessage", "[]", 500, "method failure", ""},
      {"DELETE", "/rest/sendmessage?appid=ScanAck", "", 405, "method not allowed here", kPage405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Body);
    const TCurlReply reply = Curl(c.Method, Url(c.Path), c.Body, {kJsonType});
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.ReplyBody);
  }
  // The NAK and silent workstations and the holding receiver did receive the message; their
  // failures came from the answer.
  EXPECT_TRUE(FOther.WaitMessages(1));
  EXPECT_TRUE(FSilent.WaitMessages(1));
  EXPECT_TRUE(FRestSilent.WaitRequests(1));
  EXPECT_EQ(FAck.Messages().size(), 0u) << "nothing sent for ScanOff, NoHost, NoPort";
  // The logger writes on a thread of its own: wait for each line.
  for (const std::string text : {"Cannot identify parameter section for WorstationID=2",
                                 "Hostname unknown or not defined for AppId=NoHost",
                                 "Message port unknown or not defined for AppId=NoPort",
                                 "Request body does not contain a JSON valid object", "No response received"})
    EXPECT_TRUE(FServer.WaitLog(text, "CODPlugin_")) << text;
}

// The two scan-code placeholders, differing in case, both become 42, and the source comes from the
// query; the message id lies between them.
TEST_F(ScanMessageTest, TemplatesAndRestWorkstationsGetTheirTexts) {
  EXPECT_EQ(Get("/rest/sendmessage?appid=ScanTemplate&message=42&source=camera").Body, kOk);
  ASSERT_TRUE(FTemplate.WaitMessages(1));
  const std::string sent = FTemplate.Messages()[0];
  ASSERT_TRUE(sent.starts_with("SCAN;42;camera;")) << sent;
  ASSERT_TRUE(sent.ends_with(";42" + std::string(1, '\0'))) << sent;

  // POST: the JSON text; an answer that is no JSON is OK.
  EXPECT_EQ(Send("RestPost", "a&b c").Body, kOk);
  ASSERT_TRUE(FRestOk.WaitRequests(1));
  THttpReceiver::TRequest request = FRestOk.Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/popup/scan");
  EXPECT_EQ(request.ContentType, "application/json");
  const json body = json::parse(request.Body);
  EXPECT_EQ(body["scancode"], "a&b c");
  EXPECT_EQ(body["source"], "bluetooth");

  // GET: the members as a percent-encoded query; {"StatusCode":0} is OK.
  EXPECT_EQ(Send("RestGet", "a&b c").Body, kOk);
  ASSERT_TRUE(FRestZero.WaitRequests(1));
  request = FRestZero.Requests()[0];
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.ContentType, "application/json") << "a GET carries the content type as well";
  // A GET sends the members as a query that starts with "?&" and percent-encodes the ampersand and
  // the space.
  EXPECT_TRUE(request.Target.starts_with("/popup/scan?&scancode=a%26b%20c&source=bluetooth&messageid=")) << request.Target;
}

// Scan messages waiting for the server's main loop when the program is told to end: each
// is answered, and the program ends.
TEST_F(ScanMessageTest, AStopWhileScanMessagesWaitEndsThemAndTheProgram) {
  // Two sends to ScanSlow, whose workstation never answers and whose wait is 1500 ms. Once the
  // first message has reached the workstation, the server gets SIGTERM, must exit with 0, and both
  // senders must return.
  std::vector<std::thread> senders;
  std::vector<TCurlReply> replies(2);
  for (TCurlReply& reply : replies) senders.emplace_back([this, &reply] { reply = Send("ScanSlow", "7"); });
  ASSERT_TRUE(FSilent.WaitMessages(1));
  FServer.Signal(SIGTERM);
  // Receives the exit code from WaitExit; ExitedWith then checks it was 0.
  int code = -1;
  EXPECT_TRUE(FServer.WaitExit(code));
  EXPECT_TRUE(FServer.ExitedWith(0));
  for (std::thread& sender : senders) sender.join();
  // The one sent first (either sender) found no answer; the other was sent before the stop
  // or cut off by it: never left hanging, never OK.
  EXPECT_TRUE(replies[0].Body == kNok || replies[1].Body == kNok) << replies[0].Output << replies[1].Output;
  for (const TCurlReply& reply : replies) EXPECT_NE(reply.Body, kOk) << reply.Output;
}

}  // namespace
}  // namespace korva::test
