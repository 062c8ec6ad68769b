// HttpRequest: the system's one HTTP client, blocking, for plain http and https URLs.
// Every step (name resolution, connect, TLS handshake, send, receive) runs within the
// request's Timeout as a whole, so a silent or slow peer never holds the caller longer.
// https verifies the peer against the system's trusted certificates unless VerifyPeer
// is false (devices with self-signed certificates). The Host header names the URL's host
// with its port when the URL gives one; user information in the URL ("user:pw@host") is
// sent as Basic authorization. Any thread may call it; another thread ends a request in
// progress at once by requesting a stop of the request's Stop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

struct THttpClientRequest {
  std::string Method = "GET";
  std::string Url{};  // http://[user:password@]host[:port]/path?query or https://...
  std::string Body{};
  std::string ContentType = "text/plain; charset=utf-8";  // sent with a body
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::chrono::milliseconds Timeout{5000};
  bool VerifyPeer = true;
  size_t BodyLimit = 16 << 20;  // a larger answer fails the request
  // Once its stop is requested (before or during the request), the request fails at once.
  std::stop_token Stop{};
};

struct THttpClientResponse {
  unsigned Status = 0;
  std::string Reason{};
  std::string Body{};
  std::vector<std::pair<std::string, std::string>> Headers{};

  // The first header of that name (ignoring case); empty when absent.
  std::string Header(std::string_view Name) const;
};

// Throws korva::Exception naming the URL and the reason (bad URL, resolution, connection,
// TLS, timeout, cancellation, malformed or oversized answer). An HTTP error status is a response, not a
// failure: callers check Status.
THttpClientResponse HttpRequest(const THttpClientRequest& Request);

}  // namespace korva
