// The system's 8-bit code page (Windows-1252) and UTF-8.
// POS documents of some formats and texts sent to workstations use the 8-bit code page;
// everything inside the system is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// Windows-1252 bytes to UTF-8. The five undefined bytes map to the C1 controls.
std::string AnsiToUtf8(std::string_view ansi);
// UTF-8 to Windows-1252; characters the code page lacks, and malformed sequences,
// become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// The length of the well-formed UTF-8 sequence at text[pos], or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF are malformed).
size_t Utf8SequenceLength(std::string_view text, size_t pos);
// The position of the first malformed UTF-8 sequence, or npos.
size_t FirstMalformedUtf8(std::string_view text);
// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// The text with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);
// UTF-8 to UTF-16, malformed bytes as U+FFFD; and back, unpaired surrogates as U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-16 bytes in the given byte order to UTF-8 (unpaired surrogates as U+FFFD); an odd
// last byte is no whole unit and is dropped.
std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian);
// True when the two UTF-8 texts are equal ignoring case, letter for letter: each pair of
// letters is compared by their case mappings in the C.UTF-8 locale ("\xC3\x89l" equals
// "\xC3\xA9l", Greek and Cyrillic capitals equal their small letters). ASCII letters fold
// without a locale look-up; malformed bytes compare as they are. Without the C.UTF-8
// locale only ASCII letters fold. Any thread.
bool SameUnicodeText(std::string_view a, std::string_view b);
// Text whose encoding a byte order mark gives (UTF-8, UTF-16 little- or big-endian) as
// UTF-8 without the mark, malformed sequences as U+FFFD; true when the bytes begin with
// such a mark, false (text untouched) otherwise.
bool DecodeByByteOrderMark(std::string_view bytes, std::string& text);

}  // namespace korva
