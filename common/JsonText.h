// The one way JSON text from outside (POS documents, attribute values, plug-in and client
// bodies) becomes a value: bounded in size and nesting, so that no later recursive walk
// (copy, dump, comparison) can exhaust the stack, and never throwing for bad text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korva {

// JSON text nested deeper than this (arrays and objects) is refused.
constexpr int MaxJsonDepth = 256;
// JSON text longer than this (bytes) is refused.
constexpr size_t MaxJsonTextSize = 16 * 1024 * 1024;

// True when Text opens more than MaxJsonDepth arrays or objects at once (brackets inside
// strings do not count). Linear, no recursion; the text need not be valid JSON.
bool JsonNestedTooDeep(std::string_view Text);

// Parses Text (strict JSON, the whole text) into Value. False, with the reason in Error
// when given, for text that is not JSON, deeper than MaxJsonDepth or longer than
// MaxJsonTextSize; Value is then null. Never throws for bad text.
bool ParseJsonText(std::string_view Text, nlohmann::ordered_json& Value, std::string* Error = nullptr);

// As ParseJsonText, but reads the relaxed JSON that hand-written texts and older peers send:
// member names and words without quotes ({StatusCode:0}, words other than true, false and
// null read as texts), texts in single quotes, comments (// and /* */), and a comma before
// a closing bracket.
bool ParseLenientJsonText(std::string_view Text, nlohmann::ordered_json& Value, std::string* Error = nullptr);

}  // namespace korva
