/*
 * Checks how TRestPOSServer turns request bodies into UTF-8 text and how its routes log events
 * when the queue refuses them. BodyText takes the charset in the Content-Type first, then a byte
 * order mark, then, for XML, the document's declaration, and otherwise 8-bit text. UnlabelledText
 * reads bare bytes the same way when no charset is given. The queue test drives the routes through
 * a THttpRouter, with no network, and then reads the log files written under a temporary root.
 */
#include "plugins/tillgate/RestPOSServer.h"

#include <gtest/gtest.h>

#include "common/LoggerManager.h"
#include "support/LogFiles.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// "é€" in each form a POS may send it, with and without a content type that names it.
TEST(RestPOSServerBodyTest, DecodesByCharsetThenByByteOrderMarkThenInTheEightBitCodePage) {
  // The one UTF-8 result that every case below must yield, whatever form its body takes.
  const std::string expected = "\xC3\xA9\xE2\x82\xAC";
  const struct {
    const char* Name;
    std::string ContentType;
    std::string Body;
  } cases[] = {
      {"utf-8 charset", "application/json; charset=UTF-8", "\xC3\xA9\xE2\x82\xAC"},
      {"utf-8 charset and mark", "application/json;charset=\"utf-8\"", "\xEF\xBB\xBF\xC3\xA9\xE2\x82\xAC"},
      {"utf-8 mark", "application/json", "\xEF\xBB\xBF\xC3\xA9\xE2\x82\xAC"},
      {"utf-16 charset, little-endian mark", "text/plain; charset=utf-16", std::string("\xFF\xFE\xE9\x00\xAC\x20", 6)},
      {"utf-16 charset, big-endian mark", "text/plain; charset=utf-16", std::string("\xFE\xFF\x00\xE9\x20\xAC", 6)},
      {"utf-16 charset, no mark", "text/plain; charset=utf-16", std::string("\xE9\x00\xAC\x20", 4)},
      {"utf-16le charset", "text/plain; charset=utf-16le", std::string("\xE9\x00\xAC\x20", 4)},
      {"utf-16be charset", "text/plain; charset=utf-16be", std::string("\x00\xE9\x20\xAC", 4)},
      {"utf-16 little-endian mark", "", std::string("\xFF\xFE\xE9\x00\xAC\x20", 6)},
      {"utf-16 big-endian mark", "application/json", std::string("\xFE\xFF\x00\xE9\x20\xAC", 6)},
      {"8-bit charset", "application/json; charset=windows-1252", "\xE9\x80"},
      {"no charset, no mark", "application/json", "\xE9\x80"},
      {"unknown charset", "application/json; charset=koi8-r", "\xE9\x80"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case's name, since all cases share one EXPECT.
    SCOPED_TRACE(c.Name);
    THttpRequest request;
    // An empty ContentType adds no header at all, so only the body's own bytes can tell its
    // encoding.
    if (!c.ContentType.empty()) request.Headers.emplace_back("Content-Type", c.ContentType);
    request.Body = c.Body;
    EXPECT_EQ(TRestPOSServer::BodyText(request), expected);
  }
}

// Without a charset or a mark, bytes that are well-formed UTF-8 are UTF-8 text and any
// others 8-bit text; an XML body's declaration names its encoding.
TEST(RestPOSServerBodyTest, WithoutCharsetOrMarkUtf8IsUtf8AndXmlFollowsItsDeclaration) {
  const struct {
    const char* Name;
    std::string Body;
    bool Xml;
    std::string Expected;
  } cases[] = {
      {"UTF-8", "\xC3\xA9", false, "\xC3\xA9"},
      {"ASCII", "e", false, "e"},
      {"8-bit", "\xE9", false, "\xC3\xA9"},
      {"8-bit that starts like UTF-8", "\xC3\xA9\xE9", false, "\xC3\x83\xC2\xA9\xC3\xA9"},
      {"a declaration is no JSON's", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\xC3\xA9", false,
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\xC3\xA9"},
      {"XML declared 8-bit", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>", true,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\x83\xC2\xA9</a>"},
      {"XML declared UTF-8", "<?xml version='1.0' encoding='utf-8'?><a>\xE9</a>", true,
       "<?xml version='1.0' encoding='utf-8'?><a>\xEF\xBF\xBD</a>"},
      {"XML declared unknown", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xC3\xA9</a>", true,
       "<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xC3\xA9</a>"},
      {"XML undeclared 8-bit", "<a>\xE9</a>", true, "<a>\xC3\xA9</a>"},
      {"XML, mark before a declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1252\"?>\xC3\xA9",
       true, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\xC3\xA9"},
  };
  // Each case is checked twice: as a request whose content type names no charset, and through
  // UnlabelledText, which gets only the bytes; both paths must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpRequest request;
    request.Headers.emplace_back("Content-Type", "application/json");
    request.Body = c.Body;
    EXPECT_EQ(TRestPOSServer::BodyText(request, c.Xml), c.Expected);
    // The Xml flag decides whether a leading declaration is read; without it a declaration is just
    // text, as the JSON case shows.
    EXPECT_EQ(TRestPOSServer::UnlabelledText(c.Body, c.Xml), c.Expected);
  }
  // A charset holds over the declaration.
  THttpRequest request;
  // The charset names UTF-8 while the declaration names windows-1252, so the body must come back
  // unchanged.
  request.Headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  request.Body = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xC3\xA9</a>";
  EXPECT_EQ(TRestPOSServer::BodyText(request, true), request.Body);
}

// A full queue refuses the event: the answer is 503 and the log says it was refused, never
// that it was received; the body is cut there as everywhere.
TEST(RestPOSServerQueueTest, ARefusedEventIsLoggedAsRefusedNotAsReceived) {
  // The logger writes under a fresh folder, so the log files read below hold only this test's
  // lines.
  test::TempFolder root;
  CurrentLoggerManager()->SetRootPath(root.Path());
  // The callback captures accept by reference and reads it on every event, so setting it later
  // turns refusals into acceptance without building a new server.
  bool accept = false;
  const TRestPOSServer server([&accept](TPOSMessage) { return accept; }, std::string(16, 'k'));
  THttpRouter router;
  server.AddRoutes(router);
  // Finds the handler for Path through the router and calls it directly, returning only the status
  // it set.
  const auto post = [&router](const std::string& Path, const std::string& Body) {
    THttpRequest request;
    request.Method = "POST";
    request.Path = Path;
    request.Body = Body;
    const THttpHandler* handler = nullptr;
    std::string allowed;
    EXPECT_EQ(router.Match(request, handler, allowed), THttpRouter::TMatch::mtFound);
    THttpResponse response;
    (*handler)(request, response);
    return response.Status;
  };
  // Makes the first body far longer than a kilobyte, so its log line has to be cut.
  const std::string pad(4096, 'p');
  EXPECT_EQ(post("/order_changed", R"({"OrderNumber":"R-1","Note":")" + pad + R"("})"), 503u);
  EXPECT_EQ(post("/page_changed", R"({"PageIdentifier":"R-2"})"), 503u);
  EXPECT_EQ(post("/cod/pos_order", "<Order><Header ReceiptNumber=\"R-3\"/></Order>"), 503u);
  // From here the callback takes events, so the next order is answered 200 and logged as received.
  accept = true;
  EXPECT_EQ(post("/order_changed", R"({"OrderNumber":"A-1"})"), 200u);
  // The accepted event's line is awaited first; once it is there, the refused lines are searched
  // in the same files.
  ASSERT_TRUE(
      test::WaitForLogText(root.Path(), TRestPOSServer::kLogPrefix, "Order received: {\"OrderNumber\":\"A-1\"}"));
  const std::string log = test::ReadLogFiles(root.Path(), TRestPOSServer::kLogPrefix);
  EXPECT_NE(log.find("Refused, the queue is full (/order_changed): {\"OrderNumber\":\"R-1\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("Refused, the queue is full (/page_changed): {\"PageIdentifier\":\"R-2\"}"), std::string::npos);
  EXPECT_NE(log.find("Refused, the queue is full (/cod/pos_order): <Order>"), std::string::npos);
  // The pad right after the note's opening quote must be absent: the logged body stops before it.
  EXPECT_EQ(log.find("R-1\",\"Note\":\"" + pad), std::string::npos) << "cut to its first kilobyte";
  EXPECT_EQ(log.find("received: {\"OrderNumber\":\"R-1"), std::string::npos);
  // The refused page change must leave no line that says it was applied.
  EXPECT_EQ(log.find("Page changed: "), std::string::npos);
}

}  // namespace
}  // namespace korva
