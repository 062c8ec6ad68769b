// What the display REST API reads from clients and workstations: a request made of the
// input (method, content type, cookie header, query and body, one per line, the body the
// rest) goes through the parameter lookup, the JSON route rule and the body reading; the
// body is also read as a workstation's answer to a scan message and as a template and
// texts for the echo and the scan message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/screenfeed/RestRequest.h"

using namespace korva;

namespace {

std::string_view NextLine(std::string_view& Text) {
  const size_t end = Text.find('\n');
  const std::string_view line = Text.substr(0, end);
  Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view input(reinterpret_cast<const char*>(Data), Size);
  THttpRequest request;
  request.Method = std::string(NextLine(input));
  request.Headers.emplace_back("Content-Type", std::string(NextLine(input)));
  request.Headers.emplace_back("Cookie", std::string(NextLine(input)));
  request.Query = ParseQuery(NextLine(input));
  request.Body = std::string(input);
  request.Params["appid"] = request.Method;

  for (const char* name : {"appid", "format", "value", "sensorkey"}) RequestParam(request, name);
  ReachesJsonRoute(request);
  const nlohmann::ordered_json body = RequestBodyObject(request);
  for (const char* name : {"appid", "message", "source", "workstationid"}) JsonMemberText(body, name);
  RestReplyIsOk(request.Body, true);
  TcpReplyIsOk(request.Body);
  const std::string text = ReplaceTextIgnoringCase(request.Body, "%scancode%", request.Method);
  EscapeXmlAttribute(text);
  if (Size >= sizeof(double)) {
    double value;
    __builtin_memcpy(&value, Data, sizeof value);
    FormatChannelValue(value);
  }
  return 0;
}
