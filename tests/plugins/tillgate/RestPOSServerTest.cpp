#include "plugins/tillgate/RestPOSServer.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

// "é€" in each form a POS may send it, with and without a content type that names it.
TEST(RestPOSServerBodyTest, DecodesByCharsetThenByByteOrderMarkThenInTheEightBitCodePage) {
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
    SCOPED_TRACE(c.Name);
    THttpRequest request;
    if (!c.ContentType.empty()) request.Headers.emplace_back("Content-Type", c.ContentType);
    request.Body = c.Body;
    EXPECT_EQ(TRestPOSServer::BodyText(request), expected);
  }
}

// Without a charset or a mark the body is 8-bit text even when its bytes happen to be
// valid UTF-8.
TEST(RestPOSServerBodyTest, BytesThatLookLikeUtf8AreEightBitTextWithoutCharsetOrMark) {
  THttpRequest request;
  request.Headers.emplace_back("Content-Type", "application/json");
  request.Body = "\xC3\xA9";
  EXPECT_EQ(TRestPOSServer::BodyText(request), "\xC3\x83\xC2\xA9");
}

}  // namespace
}  // namespace korva
