/*
 * Copies a parsed Beast request into THttpRequest, splitting the target at its first '?' into Path
 * and decoded Query.
 */
#include "common/http/HttpMessage.h"

#include <string_view>
#include <utility>

namespace korva {

THttpRequest ToHttpRequest(THttpBeastRequest&& Message, std::string RemoteAddress) {
  THttpRequest request;
  request.Method = std::string(Message.method_string());
  request.Target = std::string(Message.target());
  const size_t question = request.Target.find('?');
  // Without '?', substr up to npos keeps the whole target as Path.
  request.Path = request.Target.substr(0, question);
  if (question != std::string::npos) request.Query = ParseQuery(std::string_view(request.Target).substr(question + 1));
  for (const auto& field : Message) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.Body = std::move(Message.body());
  request.RemoteAddress = std::move(RemoteAddress);
  request.KeepAlive = Message.keep_alive();
  return request;
}

}  // namespace korva
