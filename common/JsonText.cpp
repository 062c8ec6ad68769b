#include "common/JsonText.h"

#include <cctype>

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

namespace {

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool IsWordPart(char c) { return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool IsNumberPart(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The position after the quoted text that starts at From (its closing quote included);
// npos when it is not closed.
size_t QuotedEnd(std::string_view Text, size_t From) {
  const char quote = Text[From];
  for (size_t i = From + 1; i < Text.size(); ++i) {
    if (Text[i] == '\\')
      ++i;
    else if (Text[i] == quote)
      return i + 1;
  }
  return std::string_view::npos;
}

// The position after the comment that starts at From ("//" to the line's end, "/*" to "*/").
size_t CommentEnd(std::string_view Text, size_t From) {
  if (Text[From + 1] == '/') {
    const size_t end = Text.find('\n', From);
    return end == std::string_view::npos ? Text.size() : end;
  }
  const size_t end = Text.find("*/", From + 2);
  return end == std::string_view::npos ? Text.size() : end + 2;
}

bool StartsComment(std::string_view Text, size_t At) {
  return At + 1 < Text.size() && Text[At] == '/' && (Text[At + 1] == '/' || Text[At + 1] == '*');
}

// A closed text in single quotes as a JSON string: its double quotes escaped, \' unescaped.
void AppendSingleQuoted(std::string_view Quoted, std::string& Out) {
  Out += '"';
  const size_t end = Quoted.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    if (Quoted[i] == '\\' && i + 1 < end && Quoted[i + 1] == '\'') {
      Out += '\'';
      ++i;
    } else if (Quoted[i] == '\\' && i + 1 < end) {
      Out += Quoted.substr(i, 2);
      ++i;
    } else {
      if (Quoted[i] == '"') Out += '\\';
      Out += Quoted[i];
    }
  }
  Out += '"';
}

// True when only blanks and comments stand between From and a closing bracket.
bool ClosesNext(std::string_view Text, size_t From) {
  size_t next = Text.find_first_not_of(" \t\r\n", From);
  while (next != std::string_view::npos && StartsComment(Text, next))
    next = Text.find_first_not_of(" \t\r\n", CommentEnd(Text, next));
  return next != std::string_view::npos && (Text[next] == '}' || Text[next] == ']');
}

// Relaxed JSON rewritten as strict JSON (comments kept for the parser to skip). Linear.
std::string StrictJsonOf(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() + Text.size() / 8);
  size_t i = 0;
  while (i < Text.size()) {
    const char c = Text[i];
    size_t end = i + 1;
    if (c == '"' || c == '\'') {
      end = QuotedEnd(Text, i);
      if (end == std::string_view::npos) {  // not closed: left for the parser to refuse
        out += Text.substr(i);
        break;
      }
      if (c == '"')
        out += Text.substr(i, end - i);
      else
        AppendSingleQuoted(Text.substr(i, end - i), out);
    } else if (StartsComment(Text, i)) {
      end = CommentEnd(Text, i);
      out += Text.substr(i, end - i);
    } else if (IsWordStart(c)) {
      while (end < Text.size() && IsWordPart(Text[end])) ++end;
      const std::string_view word = Text.substr(i, end - i);
      if (word == "true" || word == "false" || word == "null")
        out += word;
      else
        (out += '"').append(word) += '"';
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      while (end < Text.size() && IsNumberPart(Text[end])) ++end;
      out += Text.substr(i, end - i);
    } else if (c != ',' || !ClosesNext(Text, end)) {
      out += c;
    }
    i = end;
  }
  return out;
}

bool ParseChecked(std::string_view Text, bool Lenient, nlohmann::ordered_json& Value, std::string* Error) {
  Value = nullptr;
  const auto fail = [&](std::string Reason) {
    if (Error) *Error = std::move(Reason);
    return false;
  };
  if (Text.size() > MaxJsonTextSize)
    return fail("JSON text longer than " + std::to_string(MaxJsonTextSize) + " bytes");
  if (JsonNestedTooDeep(Text))
    return fail("JSON value nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
  nlohmann::ordered_json parsed = Lenient ? nlohmann::ordered_json::parse(StrictJsonOf(Text), nullptr, false, true)
                                         : nlohmann::ordered_json::parse(Text, nullptr, false);
  if (parsed.is_discarded()) return fail("Invalid JSON text");
  Value = std::move(parsed);
  return true;
}

}  // namespace

bool ParseJsonText(std::string_view Text, nlohmann::ordered_json& Value, std::string* Error) {
  return ParseChecked(Text, false, Value, Error);
}

bool ParseLenientJsonText(std::string_view Text, nlohmann::ordered_json& Value, std::string* Error) {
  return ParseChecked(Text, true, Value, Error);
}

}  // namespace korva
