/*
 * Collects a component's daily log text for tests. ReadLogFiles keeps the names in Root/Logs that
 * are Prefix, six digits and ".log", sorts them and joins their content. WaitForLogText polls that
 * text for a string, and CopiesBegun scans it for backup lines.
 */
#include "support/LogFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/TempFolder.h"

namespace korva::test {

namespace {

bool IsDailyLogOf(const std::string& name, const std::string& prefix) {
  const std::string suffix = ".log";
  // The length must be exact. With prefix "Server_", "Server_240517.log" has 7 + 6 + 4 = 17
  // characters.
  if (name.size() != prefix.size() + 6 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 6; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

std::string ReadLogFiles(const std::string& Root, const std::string& Prefix) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  // A missing Logs folder sets ec and yields no entries instead of throwing, so the result is
  // empty.
  for (const auto& entry : fs::directory_iterator(fs::path(Root) / "Logs", ec)) {
    const std::string name = entry.path().filename().string();
    if (IsDailyLogOf(name, Prefix)) files.push_back(entry.path().string());
  }
  // The fixed-width digits make name order date order, so the oldest day is read first.
  std::sort(files.begin(), files.end());
  std::string content;
  for (const std::string& file : files) content += ReadFile(file);
  return content;
}

bool WaitForLogText(const std::string& Root, const std::string& Prefix, const std::string& Text,
                    std::chrono::milliseconds Timeout) {
  return WaitFor(
      [&] { return ReadLogFiles(Root, Prefix).find(Text) != std::string::npos; }, Timeout);
}

std::vector<std::string> CopiesBegun(const std::string& Log) {
  constexpr std::string_view kBegun = "Start backing up file ";
  std::vector<std::string> names;
  for (size_t at = Log.find(kBegun); at != std::string::npos; at = Log.find(kBegun, at)) {
    at += kBegun.size();
    // With no line end after the name, find_first_of gives npos, and substr takes the rest of Log.
    names.push_back(Log.substr(at, Log.find_first_of("\r\n", at) - at));
  }
  return names;
}

}  // namespace korva::test
