// Text helpers shared by every deliverable: trimming, case-insensitive comparison, file
// name masks, the one integer reader and the readers of name=value lines. No routine
// takes a lock or touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Text without the blanks and control characters (up to ' ') at both ends.
std::string Trim(std::string_view Text);

// Texts equal but for the case of ASCII letters (names of files, settings, properties).
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const char x = static_cast<char>(a[i] | 0x20);
    if (x != (b[i] | 0x20) || x < 'a' || x > 'z') return false;
  }
  return true;
}

// Case-insensitive match of a file name against a mask of '*' and '?'.
bool MatchesMask(const std::string& Name, const std::string& Mask);

// The program's integer conversion of texts (name=value settings lines, attribute and map
// values, method arguments, plug-in parameters): a 32-bit integer with an optional sign,
// in decimal, or in hexadecimal after "$" or "0x" (hexadecimal values up to FFFFFFFF wrap
// into the negative range, as a 32-bit register holds them). Nothing else may surround it
// (callers trim where their input may carry blanks: " 7" is no integer here). False,
// Value untouched, for anything else or a decimal value out of range. The configuration
// store reads its values by a rule of its own (TXmlINIFile::ReadInteger).
bool TryStrToInt(std::string_view Text, int& Value);

// Readers of name=value lines (names compared ignoring case). Never throw.
// ReadStringValue: the value of the first line named Name; Default when there is none or
// its value is empty. ReadIntegerValue: that value read by TryStrToInt, Default when it
// is no such number. ReadBoolValue: true exactly for "1" or "true" (any case); a missing
// or empty value gives Default.
std::string ReadStringValue(const std::vector<std::string>& List, const std::string& Name,
                            const std::string& Default);
int ReadIntegerValue(const std::vector<std::string>& List, const std::string& Name, int Default);
bool ReadBoolValue(const std::vector<std::string>& List, const std::string& Name, bool Default);

// The longest name a peer may give, in bytes: an application id, a workstation id, a
// sensor key. Names are kept in tables and log lines, so a longer one is refused.
inline constexpr size_t MaxPeerNameLength = 128;

// The longest peer text a log line quotes in full.
inline constexpr size_t MaxLoggedPeerText = 1024;

// A text a peer sent (a request body, a document, a name), as a log line may quote it: the
// text itself when it is at most MaxLoggedPeerText bytes, else its first MaxLoggedPeerText
// bytes followed by "... (N bytes, MD5 X)", so that no peer can make a log line longer than
// about a kilobyte while the whole text can still be matched with what the peer sent.
std::string PeerTextForLog(std::string_view Text);

}  // namespace korva
