// The request, the response and the route table of the one HTTP layer (HttpServer.h).
//
// A route is (methods, pattern, handler). Methods: a comma-separated list ("GET,POST"),
// or "*" / empty for every method. Pattern: segments separated by '/'; a segment
// "{name}" takes one path segment into Params["name"] (percent-decoded); a last segment
// ending in '*' matches that prefix and anything after it, slashes included ("/soap*",
// "/*"). Literal parts are compared ignoring ASCII case. Routes are tried in the order
// they were added; the first whose pattern and method match handles the request.
//
// Threads: a router is filled before its server starts and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

struct THttpRequest {
  std::string Method{};  // as sent, upper case for the standard methods
  std::string Target{};  // the raw request target, "/path?query"
  std::string Path{};    // the target up to '?', not decoded
  std::vector<std::pair<std::string, std::string>> Query{};  // decoded, in order
  std::map<std::string, std::string> Params{};              // from "{name}" segments, decoded
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  std::string RemoteAddress{};
  bool KeepAlive = true;

  // The first header of that name (ignoring case); empty when absent.
  std::string Header(std::string_view Name) const;
  // The first query value of that name (exact); empty when absent.
  std::string QueryValue(std::string_view Name) const;
};

struct THttpResponse {
  unsigned Status = 200;
  std::string Reason{};  // empty: the standard phrase; control characters are stripped
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body{};
  // When set, the body instead of Body: a text made once and written to many connections
  // without a copy each (it must never change).
  std::shared_ptr<const std::string> SharedBody{};
  std::vector<std::pair<std::string, std::string>> Headers{};
  bool Close = false;  // close the connection after this response

  void SetHeader(std::string Name, std::string Value) { Headers.emplace_back(std::move(Name), std::move(Value)); }
};

using THttpHandler = std::function<void(const THttpRequest& Request, THttpResponse& Response)>;

class THttpRouter {
 public:
  enum class TMatch { mtFound, mtWrongMethod, mtNotFound };

  THttpRouter& Add(std::string Methods, std::string Pattern, THttpHandler Handler);

  // mtFound: Handler is set and Request.Params filled. mtWrongMethod: a pattern matched
  // but none of its routes takes the method; Allowed lists the methods that would.
  TMatch Match(THttpRequest& Request, const THttpHandler*& Handler, std::string& Allowed) const;

 private:
  struct TRoute {
    std::vector<std::string> Methods;  // empty: any
    std::vector<std::string> Segments;
    THttpHandler Handler;
  };
  static bool Matches(const TRoute& Route, std::string_view Path, std::map<std::string, std::string>& Params);

  std::vector<TRoute> FRoutes{};
};

// Percent-decoding ("%41" -> "A"); with PlusIsSpace '+' decodes to ' ' (query texts).
// Malformed escapes are kept as they are.
std::string PercentDecode(std::string_view Text, bool PlusIsSpace = false);
// The query text ("a=1&b=x%20y") as decoded name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view Query);
// Text fit for a reason phrase or header value: control characters removed.
std::string StripControlCharacters(std::string_view Text);

}  // namespace korva
