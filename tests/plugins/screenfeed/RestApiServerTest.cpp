// The display REST API end to end: the real server program with Plugins/ScreenFeed.so,
// driven with Debian's curl the way display applications poll it, a POS sending NP6
// frames over TCP, and fake workstations receiving scan messages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/MD5.h"
#include "common/XMLINIGroup.h"
#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kJson[] = "application/json; charset=UTF-8";
constexpr char kTextXml[] = "text/xml; charset=UTF-8";
constexpr char kJsonType[] = "Content-Type: application/json";
constexpr char kPage405[] =
    "<html><head><title>Error 405</title></head><body>This function require <b>POST</b> method</body></html>";

// A parameter of the plug-in's own settings file: configuration, section, key, value.
using TSetting = std::tuple<std::string, std::string, std::string, std::string>;

class RestApiServerTest : public ::testing::Test {
 protected:
  // The display applications and the workstation sections every test has; Extra adds to
  // them (or replaces values) before the server starts.
  void StartServer(const std::vector<TSetting>& Extra = {}) {
    FPort = FreePort();
    FServer.InstallPlugin(KORVA_SCREENFEED_MODULE);
    FServer.SetSettingsGroup("PluginsAdapter", "Plugins", "CODPlugin", {{"ListeningPort", std::to_string(FPort)}});
    std::vector<TSetting> settings = {
        {"Applications", "GenericApp", "WorkstationId", "1"}, {"Applications", "Lane2", "WorkstationId", "2"},
        {"Applications", "Lane3", "WorkstationId", "3"},      {"Applications", "Kiosk1", "WorkstationId", "1"},
        {"Workstations", "Identifiers", "1", "Workstation1"}, {"Workstations", "Workstation1", "HostName", "127.0.0.1"},
    };
    settings.insert(settings.end(), Extra.begin(), Extra.end());
    std::filesystem::create_directories(FServer.Folder() + "Config");
    TXMLINIGroup own;
    own.LoadFile(FServer.Folder() + "Config/CODPlugin.xml");
    for (const auto& [config, section, key, value] : settings) {
      TXmlINIFile* found = own.GetConfigByName(config);
      (found ? found : own.AddNewConfiguration(config))->WriteString(section, key, value);
    }
    own.SaveAs(FServer.Folder() + "Config/CODPlugin.xml");
    FServer.Start();
    ASSERT_TRUE(FServer.WaitLog("Plugin started successfully", "CODPlugin_")) << FServer.Log("CODPlugin_");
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
    const size_t before = CountOf(FServer.Log("CODPlugin_"), "Finished setting dirty flag");
    TPosClient pos;
    pos.Connect(FServer.PosPort());
    pos.SendFrame(Document);
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    ASSERT_TRUE(FServer.WaitLogCount("Finished setting dirty flag", before + 1, "CODPlugin_"));
  }

  TServerProcess FServer;
  uint16_t FPort = 0;
};

// The session routes, the refused methods, the content-type rule and the unmatched paths:
// each case with its status line, content type and body.
TEST_F(RestApiServerTest, SessionRoutesAnswerWithTheirStatusesReasonsAndBodies) {
  StartServer();
  struct Case {
    std::string Method, Path, Body;
    std::vector<std::string> Headers;
    unsigned Status;
    std::string Reason, ContentType, ReplyBody;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Body);
    const TCurlReply reply = Curl(c.Method, Url(c.Path), c.Body, c.Headers);
    EXPECT_EQ(reply.Status, c.Status) << reply.Output;
    EXPECT_EQ(reply.Reason, c.Reason);
    if (!c.ContentType.empty()) {
      EXPECT_EQ(reply.Header("Content-Type"), c.ContentType);
    }
    if (!c.ReplyBody.empty() || c.Status != 200) {
      EXPECT_EQ(reply.Body, c.ReplyBody);
    }
    // CORS headers on every answer, the layer's own 404 included.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  }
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
  return "<Np6Order><Header OrderSeqNo=\"900\" OrderState=\"OPEN\" BusinessDate=\"20240517\" "
         "OrderStartTime=\"121503\" WorkStation_Id=\"3\"/><Order/></Np6Order>";
}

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
  EXPECT_STREQ(line.attribute("Type").value(), "Menu");
  EXPECT_STREQ(line.attribute("RName").value(), "Menu item 1");
  EXPECT_STREQ(line.attribute("Qty").value(), "1");
  EXPECT_STREQ(line.attribute("Price").value(), "349");
  // The menu itself closes its line.
  EXPECT_STREQ(line.last_child().name(), "MenuElement");
  EXPECT_STREQ(line.last_child().attribute("Type").value(), "Component");
  EXPECT_STREQ(line.last_child().attribute("Price").value(), "349");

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
  SendOrder(EmptyOrder());
  const TCurlReply empty = Get("/rest/getlastorder/Lane3");
  ASSERT_EQ(empty.Status, 200u) << empty.Output;
  ASSERT_TRUE(document.load_string(empty.Body.c_str())) << empty.Body;
  const pugi::xml_node emptyOrder = document.document_element().child("Order");
  ASSERT_TRUE(emptyOrder) << empty.Body;
  EXPECT_TRUE(emptyOrder.first_child().empty()) << empty.Body;
  EXPECT_NE(empty.Body.find("<Order/>"), std::string::npos) << empty.Body;
  EXPECT_TRUE(InOrder(FServer.Log("CODPlugin_"),
                      {"Start GET LastOrder. AppId: GenericApp", "GET LastOrder : client session found!",
                       "GET LastOrder : document not found : Code 404",
                       "GET LastOrder. AppId: GenericApp ended with status code 404",
                       "GET LastOrder : elog entry obtained!", "GET LastOrder : Document found and loaded. Code : 200"}));
}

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
    const json messages = json::parse(Get("/rest/getlaststate/" + app).Body)["messages"];
    EXPECT_EQ(messages, json::parse(R"({"buttonclick":[{"workstationid":"1","button":"b1"},)"
                                    R"({"workstationid":"1","button":"b2"}],"currentcrew":[{"crew":"Ann"}]})"))
        << app;
    // Delivered once; a full poll still names the lists.
    EXPECT_EQ(json::parse(Get("/rest/getlaststate/" + app).Body)["messages"], json::object());
    EXPECT_EQ(json::parse(Get("/rest/getfullstate/" + app).Body)["messages"],
              json::parse(R"({"buttonclick":[],"currentcrew":[]})"));
  }
  EXPECT_EQ(json::parse(Get("/rest/getlaststate/Lane2").Body)["messages"],
            json::parse(R"({"selecteditem":[{"workstationid":"2","item":"fries"}]})"));
}

}  // namespace
}  // namespace korva::test
