/*
 * Turns a message record's address into a small JSON text and back, so a pointer can pass through
 * a text-only broadcast within one process.
 */
#include "common/PluginMessages.h"

#include <nlohmann/json.hpp>

namespace korva {

std::string PluginMessageParams(const TNP6IntegratorTCPMessage* Message, int MessageId) {
  nlohmann::ordered_json params;
  params["lparam"] = static_cast<int64_t>(reinterpret_cast<intptr_t>(Message));
  params["wparam"] = MessageId;
  return params.dump();
}

TNP6IntegratorTCPMessage* PluginMessageRecord(const std::string& Params) {
  // Parsing without exceptions turns malformed text into a value that is not an object, which
  // gives nullptr.
  const auto params = nlohmann::json::parse(Params, nullptr, false);
  if (!params.is_object()) return nullptr;
  const auto lparam = params.find("lparam");
  if (lparam == params.end() || !lparam->is_number_integer()) return nullptr;
  return reinterpret_cast<TNP6IntegratorTCPMessage*>(static_cast<intptr_t>(lparam->get<int64_t>()));
}

}  // namespace korva
