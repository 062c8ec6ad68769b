#include "common/JsonText.h"

#include <cctype>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
// npos when it is not closed. The next quote and the next backslash are found with find
// (at memchr's speed), each search going on from where the last one stopped.
size_t QuotedEnd(std::string_view Text, size_t From) {
  constexpr size_t npos = std::string_view::npos;
  const char quote = Text[From];
  const auto next = [&](char c, size_t at) { return at < Text.size() ? Text.find(c, at) : npos; };
  size_t close = next(quote, From + 1);
  size_t escape = next('\\', From + 1);
  while (close != npos && escape < close) {  // an escape comes first: skip it and its character
    const size_t after = escape + 2;
    escape = next('\\', after);
    if (close < after) close = next(quote, after);
  }
  return close == npos ? npos : close + 1;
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

// Builds the value as nlohmann's own reader does (a repeated member name keeps its first
// place and takes the last value), but finds a member name through an index once an object
// has more than a few members: the ordered object looks names up one by one, which makes an
// object of many distinct names cost the square of their count.
class TOrderedJsonBuilder final : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit TOrderedJsonBuilder(nlohmann::ordered_json& Root) : FRoot(Root) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool Value) override { return Put(Value); }
  bool number_integer(number_integer_t Value) override { return Put(Value); }
  bool number_unsigned(number_unsigned_t Value) override { return Put(Value); }
  bool number_float(number_float_t Value, const string_t&) override { return Put(Value); }
  bool string(string_t& Value) override { return Put(std::move(Value)); }
  bool binary(binary_t& Value) override { return Put(nlohmann::ordered_json::binary(std::move(Value))); }

  bool start_object(std::size_t) override {
    FOpen.push_back({Place(nlohmann::ordered_json::object()), {}, nullptr});
    return true;
  }
  bool key(string_t& Name) override {
    TOpen& open = FOpen.back();
    auto& members = static_cast<TMembers&>(open.Value->get_ref<nlohmann::ordered_json::object_t&>());
    if (open.Index.empty() && members.size() >= kIndexFrom)
      for (std::size_t i = 0; i < members.size(); ++i) open.Index.emplace(members[i].first, i);
    std::size_t at = members.size();
    if (!open.Index.empty()) {
      if (const auto found = open.Index.find(Name); found != open.Index.end()) at = found->second;
    } else {
      for (std::size_t i = 0; i < members.size() && at == members.size(); ++i)
        if (members[i].first == Name) at = i;
    }
    if (at == members.size()) {
      if (!open.Index.empty()) open.Index.emplace(Name, at);
      members.emplace_back(std::move(Name), nullptr);
    }
    open.Member = &members[at].second;
    return true;
  }
  bool end_object() override {
    FOpen.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    FOpen.push_back({Place(nlohmann::ordered_json::array()), {}, nullptr});
    return true;
  }
  bool end_array() override {
    FOpen.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  using TMembers = nlohmann::ordered_json::object_t::Container;
  static constexpr std::size_t kIndexFrom = 16;
  struct TOpen {
    nlohmann::ordered_json* Value;
    std::unordered_map<std::string, std::size_t> Index;  // member name -> place, for large objects
    nlohmann::ordered_json* Member;                      // the member a key named, in an object
  };

  // Places Value where the reader stands (the root, the member a key named or the array's
  // end) and gives where it went.
  template <class T>
  nlohmann::ordered_json* Place(T&& Value) {
    nlohmann::ordered_json* target = &FRoot;
    if (!FOpen.empty()) {
      TOpen& open = FOpen.back();
      if (open.Value->is_array()) {
        auto& items = open.Value->get_ref<nlohmann::ordered_json::array_t&>();
        items.emplace_back(std::forward<T>(Value));
        return &items.back();
      }
      target = open.Member;
    }
    *target = std::forward<T>(Value);
    return target;
  }
  template <class T>
  bool Put(T&& Value) {
    Place(std::forward<T>(Value));
    return true;
  }

  nlohmann::ordered_json& FRoot;
  std::vector<TOpen> FOpen;
};

// Reads Text (strict JSON, or relaxed JSON rewritten as strict with comments kept) as one
// value; false for text that is not JSON.
bool ReadJson(std::string_view Text, bool IgnoreComments, nlohmann::ordered_json& Value) {
  TOrderedJsonBuilder builder(Value);
  const bool read = nlohmann::ordered_json::sax_parse(Text, &builder, nlohmann::ordered_json::input_format_t::json,
                                                      true, IgnoreComments);
  if (!read) Value = nullptr;
  return read;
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
  nlohmann::ordered_json parsed;
  if (!(Lenient ? ReadJson(StrictJsonOf(Text), true, parsed) : ReadJson(Text, false, parsed)))
    return fail("Invalid JSON text");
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
