/*
 * Helpers for a plug-in's HTTP handlers. They look a parameter up across a request's route, query,
 * form body and cookies, and decide whether a body method may reach a JSON route. They read a JSON
 * object body and its members as text, and judge the replies of TCP and REST peers. They also
 * replace text ignoring case, escape attribute text, and print numbers with two decimals. Nothing
 * is kept between calls.
 */
#include "plugins/screenfeed/RestRequest.h"

#include <charconv>
#include <cmath>

#include "common/JsonText.h"
#include "common/TextUtils.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

// The media type of the request: its content type up to the first of Separators, trimmed.
std::string MediaType(const THttpRequest& Request, const char* Separators) {
  const std::string contentType = Request.Header("Content-Type");
  return Trim(std::string_view(contentType).substr(0, contentType.find_first_of(Separators)));
}

}  // namespace

// The sources are searched in order: route params, query, url-encoded form body, then cookies. The
// first match wins, names match exactly, and an empty string means none was found.
std::string RequestParam(const THttpRequest& Request, const std::string& Name) {
  // An empty route value does not count and falls through to the later sources.
  if (const auto found = Request.Params.find(Name); found != Request.Params.end() && !found->second.empty())
    return found->second;
  for (const auto& [name, value] : Request.Query)
    if (name == Name) return value;
  // Only form bodies are searched. The type is taken up to ';', so
  // "application/x-www-form-urlencoded; charset=utf-8" matches.
  if (SameText(MediaType(Request, ";"), "application/x-www-form-urlencoded"))
    for (const auto& [name, value] : ParseQuery(Request.Body))
      if (name == Name) return value;
  const std::string cookies = Request.Header("Cookie");
  for (size_t begin = 0; begin < cookies.size();) {
    size_t end = cookies.find(';', begin);
    if (end == std::string::npos) end = cookies.size();
    const std::string cookie = Trim(std::string_view(cookies).substr(begin, end - begin));
    const size_t equals = cookie.find('=');
    // The value is everything after the first '=', so cookie "a=b=c" gives "b=c" for name "a".
    if (equals != std::string::npos && cookie.substr(0, equals) == Name) return cookie.substr(equals + 1);
    begin = end + 1;
  }
  return {};
}

bool ReachesJsonRoute(const THttpRequest& Request) {
  const std::string& method = Request.Method;
  // Other methods pass whatever their type is. These four must declare JSON, cut at ',' or ';'.
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "TRACE") return true;
  return SameText(MediaType(Request, ",;"), "application/json");
}

json RequestBodyObject(const THttpRequest& Request) {
  json body;
  // A json null stands for a body that is not valid JSON or not an object.
  if (!ParseJsonText(Request.Body, body) || !body.is_object()) return nullptr;
  return body;
}

std::string JsonMemberText(const json& Object, const char* Name) {
  if (!Object.is_object()) return {};
  const auto found = Object.find(Name);
  if (found == Object.end()) return {};
  if (found->is_string()) return found->get<std::string>();
  // Example: 5 gives "5" and true gives "true"; null, arrays and objects give empty text.
  if (found->is_number() || found->is_boolean()) return found->dump();
  return {};
}

bool TcpReplyIsOk(const std::string& Response) { return Response == "\x06"; }

bool RestReplyIsOk(const std::string& Response, bool Delivered) {
  if (!Delivered) return false;
  json answer;
  // A delivered reply that is not a JSON object counts as success. An object needs StatusCode "0"
  // or 0, so 0.0, which dumps as "0.0", or a missing code fails.
  if (!ParseLenientJsonText(Response, answer) || !answer.is_object()) return true;
  const auto code = answer.find("StatusCode");
  return code != answer.end() &&
         (code->is_string() ? code->get<std::string>() : code->dump(-1, ' ', false, json::error_handler_t::replace)) == "0";
}

std::string ReplaceTextIgnoringCase(const std::string& Text, std::string_view Token, const std::string& Value) {
  // An empty token would match at every position without advancing.
  if (Token.empty()) return Text;
  std::string result;
  size_t i = 0;
  while (i < Text.size()) {
    // Matches are found left to right without overlap, and inserted text is never rescanned.
    // Example: "aAa" with token "aa" and value "x" gives "xa".
    if (Text.size() - i >= Token.size() && SameText(std::string_view(Text).substr(i, Token.size()), Token)) {
      result += Value;
      i += Token.size();
    } else {
      result += Text[i++];
    }
  }
  return result;
}

std::string EscapeXmlAttribute(const std::string& Text) {
  std::string result;
  result.reserve(Text.size());
  for (const char c : Text) {
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '"': result += "&quot;"; break;
      case '\t': result += "&#9;"; break;
      case '\n': result += "&#10;"; break;
      case '\r': result += "&#13;"; break;
      default:
        // Other control characters are dropped, while bytes from 0x80 up pass unchanged. The
        // apostrophe is not escaped.
        if (static_cast<unsigned char>(c) >= 0x20) result += c;
    }
  }
  return result;
}

std::string FormatChannelValue(double Value) {
  if (!std::isfinite(Value)) return "null";
  char buffer[400];  // the largest double in fixed notation has 309 digits
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::fixed, 2);
  if (error != std::errc()) return "null";
  std::string text(buffer, end);
  // Negative values that round to zero print as "-0.00" and are turned into "0.00". Example:
  // -0.004 gives "0.00", and 3.14159 gives "3.14".
  return text == "-0.00" ? "0.00" : text;
}

}  // namespace korva
