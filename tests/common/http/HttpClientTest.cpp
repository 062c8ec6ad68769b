#include "common/http/HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "common/Object.h"

#include "support/HttpReceiver.h"

namespace korva {
namespace {

// What the client sends a peer: the URL's authority as Host (with the port, which is never
// the scheme's default here), its user information as Basic authorization, and its path
// and query as the target (never the fragment). URLs that are not http or https, or not
// URLs at all, fail before anything is sent.
TEST(HttpClientTest, SendsTheHostTargetAndUserInformationOfItsUrl) {
  test::THttpReceiver receiver;
  const std::string authority = "127.0.0.1:" + std::to_string(receiver.Port());
  const struct {
    std::string Url;
    std::string Target;
    std::string Authorization;
  } cases[] = {
      {"http://" + authority + "/plain", "/plain", ""},
      {"http://pos:s%40cret@" + authority + "/user", "/user", "Basic cG9zOnNAY3JldA=="},  // pos:s@cret
      {"http://pos@" + authority + "/name", "/name", "Basic cG9z"},                       // pos
      {"http://" + authority + "?a=1", "/?a=1", ""},
      {"http://" + authority, "/", ""},
      {"http://" + authority + "/p%20q?a=%26&b=c+d#frag", "/p%20q?a=%26&b=c+d", ""},
      {"HTTP://" + authority + "/upper", "/upper", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(HttpRequest({.Url = c.Url}).Status, 200u);
    const auto received = receiver.Requests().back();
    EXPECT_EQ(received.Host, authority);
    EXPECT_EQ(received.Target, c.Target);
    EXPECT_EQ(received.Authorization, c.Authorization);
  }
  const struct {
    std::string Url;
    std::string Error;
  } refused[] = {
      {"ftp://" + authority + "/", "Unsupported URL ftp://"},
      {"not a url", "Invalid URL not a url"},
      {"http:///path", "Invalid URL"},
      {"http://" + authority + "/a b", "Invalid URL"},
      {"http://" + authority + "/100%", "Invalid URL"},
      {"http://127.0.0.1:/", "Invalid URL"},
      {"http://[::1/", "Invalid URL"},
  };
  const size_t received = receiver.Requests().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Url);
    try {
      HttpRequest({.Url = c.Url});
      ADD_FAILURE() << "sent";
    } catch (const Exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.Error)) << e.what();
    }
  }
  EXPECT_EQ(receiver.Requests().size(), received);
}

// A request whose peer holds it is ended at once by its cancellation, from another thread;
// a request cancelled before it starts fails at once.
TEST(HttpClientTest, ACancelledRequestFailsAtOnce) {
  using namespace std::chrono_literals;
  test::THttpReceiver holding{test::THttpReceiver::TMode::mdHold};
  std::stop_source stop;
  THttpClientRequest request{.Url = holding.Url("/held"), .Timeout = 600s, .Stop = stop.get_token()};
  auto held = std::async(std::launch::async, [&] { return HttpRequest(request); });
  ASSERT_TRUE(holding.WaitRequests(1));
  stop.request_stop();
  ASSERT_EQ(held.wait_for(test::kExpectedWithin), std::future_status::ready)
      << "the request waited for its peer (600 s)";
  try {
    held.get();
    FAIL() << "a cancelled request answered";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP request to " + holding.Url("/held") + " failed: cancelled");
  }
  test::THttpReceiver answering;
  request.Url = answering.Url("/later");
  EXPECT_THROW(HttpRequest(request), Exception);
  EXPECT_TRUE(answering.Requests().empty());
}

}  // namespace
}  // namespace korva
