#include "common/platform/CodePage.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace korva {

namespace {

// Code points of the bytes 0x80 to 0x9F; the rest of the code page equals Latin-1.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `pos`; returns false for a malformed one, which moves on
// by one byte.
bool NextCodePoint(std::string_view text, size_t& pos, char32_t& cp) {
  const size_t length = Utf8SequenceLength(text, pos);
  if (length == 0) {
    ++pos;
    return false;
  }
  const auto b0 = static_cast<uint8_t>(text[pos]);
  cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<uint8_t>(text[pos + i]) & 0x3F);
  pos += length;
  return true;
}

char32_t FoldAscii(char32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp; }

// The C.UTF-8 locale's character classes (every Unicode letter's case), made once and
// kept for the life of the process; null when the system lacks the locale.
locale_t Utf8CharacterLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One case of a letter: its small letter after its capital, so that letters with two
// small forms (final and plain sigma, long and plain s) and their capital fold together.
char32_t FoldCase(char32_t cp) {
  if (cp < 0x80) return FoldAscii(cp);
  const locale_t locale = Utf8CharacterLocale();
  if (!locale) return cp;
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(cp), locale), locale));
}

// Copies the bytes below 0x80 from pos on (the same in both encodings) and moves pos past
// them; true when that reached the end of the text.
bool CopyAsciiRun(std::string_view text, size_t& pos, std::string& out) {
  const size_t start = pos;
  while (pos < text.size() && static_cast<uint8_t>(text[pos]) < 0x80) ++pos;
  out.append(text.substr(start, pos - start));
  return pos == text.size();
}

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 8);
  size_t pos = 0;
  while (!CopyAsciiRun(ansi, pos, out)) {
    const auto b = static_cast<uint8_t>(ansi[pos++]);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : static_cast<char32_t>(b));
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (!CopyAsciiRun(utf8, pos, out)) {
    char32_t cp = 0;
    if (!NextCodePoint(utf8, pos, cp)) {
      out += '?';
      continue;
    }
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i)
      if (kHigh[i] == cp) mapped = static_cast<char>(0x80 + i);
    out += mapped;
  }
  return out;
}

size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(pos + k) < 0x80 || byte(pos + k) > 0xBF) return 0;
  return length;
}

size_t FirstMalformedUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, the bulk of any document, are skipped eight bytes at a time.
    uint64_t word = 0;
    while (pos + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      pos += sizeof word;
    }
    if (pos >= text.size()) break;
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return std::string_view::npos;
}

bool IsValidUtf8(std::string_view text) { return FirstMalformedUtf8(text) == std::string_view::npos; }

std::string ToValidUtf8(std::string_view bytes) {
  size_t pos = FirstMalformedUtf8(bytes);
  if (pos == std::string_view::npos) return std::string(bytes);
  std::string result(bytes.substr(0, pos));
  result.reserve(bytes.size() + 16);
  while (pos < bytes.size()) {
    const size_t length = Utf8SequenceLength(bytes, pos);
    if (length == 0) {
      result += "\xEF\xBF\xBD";  // U+FFFD
      ++pos;
    } else {
      result.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return result;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    if (!NextCodePoint(text, pos, cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const unsigned first = static_cast<unsigned char>(bytes[2 * i]);
    const unsigned second = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(bigEndian ? first << 8 | second : second << 8 | first);
  }
  return Utf16ToUtf8(units);
}

bool SameUnicodeText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[j]);
    if (x < 0x80 && y < 0x80) {  // the usual case: ASCII on both sides
      if (x != y && FoldAscii(x) != FoldAscii(y)) return false;
      ++i, ++j;
      continue;
    }
    char32_t p = 0, q = 0;
    const bool wellFormedA = NextCodePoint(a, i, p), wellFormedB = NextCodePoint(b, j, q);
    if (!wellFormedA || !wellFormedB) {  // a malformed byte equals only the same byte
      if (wellFormedA || wellFormedB || x != y) return false;
      continue;
    }
    if (p != q && FoldCase(p) != FoldCase(q)) return false;
  }
  return i == a.size() && j == b.size();
}

bool DecodeByByteOrderMark(std::string_view bytes, std::string& text) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    text = ToValidUtf8(bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE")) {
    text = Utf16BytesToUtf8(bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = Utf16BytesToUtf8(bytes.substr(2), true);
  } else {
    return false;
  }
  return true;
}

}  // namespace korva
