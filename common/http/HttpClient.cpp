#include "common/http/HttpClient.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/Cipher.h"
#include "common/Object.h"
#include "common/TextUtils.h"
#include "common/platform/IoRuntime.h"

namespace korva {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace urls = boost::urls;

namespace {

// What the response parser needs at once (the header, a chunk line, the trailer fields
// after the last chunk) stays within the parser's header limit (Beast's default for a
// response, 8 KiB): a peer that sends endless trailer fields is refused, not buffered.
constexpr size_t ResponseBufferLimit = 8 << 10;

struct TUrl {
  bool Tls = false;
  std::string Host;
  std::string Port;
  std::string Target;
  std::string HostHeader;  // the authority without user information: host, and ":port" when given
  std::string UserInfo;    // "user:password" before '@', percent-decoded; empty when none
};

// Only http and https URLs with a host; the port is the scheme's unless the URL gives one.
TUrl ParseUrl(const std::string& Url) {
  const boost::system::result<urls::url_view> parsed = urls::parse_uri(Url);
  if (!parsed) throw Exception("Invalid URL " + Url);
  const urls::url_view& uri = *parsed;
  TUrl url;
  if (uri.scheme_id() == urls::scheme::https)
    url.Tls = true;
  else if (uri.scheme_id() != urls::scheme::http)
    throw Exception("Unsupported URL " + Url);
  url.Host = uri.host_address();  // an IPv6 address without its brackets, a name decoded
  url.Port = uri.has_port() ? std::string(uri.port()) : url.Tls ? "443" : "80";
  if (url.Host.empty() || url.Port.empty()) throw Exception("Invalid URL " + Url);
  url.HostHeader = uri.encoded_host_and_port();
  url.Target = uri.encoded_target();  // path and query, never the fragment
  if (url.Target.empty() || url.Target.front() != '/') url.Target.insert(0, "/");
  if (uri.has_userinfo()) url.UserInfo = uri.userinfo();
  return url;
}

// Runs the I/O context until Done or the deadline; false when the deadline came first or
// the request's stop was requested.
bool RunUntil(TIoContext& Io, const bool& Done, std::chrono::steady_clock::time_point Deadline,
              const std::stop_token& Stop) {
  Io.restart();
  // A stop request is recorded before the request's callback stops the context: one made
  // after this test stops the runs below.
  if (Stop.stop_requested()) return false;
  while (!Done && !Io.stopped())
    if (Io.run_one_until(Deadline) == 0 && std::chrono::steady_clock::now() >= Deadline) break;
  return Done;
}

}  // namespace

std::string THttpClientResponse::Header(std::string_view Name) const {
  for (const auto& [name, value] : Headers)
    if (SameText(name, Name)) return value;
  return {};
}

THttpClientResponse HttpRequest(const THttpClientRequest& Request) {
  const TUrl url = ParseUrl(Request.Url);
  const auto deadline = std::chrono::steady_clock::now() + Request.Timeout;
  TIoContext io;
  const std::stop_callback onStop(Request.Stop, [&io] { io.stop(); });
  const auto fail = [&](const std::string& Reason) -> Exception {
    return Exception("HTTP request to " + Request.Url + " failed: " + Reason);
  };
  const auto step = [&](auto Start) {
    bool done = false;
    beast::error_code result;
    Start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    if (!RunUntil(io, done, deadline, Request.Stop))
      throw fail(Request.Stop.stop_requested() ? "cancelled" : "timed out");
    if (result) throw fail(result.message());
  };

  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  step([&](auto Done) {
    resolver.async_resolve(url.Host, url.Port, [&, Done](beast::error_code ec, tcp::resolver::results_type results) {
      endpoints = std::move(results);
      Done(ec);
    });
  });

  http::request<http::string_body> message{http::string_to_verb(Request.Method), url.Target, 11};
  if (message.method() == http::verb::unknown) message.method_string(Request.Method);
  message.set(http::field::host, url.HostHeader);
  message.set(http::field::user_agent, "Korva");
  if (!url.UserInfo.empty()) message.set(http::field::authorization, "Basic " + EncodeBase64(url.UserInfo, false));
  for (const auto& [name, value] : Request.Headers) message.set(name, value);
  if (!Request.Body.empty() || message.method() == http::verb::post || message.method() == http::verb::put) {
    if (message.find(http::field::content_type) == message.end())
      message.set(http::field::content_type, Request.ContentType);
    message.body() = Request.Body;
  }
  message.keep_alive(false);
  message.prepare_payload();

  THttpClientResponse response;
  const auto exchange = [&](auto& stream) {
    step([&](auto Done) { http::async_write(stream, message, [Done](beast::error_code ec, size_t) { Done(ec); }); });
    beast::flat_buffer buffer(ResponseBufferLimit);
    http::response_parser<http::string_body> parser;
    parser.header_limit(ResponseBufferLimit);
    parser.body_limit(Request.BodyLimit);
    step([&](auto Done) { http::async_read(stream, buffer, parser, [Done](beast::error_code ec, size_t) { Done(ec); }); });
    const auto& answer = parser.get();
    response.Status = answer.result_int();
    response.Reason = std::string(answer.reason());
    for (const auto& field : answer) response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.Body = answer.body();
  };

  if (!url.Tls) {
    beast::tcp_stream stream(io);
    step([&](auto Done) { stream.async_connect(endpoints, [Done](beast::error_code ec, const tcp::endpoint&) { Done(ec); }); });
    exchange(stream);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return response;
  }

  net::ssl::context context(net::ssl::context::tls_client);
  context.set_options(net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                      net::ssl::context::no_tlsv1_1);
  if (Request.VerifyPeer) {
    context.set_default_verify_paths();
    context.set_verify_mode(net::ssl::verify_peer);
  } else {
    context.set_verify_mode(net::ssl::verify_none);
  }
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.Host.c_str())) throw fail("invalid host name for TLS");
  if (Request.VerifyPeer) stream.set_verify_callback(net::ssl::host_name_verification(url.Host));
  step([&](auto Done) {
    beast::get_lowest_layer(stream).async_connect(endpoints, [Done](beast::error_code ec, const tcp::endpoint&) { Done(ec); });
  });
  step([&](auto Done) { stream.async_handshake(net::ssl::stream_base::client, [Done](beast::error_code ec) { Done(ec); }); });
  exchange(stream);
  return response;
}

}  // namespace korva
