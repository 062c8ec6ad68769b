/*
 * Exercises the SOAP web controller over HTTP in front of a sensor manager. The fixture base
 * supplies a running controller, the global sensor manager, a Url helper and the log root. Tests
 * post SOAP envelopes built by Call, or written in full, and read the reply's return, faultstring
 * or faultcode by local name, so any namespace prefix is accepted. They check how references,
 * arrays and value bounds are decoded, which requests become client or server faults or HTTP
 * errors, what the WSDL and information pages contain, how paths are routed, what start and stop
 * log, and how a port already in use is handled.
 */
#include "server/WebController.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <pugixml.hpp>

#include "common/SensorManagerException.h"
#include "common/SensorSoap.h"
#include "common/http/HttpClient.h"
#include "common/soap/SoapEncoding.h"
#include "support/LogFiles.h"
#include "support/SoapSensorServerTest.h"

namespace korva {
namespace {

// A request as a Delphi or gSOAP client writes it: the operation in the service
// namespace, the configuration as a multiRef reached by href, typed array items.
const char kRegisterWithReferences[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"
  xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/">
 <SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
  <NS1:RegisterSensor xmlns:NS1="urn:Whatever-ISensorManager">
   <SensorConfig href="#1"/>
  </NS1:RegisterSensor>
  <NS2:TSensorConfig id="1" xsi:type="NS2:TSensorConfig" xmlns:NS2="urn:Other">
   <SensorName xsi:type="xsd:string">Lane 1</SensorName>
   <SensorKey xsi:type="xsd:string">lane1</SensorKey>
   <Channels xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="NS2:TChannelConfig[2]">
    <item href="#2"/>
    <TChannelConfig><ChannelName>door</ChannelName><ChannelId>2</ChannelId><Scale>0.5</Scale><Offset>-10</Offset></TChannelConfig>
   </Channels>
  </NS2:TSensorConfig>
  <NS2:TChannelConfig id="2" xmlns:NS2="urn:Other"><ChannelName>loop</ChannelName><ChannelId>1</ChannelId><Scale>1</Scale></NS2:TChannelConfig>
 </SOAP-ENV:Body>
</SOAP-ENV:Envelope>)";

std::string Call(const std::string& Operation, const std::string& Parameters) {
  // Wraps the operation in the Korva sensor-manager namespace with prefix m; Parameters are
  // inserted as raw XML.
  return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><m:" + Operation +
         " xmlns:m=\"urn:Korva.SensorManager-ISensorManager\">" + Parameters + "</m:" + Operation +
         "></e:Body></e:Envelope>";
}

class WebControllerTest : public test::SoapSensorServerTest {
 protected:
  THttpClientResponse Post(const std::string& Body, const std::string& Path = "/soap/ISensorManager") {
    return HttpRequest(
        {.Method = "POST", .Url = Url(Path), .Body = Body, .ContentType = "text/xml", .Timeout = test::kExpectedWithin});
  }
  // The text of the reply's "return" or "faultstring" element.
  static std::string Returned(const THttpClientResponse& Response, const char* Element = "return") {
    // Loads the body as XML; a body that does not parse fails the test but still returns an empty
    // string.
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(Response.Body.c_str())) << Response.Body;
    // Finds the first element anywhere in the document whose local name matches, ignoring the
    // namespace prefix.
    const pugi::xml_node found = document.find_node(
        [Element](pugi::xml_node node) { return LocalName(node.name()) == Element; });
    EXPECT_TRUE(found) << Response.Body;
    return found.text().get();
  }
};

TEST_F(WebControllerTest, ReadsReferencesAnyItemNamesAndNoTypesAndRepliesInTheRequestNamespace) {
  const THttpClientResponse response = Post(kRegisterWithReferences);
  ASSERT_EQ(response.Status, 200u) << response.Body;
  // The reply reuses the request's own NS1 prefix and namespace URI rather than the service's.
  EXPECT_NE(response.Body.find("RegisterSensorResponse xmlns:NS1=\"urn:Whatever-ISensorManager\""), std::string::npos);
  EXPECT_EQ(Returned(response), "lane1");
  // The channel reached through href="#2" comes first; the unnamed-type item is still read; the
  // missing Offset becomes 0.0, and unsent minimum and maximum stay 0.
  EXPECT_EQ(Global->GetSensorConfig("lane1"),
            "{\"sensorkey\":\"lane1\",\"sensorname\":\"Lane 1\",\"channelCount\":\"2\",\"channels\":["
            "{\"channelname\":\"loop\",\"channelid\":1,\"minvalue\":0,\"maxvalue\":0,\"scale\":1.0,\"offset\":0.0},"
            "{\"channelname\":\"door\",\"channelid\":2,\"minvalue\":0,\"maxvalue\":0,\"scale\":0.5,\"offset\":-10.0}]}");

  // The item element is named "x", which is accepted like any other item name.
  const auto written = Post(Call("WriteSensorData",
                                 "<SensorKey>lane1</SensorKey><SensorData><Channels>"
                                 "<x><ChannelID>2</ChannelID><ChannelData>4294967295</ChannelData></x>"
                                 "</Channels></SensorData>"));
  EXPECT_EQ(Returned(written), "0");
  // The raw 4294967295 is scaled by channel 2's settings: 4294967295 × 0.5 − 10 = 2147483637.5.
  EXPECT_DOUBLE_EQ(Global->ReadChannelData("lane1", 2), 2147483637.5);
  EXPECT_EQ(Returned(Post(Call("UnregisterSensor", "<SensorKey>lane1</SensorKey>"))), "0");
  // The second unregister finds no sensor and returns 1 instead of 0.
  EXPECT_EQ(Returned(Post(Call("UnregisterSensor", "<SensorKey>lane1</SensorKey>"))), "1");
}

TEST_F(WebControllerTest, BadRequestsGetFaultsOrHttpErrorsAndTheServerKeepsServing) {
  const struct {
    std::string Body;
    unsigned Status;
    std::string Fault;  // part of the faultstring
  } cases[] = {
      {"this is not XML", 500, "not XML"},
      {std::string(kRegisterWithReferences).substr(0, 300), 500, "not XML"},
      {"<root/>", 500, "no SOAP envelope"},
      {Call("Shutdown", ""), 500, "No method named 'Shutdown' is supported by interface 'ISensorManager'"},
      {Call("WriteSensorData", "<SensorKey>k</SensorKey>"), 500, "Parameter 'SensorData' is missing"},
      {Call("WriteSensorData", "<SensorKey>k</SensorKey><SensorData><Channels><i><ChannelID>70000</ChannelID></i>"
                               "</Channels></SensorData>"),
       500, "Invalid value \"70000\" for ChannelID"},
      {Call("RegisterSensor", "<SensorConfig href=\"#nowhere\"/>"), 500, "Unknown reference"},
      {"\xff\xfe<x/>", 500, "not UTF-8"},
      {Call("RegisterSensor", "<SensorConfig><SensorKey>k</SensorKey></SensorConfig>"), 200, ""},
  };
  for (const auto& c : cases) {
    const THttpClientResponse response = Post(c.Body);
    EXPECT_EQ(response.Status, c.Status) << c.Body;
    if (!c.Fault.empty()) {
      EXPECT_NE(Returned(response, "faultstring").find(c.Fault), std::string::npos) << response.Body;
      // Every malformed or unknown call is blamed on the client.
      EXPECT_EQ(Returned(response, "faultcode"), "SOAP-ENV:Client");
    }
  }
  // A 2 MiB body is refused with HTTP 413 before any SOAP parsing.
  EXPECT_EQ(Post(std::string(2 << 20, ' ')).Status, 413u);
  // Returning 0 proves that the server still serves after the bad requests and that key "k" was
  // registered.
  EXPECT_EQ(Returned(Post(Call("UnregisterSensor", "<SensorKey>k</SensorKey>"))), "0");
}

// Every name a sensor client gives is bounded: 128 characters pass (counted as characters,
// not bytes), one more is a client fault naming the member, and nothing is registered.
TEST_F(WebControllerTest, NamesLongerThanTheBoundAreClientFaults) {
  // Gives Length characters in Length + 1 bytes, since é takes two bytes in UTF-8; the
  // 128-character name is 129 bytes and still passes.
  const auto name = [](size_t Length) { return std::string(Length - 1, 'n') + "\xc3\xa9"; };  // ends with é
  const auto registerCall = [](const std::string& Key, const std::string& Name, const std::string& Channel) {
    return Call("RegisterSensor", "<SensorConfig><SensorName>" + Name + "</SensorName><SensorKey>" + Key +
                                      "</SensorKey><Channels><i><ChannelName>" + Channel +
                                      "</ChannelName><ChannelId>1</ChannelId></i></Channels></SensorConfig>");
  };
  const auto writeCall = [](const std::string& Key) {
    return Call("WriteSensorData", "<SensorKey>" + Key + "</SensorKey><SensorData><Channels><i><ChannelID>1"
                                   "</ChannelID><ChannelData>5</ChannelData></i></Channels></SensorData>");
  };
  const std::string ok = name(SensorNameMaxLength);
  const std::string tooLong = name(SensorNameMaxLength + 1);
  const struct {
    const char* Case;
    std::string Body;
    std::string Member;
  } refused[] = {
      {"sensor key", registerCall(tooLong, "lane", "loop"), "SensorKey"},
      {"sensor name", registerCall("k", tooLong, "loop"), "SensorName"},
      {"channel name", registerCall("k", "lane", tooLong), "ChannelName"},
      {"written key", writeCall(tooLong), "SensorKey"},
      {"removed key", Call("UnregisterSensor", "<SensorKey>" + tooLong + "</SensorKey>"), "SensorKey"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Case);
    const THttpClientResponse response = Post(c.Body);
    EXPECT_EQ(response.Status, 500u);
    EXPECT_EQ(Returned(response, "faultcode"), "SOAP-ENV:Client");
    EXPECT_EQ(Returned(response, "faultstring"),
              "Value of '" + c.Member + "' is longer than " + std::to_string(SensorNameMaxLength) + " characters");
  }
  // No refused call left a sensor behind.
  EXPECT_TRUE(Global->GetSensorList()["items"].empty());

  // The longest allowed string passes as key, sensor name and channel name at once, and is
  // returned as the new key.
  EXPECT_EQ(Returned(Post(registerCall(ok, ok, ok))), ok);
  EXPECT_EQ(Returned(Post(writeCall(ok))), "0");
  EXPECT_EQ(Returned(Post(Call("UnregisterSensor", "<SensorKey>" + ok + "</SensorKey>"))), "0");
}

TEST_F(WebControllerTest, ManagerFailuresAreServerFaultsWithTheirMessage) {
  Global->SetActive(false);
  const THttpClientResponse response = Post(Call("RegisterSensor", "<SensorConfig/>"));
  EXPECT_EQ(response.Status, 500u);
  EXPECT_EQ(Returned(response, "faultcode"), "SOAP-ENV:Server");
  EXPECT_EQ(Returned(response, "faultstring"), "Sensor manager controller is not active.");
  // With the manager inactive, unregister returns the code 255 instead of raising a fault.
  EXPECT_EQ(Returned(Post(Call("UnregisterSensor", "<SensorKey>k</SensorKey>"))), "255");
}

TEST_F(WebControllerTest, PublishesTheWsdlAtItsHostAndAnInformationPageElsewhere) {
  // The Host header sets the address published in the WSDL's service location.
  const THttpClientResponse wsdl =
      HttpRequest({.Url = Url("/wsdl/ISensorManager"), .Headers = {{"Host", "lane.example:8093"}}});
  ASSERT_EQ(wsdl.Status, 200u);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(wsdl.Body.c_str()));
  const pugi::xml_node definitions = document.child("definitions");
  EXPECT_EQ(std::string(definitions.child("binding").child("soap:binding").attribute("style").value()), "rpc");
  for (pugi::xml_node operation : definitions.child("binding").children("operation"))
    EXPECT_EQ(std::string(operation.child("input").child("soap:body").attribute("use").value()), "encoded");
  std::vector<std::string> types;
  for (pugi::xml_node type : definitions.child("types").child("xs:schema").children("xs:complexType"))
    types.push_back(type.attribute("name").value());
  EXPECT_EQ(types, (std::vector<std::string>{"TChannelConfig", "TSensorConfig", "TChannelData", "TSensorData",
                                             "TChannelConfigArray", "TChannelDataArray"}));
  EXPECT_EQ(std::string(definitions.child("service").child("port").child("soap:address").attribute("location").value()),
            "http://lane.example:8093/soap/ISensorManager");
  // POST on the WSDL path returns the same document as GET.
  EXPECT_EQ(HttpRequest({.Method = "POST", .Url = Url("/wsdl")}).Body, HttpRequest({.Url = Url("/wsdl")}).Body);

  // Paths that merely begin like "/soap" or "/wsdl" ("/soa", "/wsd") get the information page.
  for (const char* path : {"/", "/index.html", "/soa", "/wsd"}) {
    const THttpClientResponse page = HttpRequest({.Url = Url(path)});
    EXPECT_EQ(page.Status, 200u) << path;
    EXPECT_NE(page.Body.find("ISensorManager"), std::string::npos) << path;
    EXPECT_NE(page.Body.find("WriteSensorData"), std::string::npos) << path;
  }
}

// The dispatcher owns every path beginning with "soap", whatever the method: a request
// there is read as a SOAP call (a fault when it holds none), never answered with the
// information page.
TEST_F(WebControllerTest, EveryMethodOnASoapPathReachesTheDispatcher) {
  // Unregistering an unknown key returns 1, so a reply of "1" proves that the dispatcher ran.
  const std::string call = Call("UnregisterSensor", "<SensorKey>nobody</SensorKey>");
  const struct {
    const char* Method;
    const char* Path;
    std::string Body;
    unsigned Status;
    const char* Element;  // "return" or "faultstring"
    const char* Text;     // part of its text
  } cases[] = {
      {"POST", "/soap/ISensorManager", call, 200, "return", "1"},
      {"GET", "/soap/ISensorManager", call, 200, "return", "1"},
      {"PUT", "/soap", call, 200, "return", "1"},
      {"DELETE", "/soapy", call, 200, "return", "1"},
      {"PATCH", "/soap/ISensorManager?x=1", call, 200, "return", "1"},
      {"GET", "/soap/ISensorManager", "", 500, "faultstring", "not XML"},
      {"OPTIONS", "/soap/ISensorManager", "", 500, "faultstring", "not XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    const THttpClientResponse response =
        HttpRequest({.Method = c.Method, .Url = Url(c.Path), .Body = c.Body, .ContentType = "text/xml"});
    EXPECT_EQ(response.Status, c.Status) << response.Body;
    EXPECT_EQ(response.Body.find("<html"), std::string::npos) << response.Body;
    EXPECT_NE(Returned(response, c.Element).find(c.Text), std::string::npos) << response.Body;
  }
}

TEST_F(WebControllerTest, LogsStartAndStopUnderTheirPrefixesAndStartsOnce) {
  Controller->SetActive(true);  // already active: nothing
  Controller->SetActive(false);
  EXPECT_FALSE(Controller->GetActive());
  // The stop line is written under the "TWebController_" prefix, while the start lines are under
  // "WebController_".
  ASSERT_TRUE(test::WaitForLogText(Root.Path(), "TWebController_", "SOAP controller stopped.0"));
  const std::string started = test::ReadLogFiles(Root.Path(), "WebController_");
  EXPECT_NE(started.find("Starting SOAP controller on port 0"), std::string::npos);
  EXPECT_NE(started.find("SOAP controller started.0"), std::string::npos);
  // The first and last positions coincide, so the start line was logged only once despite the
  // second SetActive(true).
  EXPECT_EQ(started.find("SOAP controller started.0"), started.rfind("SOAP controller started.0"));
  const std::string stopped = test::ReadLogFiles(Root.Path(), "TWebController_");
  EXPECT_NE(stopped.find("Stopping SOAP controller on port 0"), std::string::npos);
  // Each line under its own prefix only.
  EXPECT_EQ(started.find("Stopping SOAP controller"), std::string::npos) << started;
  EXPECT_EQ(started.find("SOAP controller stopped."), std::string::npos) << started;
  EXPECT_EQ(stopped.find("Starting SOAP controller"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("SOAP controller started."), std::string::npos) << stopped;
}

TEST_F(WebControllerTest, APortInUseIsLoggedAndLeavesTheControllerInactive) {
  boost::asio::io_context io;
  // Binding port 0 lets the system choose a free port, which the second controller then finds
  // taken.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), 0});
  IPtr<TWebController> second(new TWebController());
  second->SetPort(holder.local_endpoint().port());
  second->SetActive(true);
  EXPECT_FALSE(second->GetActive());
  EXPECT_TRUE(test::WaitForLogText(Root.Path(), "WebController_", "Error starting SOAP Web server. Reason : "));
  // The failed second controller does not affect the fixture's running one.
  EXPECT_TRUE(Controller->GetActive());
}

}  // namespace
}  // namespace korva
