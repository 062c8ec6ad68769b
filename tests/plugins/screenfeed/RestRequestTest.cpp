/*
 * Tests the screen feed request helpers: where a named request parameter is looked up, which
 * method and content-type pairs reach JSON routes, when a workstation reply counts as success, and
 * how client values are turned into text. Each test builds its own THttpRequest or plain strings,
 * so no state is shared between tests.
 */
#include "plugins/screenfeed/RestRequest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korva {
namespace {

TEST(RestRequestTest, ParametersComeFromPathQueryFormAndCookiesInThatOrder) {
  THttpRequest request;
  request.Method = "POST";
  request.Params = {{"appid", ""}, {"wid", "7"}};
  request.Query = {{"appid", "FromQuery"}};
  request.Headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Cookie", "a=1; format=json;  source = x ; broken"}};
  // The body is read as form fields only while the content type is form-urlencoded, as the last
  // check shows.
  request.Body = "format=xml&source=form%20text";
  EXPECT_EQ(RequestParam(request, "wid"), "7");
  EXPECT_EQ(RequestParam(request, "appid"), "FromQuery") << "an empty path parameter looks further";
  // format is in both the form and a cookie; the form's xml wins, so the form is read before
  // cookies.
  EXPECT_EQ(RequestParam(request, "format"), "xml");
  EXPECT_EQ(RequestParam(request, "source"), "form text");
  EXPECT_EQ(RequestParam(request, "a"), "1");
  // A cookie without '=' yields an empty value.
  EXPECT_EQ(RequestParam(request, "broken"), "");
  request.Headers[0].second = "application/json";
  EXPECT_EQ(RequestParam(request, "format"), "json") << "no form fields in a JSON body";
}

TEST(RestRequestTest, JsonRoutesTakeTheFourBodyMethodsOnlyWithJsonContent) {
  struct Case {
    std::string Method, ContentType;
    bool Reaches;
  };
  // POST and PUT reach only with application/json, matched without regard to case, spaces,
  // parameters or a following list entry. PATCH with text/json and TRACE do not reach. GET, DELETE
  // and HEAD reach whatever their type.
  const std::vector<Case> cases = {
      {"POST", "application/json", true},   {"POST", " Application/JSON ; charset=utf-8", true},
      {"PUT", "application/json,text/plain", true}, {"PATCH", "text/json", false},
      {"TRACE", "", false},                 {"POST", "application/jsonx", false},
      {"GET", "text/plain", true},          {"DELETE", "", true}, {"HEAD", "x", true}};
  for (const Case& c : cases) {
    THttpRequest request;
    request.Method = c.Method;
    // An empty content type here means no header at all, not an empty header.
    if (!c.ContentType.empty()) request.Headers = {{"Content-Type", c.ContentType}};
    EXPECT_EQ(ReachesJsonRoute(request), c.Reaches) << c.Method << " " << c.ContentType;
  }
}

TEST(RestRequestTest, WorkstationAnswers) {
  EXPECT_TRUE(TcpReplyIsOk("\x06"));
  for (const std::string answer : {"", "\x15", "\x06\x06", "OK"}) EXPECT_FALSE(TcpReplyIsOk(answer)) << answer;
  struct Case {
    std::string Response;
    bool Delivered, Ok;
  };
  // An undelivered reply always fails. An object fails unless its StatusCode is 0 or "0", so 0.0
  // fails. Non-object text succeeds.
  const std::vector<Case> cases = {
      {"", true, true},  {"done", true, true}, {"[0]", true, true},  {R"({"StatusCode":0})", true, true},
      {R"({"StatusCode":"0"})", true, true}, {R"({"StatusCode":1})", true, false},
      {R"({"StatusCode":0.0})", true, false}, {R"({"Status":0})", true, false},
      {"", false, false}, {R"({"StatusCode":0})", false, false},
      // relaxed JSON is read as such
      {R"({StatusCode:"0"})", true, true}, {R"({StatusCode:"1"})", true, false}, {"{'StatusCode':2,}", true, false}};
  for (const Case& c : cases) EXPECT_EQ(RestReplyIsOk(c.Response, c.Delivered), c.Ok) << c.Response << c.Delivered;
}

TEST(RestRequestTest, TextsMadeFromClientValues) {
  // Each match is replaced once and the inserted text is not searched again.
  EXPECT_EQ(ReplaceTextIgnoringCase("a%X%b%x%", "%x%", "%x%!"), "a%x%!b%x%!");
  EXPECT_EQ(ReplaceTextIgnoringCase("abc", "", "z"), "abc");
  // \x01 is dropped and \x7f is kept, while the apostrophe is left as it is.
  EXPECT_EQ(EscapeXmlAttribute("<a b=\"c\" & 'd'>\t\n\r\x01\x7f"), "&lt;a b=&quot;c&quot; &amp; 'd'&gt;&#9;&#10;&#13;\x7f");
  EXPECT_EQ(FormatChannelValue(1.5), "1.50");
  EXPECT_EQ(FormatChannelValue(12.345), "12.35");
  EXPECT_EQ(FormatChannelValue(-0.001), "0.00");
  EXPECT_EQ(FormatChannelValue(-2), "-2.00");
  // 301 integer digits plus the point and two decimals gives 304 characters.
  EXPECT_EQ(FormatChannelValue(1e300).size(), 304u);
  EXPECT_EQ(FormatChannelValue(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(FormatChannelValue(std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace korva
