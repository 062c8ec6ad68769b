// File, folder and debug-log routines shared by every deliverable, and the two XML
// attribute readers of the order importers. No routine takes a lock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace korva {

// Files matching Folder + Mask (joined as they stand, so Folder normally ends with a
// delimiter); folders and "."/".." excluded. Masks use '*' and '?', case-insensitively;
// "*.*" matches every name. Each entry is the file's full path.
std::vector<std::string> ListFiles(const std::string& Folder, const std::string& Mask, bool Sorted);
// Deletes what ListFiles yields; stops at the first file it cannot delete. True when
// every file was deleted (also when there was none).
bool DeleteFiles(const std::string& Folder, const std::string& Mask);
// Makes the file writable for its owner (the read-only attribute's counterpart).
void ClearFileAttributes(const std::string& FileName);
// Creates the file's folder with its parents and clears its attributes. Note the
// inverted result: false on success, true when any step failed.
bool ForceFilePath(const std::string& FileName);
// True when the stamp (rounded down to two seconds) lies at most Seconds whole seconds
// from now, in either direction.
bool IsFileRecent(std::time_t FileTime, unsigned Seconds);
// Clears List and fills it with the full paths of the plain, non-hidden files of Folder
// matching Mask that are not recent by IsFileRecent.
void FindFilesOlderThan(const std::string& Folder, const std::string& Mask,
                        std::vector<std::string>& List, unsigned Seconds);
// Appends Line and CRLF to the file, creating its folder; every failure is swallowed.
void AppendLineToFile(const std::string& Line, const std::string& FileName);
void DispatchLogLine(const std::string& Line, const std::string& FileName);
// Appends "hhnnsszzz [<thread id>] Text" to Debug/<Prefix>yymmdd.log beside the program,
// at once on the calling thread; failures are silent.
void WriteDebugLog(const std::string& Prefix, const std::string& Text);
// The folder of the debug logs, with a trailing delimiter.
std::string DebugFolder();

bool IsXmlElement(const pugi::xml_node& Node);
// The value of the first attribute named Name (ignoring case), or Default; Default too
// when the node is no element.
std::string ReadXmlAttribute(const pugi::xml_node& Node, const std::string& Name,
                             const std::string& Default);
// ReadXmlAttribute as a decimal integer; Default when missing or not a number.
int ReadXmlAttributeInt(const pugi::xml_node& Node, const std::string& Name, int Default);

// Case-insensitive match of a file name against a mask of '*' and '?'.
bool MatchesMask(const std::string& Name, const std::string& Mask);
// Strict decimal integer; false for anything else or out of range.
bool TryStrToInt(const std::string& Text, int& Value);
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

}  // namespace korva
