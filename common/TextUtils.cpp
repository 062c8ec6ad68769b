/*
 * Text helpers built in layers: ReadIntegerValue and ReadBoolValue look their values up through
 * ReadStringValue, and the integer reader converts with TryStrToInt, so every numeric setting
 * follows one parsing rule. MatchesMask folds case per character through MatchFrom, and
 * PeerTextForLog shortens a quoted text but keeps its length and MD5.
 */
#include "common/TextUtils.h"

#include <cctype>
#include <cstdint>

#include "common/Hex.h"
#include "common/MD5.h"

namespace korva {

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the last '*' is remembered: on a mismatch the star takes one more name character and
// matching resumes after it. With name "abcb" and mask "*b", the star takes nothing, then "a",
// "ab" and "abc" before the final "b" matches.
bool MatchFrom(const char* name, const char* mask) {
  // Iterative wildcard match with single-star backtracking.
  const char* starMask = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*mask == '*') {
      starMask = mask++;
      starName = name;
    } else if (*mask == '?' || (*mask && Fold(*mask) == Fold(*name))) {
      ++mask;
      ++name;
    } else if (starMask) {
      mask = starMask + 1;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == '\0';
}

}  // namespace

std::string Trim(std::string_view Text) {
  size_t begin = 0, end = Text.size();
  while (begin < end && static_cast<unsigned char>(Text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(Text[end - 1]) <= ' ') --end;
  return std::string(Text.substr(begin, end - begin));
}

bool MatchesMask(const std::string& Name, const std::string& Mask) {
  // "*.*" accepts every name, also one without a dot, which MatchFrom alone would refuse.
  if (Mask == "*.*" || Mask == "*") return true;
  return MatchFrom(Name.c_str(), Mask.c_str());
}

bool TryStrToInt(std::string_view Text, int& Value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < Text.size() && (Text[pos] == '+' || Text[pos] == '-')) negative = Text[pos++] == '-';
  int base = 10;
  if (pos < Text.size() && Text[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < Text.size() && Text[pos] == '0' && (Text[pos + 1] | 0x20) == 'x') {
    base = 16;
    pos += 2;
  }
  if (pos == Text.size()) return false;
  uint64_t magnitude = 0;
  for (; pos < Text.size(); ++pos) {
    const int digit = HexDigitValue(Text[pos]);
    if (digit < 0 || digit >= base) return false;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after every digit, so the 64-bit sum never overflows; "$FFFFFFFF" passes and becomes
    // -1.
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (base == 10 && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return false;
  const auto bits = static_cast<uint32_t>(magnitude);
  // Negated in unsigned arithmetic: "-2147483648" gives 0x80000000 with no signed overflow.
  Value = static_cast<int>(negative ? 0u - bits : bits);
  return true;
}

std::string ReadStringValue(const std::vector<std::string>& List, const std::string& Name,
                            const std::string& Default) {
  for (const std::string& line : List) {
    const size_t pos = line.find('=');
    // Only the text before the first '=' is the name, so "a=b=c" gives "b=c" for "a"; blanks
    // around a name stop it from matching.
    if (pos == std::string::npos || !SameText(std::string_view(line).substr(0, pos), Name)) continue;
    const std::string value = line.substr(pos + 1);
    return value.empty() ? Default : value;
  }
  return Default;
}

int ReadIntegerValue(const std::vector<std::string>& List, const std::string& Name, int Default) {
  int value = 0;
  return TryStrToInt(ReadStringValue(List, Name, std::to_string(Default)), value) ? value : Default;
}

bool ReadBoolValue(const std::vector<std::string>& List, const std::string& Name, bool Default) {
  const std::string text = ReadStringValue(List, Name, Default ? "1" : "0");
  // Any other value, "yes" for one, gives false rather than Default.
  return text == "1" || SameText(text, "true");
}

std::string PeerTextForLog(std::string_view Text) {
  if (Text.size() <= MaxLoggedPeerText) return std::string(Text);
  return std::string(Text.substr(0, MaxLoggedPeerText)) + "... (" + std::to_string(Text.size()) +
         " bytes, MD5 " + MD5DigestToHex(MD5OfAnsiString(Text)) + ")";
}

}  // namespace korva
