#include "common/JsonText.h"

namespace korva {

bool JsonNestedTooDeep(std::string_view Text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : Text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool ParseJsonText(std::string_view Text, nlohmann::ordered_json& Value, std::string* Error) {
  Value = nullptr;
  const auto fail = [&](std::string Reason) {
    if (Error) *Error = std::move(Reason);
    return false;
  };
  if (Text.size() > MaxJsonTextSize)
    return fail("JSON text longer than " + std::to_string(MaxJsonTextSize) + " bytes");
  if (JsonNestedTooDeep(Text))
    return fail("JSON value nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(Text, nullptr, false);
  if (parsed.is_discarded()) return fail("Invalid JSON text");
  Value = std::move(parsed);
  return true;
}

}  // namespace korva
