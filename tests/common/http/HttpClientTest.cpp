#include "common/http/HttpClient.h"

#include <gtest/gtest.h>

#include "support/HttpReceiver.h"

namespace korva {
namespace {

// What the client sends a peer: the URL's authority as Host (with the port, which is never
// the scheme's default here), and its user information as Basic authorization.
TEST(HttpClientTest, SendsTheHostWithItsPortAndUserInformationAsBasicAuthorization) {
  test::THttpReceiver receiver;
  const std::string authority = "127.0.0.1:" + std::to_string(receiver.Port());
  const struct {
    std::string Url;
    std::string Authorization;
  } cases[] = {
      {"http://" + authority + "/plain", ""},
      {"http://pos:s%40cret@" + authority + "/user", "Basic cG9zOnNAY3JldA=="},  // pos:s@cret
      {"http://" + authority + "?a=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(HttpRequest({.Url = c.Url}).Status, 200u);
    const auto received = receiver.Requests().back();
    EXPECT_EQ(received.Host, authority);
    EXPECT_EQ(received.Authorization, c.Authorization);
  }
}

}  // namespace
}  // namespace korva
