/*
 * Splits request paths against the route table and decodes query texts. Add turns each pattern
 * into '/'-separated segments once; Match walks the routes in insertion order, calling Matches for
 * each pattern and then checking the method, so the first route fitting both wins. Matches
 * captures "{name}" segments through PercentDecode. The remaining free functions are text helpers
 * for requests and responses.
 */
#include "common/http/HttpRouter.h"

#include "common/Hex.h"
#include "common/TextUtils.h"

namespace korva {

namespace {

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view Text, char Delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = Text.find(Delimiter, start);
    parts.emplace_back(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool StartsWithIgnoringCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

}  // namespace

std::string THttpRequest::Header(std::string_view Name) const {
  for (const auto& [name, value] : Headers)
    if (SameText(name, Name)) return value;
  return {};
}

std::string THttpRequest::QueryValue(std::string_view Name) const {
  for (const auto& [name, value] : Query)
    if (name == Name) return value;
  return {};
}

// Method items are trimmed and empty ones dropped, so "GET, POST," gives GET and POST. An empty
// list means any method. Only the first leading '/' is removed: "/a/{id}" gives "a", "{id}", and
// "/" gives one empty segment.
THttpRouter& THttpRouter::Add(std::string Methods, std::string Pattern, THttpHandler Handler) {
  TRoute route;
  if (!Methods.empty() && Methods != "*")
    for (std::string& method : Split(Methods, ','))
      if (!method.empty()) route.Methods.push_back(Trim(method));
  std::string_view pattern = Pattern;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  route.Segments = Split(pattern, '/');
  route.Handler = std::move(Handler);
  FRoutes.push_back(std::move(route));
  return *this;
}

// Captures go into a local map and reach Params only on success, so a route that fails leaves the
// caller's map as it was.
bool THttpRouter::Matches(const TRoute& Route, std::string_view Path, std::map<std::string, std::string>& Params) {
  if (!Path.empty() && Path.front() == '/') Path.remove_prefix(1);
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < Route.Segments.size(); ++i) {
    const std::string& segment = Route.Segments[i];
    // The remainder of the path, slashes included, is compared against the prefix ignoring case:
    // "soap*" matches "SOAP/x" and "soapy".
    if (i + 1 == Route.Segments.size() && !segment.empty() && segment.back() == '*') {
      if (!StartsWithIgnoringCase(Path, std::string_view(segment).substr(0, segment.size() - 1))) return false;
      Params = std::move(params);
      return true;
    }
    const size_t end = Path.find('/');
    const std::string_view part = Path.substr(0, end);
    // "{}" is not a capture (size 2) and is compared as a literal.
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      if (part.empty()) return false;
      params[segment.substr(1, segment.size() - 2)] = PercentDecode(part);
    } else if (!SameText(part, segment)) {
      return false;
    }
    // The last segment must end the path: pattern "a" does not match "a/".
    const bool last = i + 1 == Route.Segments.size();
    if (last) {
      if (end != std::string_view::npos) return false;
    } else {
      if (end == std::string_view::npos) return false;
      Path.remove_prefix(end + 1);
    }
  }
  Params = std::move(params);
  return true;
}

THttpRouter::TMatch THttpRouter::Match(THttpRequest& Request, const THttpHandler*& Handler,
                                       std::string& Allowed) const {
  bool patternMatched = false;
  Allowed.clear();
  // Allowed gathers the methods of every route whose pattern matched before the found one; a
  // method already in the text is not added again.
  for (const TRoute& route : FRoutes) {
    std::map<std::string, std::string> params;
    if (!Matches(route, Request.Path, params)) continue;
    patternMatched = true;
    bool methodMatches = route.Methods.empty();
    for (const std::string& method : route.Methods) {
      if (SameText(method, Request.Method)) methodMatches = true;
      if (Allowed.find(method) == std::string::npos) Allowed += (Allowed.empty() ? "" : ", ") + method;
    }
    if (!methodMatches) continue;
    Request.Params = std::move(params);
    Handler = &route.Handler;
    return TMatch::mtFound;
  }
  return patternMatched ? TMatch::mtWrongMethod : TMatch::mtNotFound;
}

std::string PercentDecode(std::string_view Text, bool PlusIsSpace) {
  std::string result;
  result.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '%' && i + 2 < Text.size()) {
      const int high = HexDigitValue(Text[i + 1]), low = HexDigitValue(Text[i + 2]);
      if (high >= 0 && low >= 0) {
        result += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    result += (PlusIsSpace && c == '+') ? ' ' : c;
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view Query) {
  std::vector<std::pair<std::string, std::string>> result;
  if (Query.empty()) return result;
  for (const std::string& part : Split(Query, '&')) {
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    // A part without '=' gets an empty value: "a&b=1" gives ("a", ""), ("b", "1").
    result.emplace_back(PercentDecode(std::string_view(part).substr(0, equals), true),
                        equals == std::string::npos ? "" : PercentDecode(std::string_view(part).substr(equals + 1), true));
  }
  return result;
}

std::string StripControlCharacters(std::string_view Text) {
  std::string result;
  for (char c : Text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) result += c;
  return result;
}

}  // namespace korva
