/*
 * Lists, deletes and ages files whose names match '*' and '?' masks, creates the folders a file
 * needs, appends CRLF-ended lines to log files and reads XML attributes. MatchFrom folds case and
 * does the matching; ListFiles, DeleteFiles and FindFilesOlderThan filter names through
 * MatchesMask. Debug lines go from WriteDebugLog through DispatchLogLine to AppendLineToFile,
 * which first creates the folder. ReadXmlAttributeInt converts what ReadXmlAttribute finds with
 * TryStrToInt.
 */
#include "common/FileUtils.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "common/DateTime.h"
#include "common/platform/Paths.h"

namespace korva {

namespace fs = std::filesystem;

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A star first matches nothing; on a later mismatch the match resumes after the last star, with
// that star taking one more name character. For "ab.txt" against "*.txt" the star grows past "a"
// and "b" until ".txt" matches.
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

// Splits Folder + Mask into the folder searched and the name pattern.
void SplitSearch(const std::string& Folder, const std::string& Mask, std::string& dir,
                 std::string& pattern) {
  const std::string full = Folder + Mask;
  dir = ExtractFilePath(full);
  pattern = ExtractFileName(full);
  if (dir.empty()) dir = "./";
}

}  // namespace

std::string Trim(std::string_view Text) {
  // Bytes up to ' ' count as blanks; they are read unsigned, so bytes of 0x80 and above are kept.
  size_t begin = 0, end = Text.size();
  while (begin < end && static_cast<unsigned char>(Text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(Text[end - 1]) <= ' ') --end;
  return std::string(Text.substr(begin, end - begin));
}

bool MatchesMask(const std::string& Name, const std::string& Mask) {
  // Both catch-all masks skip matching, so a name without a dot still passes "*.*".
  if (Mask == "*.*" || Mask == "*") return true;
  return MatchFrom(Name.c_str(), Mask.c_str());
}

std::vector<std::string> ListFiles(const std::string& Folder, const std::string& Mask, bool Sorted) {
  std::string dir, pattern;
  SplitSearch(Folder, Mask, dir, pattern);
  std::vector<std::string> result;
  std::error_code ec;
  // An error opening or stepping the folder ends the listing silently; a failed type check keeps
  // the entry.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (MatchesMask(name, pattern)) result.push_back(dir + name);
  }
  if (Sorted) std::sort(result.begin(), result.end());
  return result;
}

bool DeleteFiles(const std::string& Folder, const std::string& Mask) {
  for (const std::string& file : ListFiles(Folder, Mask, false))
    if (::unlink(file.c_str()) != 0) return false;
  return true;
}

void ClearFileAttributes(const std::string& FileName) {
  struct stat info {};
  if (::stat(FileName.c_str(), &info) == 0) ::chmod(FileName.c_str(), info.st_mode | S_IWUSR);
}

bool ForceFilePath(const std::string& FileName) {
  try {
    const std::string full = ExpandFileName(FileName);
    const std::string folder = ExtractFilePath(full);
    // True here means failure: the folder could not be created. An empty folder part skips
    // creation.
    if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder)) return true;
    if (!FileName.empty()) ClearFileAttributes(full);
    return false;
  } catch (...) {
    return true;
  }
}

bool IsFileRecent(std::time_t FileTime, unsigned Seconds) {
  // The stamp is rounded down to even: 101 becomes 100, and with now at 105 and Seconds 5 the
  // distance is 5, so the file is still recent.
  const std::time_t stamp = FileTime - (FileTime % 2);
  const std::time_t now = std::time(nullptr);
  const long long difference = now >= stamp ? now - stamp : stamp - now;
  return difference <= static_cast<long long>(Seconds);
}

void FindFilesOlderThan(const std::string& Folder, const std::string& Mask,
                        std::vector<std::string>& List, unsigned Seconds) {
  List.clear();
  const std::string dir = IncludeTrailingPathDelimiter(Folder);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    // Names starting with '.' are left out as hidden, as are entries whose stat fails below.
    if (name.empty() || name.front() == '.' || !MatchesMask(name, Mask)) continue;
    struct stat info {};
    if (::stat((dir + name).c_str(), &info) != 0) continue;
    if (!IsFileRecent(info.st_mtime, Seconds)) List.push_back(dir + name);
  }
}

void AppendLineToFile(const std::string& Line, const std::string& FileName) {
  // The result of ForceFilePath is not checked: the append is tried even when the folder could not
  // be made.
  ForceFilePath(FileName);
  AppendToFile(FileName, Line + "\r\n");
}

void DispatchLogLine(const std::string& Line, const std::string& FileName) {
  AppendLineToFile(Line, FileName);
}

std::string DebugFolder() { return ProgramFolder() + "Debug/"; }

void WriteDebugLog(const std::string& Prefix, const std::string& Text) {
  try {
    const std::string time = FormatDateTime("hhnnsszzz", Now());
    const std::string date = FormatDateTime("yymmdd", Now());
    const std::string line = time + " [" + std::to_string(::gettid()) + "] " + Text;
    DispatchLogLine(line, DebugFolder() + Prefix + date + ".log");
  } catch (...) {
  }
}

bool IsXmlElement(const pugi::xml_node& Node) { return Node.type() == pugi::node_element; }

std::string ReadXmlAttribute(const pugi::xml_node& Node, const std::string& Name,
                             const std::string& Default) {
  if (!IsXmlElement(Node)) return Default;
  for (const pugi::xml_attribute& attribute : Node.attributes())
    if (SameText(attribute.name(), Name)) return attribute.value();
  return Default;
}

bool TryStrToInt(const std::string& Text, int& Value) {
  const char* begin = Text.data();
  const char* end = begin + Text.size();
  // One leading '+' is skipped because from_chars takes only '-'; a lone "+" leaves nothing and
  // fails.
  if (begin != end && *begin == '+') ++begin;
  int parsed = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, parsed);
  // Trailing characters, overflow or empty text reject the number and leave Value untouched.
  if (ec != std::errc() || ptr != end || begin == end) return false;
  Value = parsed;
  return true;
}

int ReadXmlAttributeInt(const pugi::xml_node& Node, const std::string& Name, int Default) {
  int value = 0;
  return TryStrToInt(ReadXmlAttribute(Node, Name, ""), value) ? value : Default;
}

}  // namespace korva
