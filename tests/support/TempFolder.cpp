/*
 * Temporary-folder, file and polling helpers for tests: a folder made by mkdtemp and removed
 * recursively on destruction, whole-file reads and writes, a polling wait with a deadline and a
 * recursive count of files by extension.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/LoggerManager.h"

namespace korva::test {

TempFolder::TempFolder() {
  // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed to it.
  std::string pattern = (std::filesystem::temp_directory_path() / "korva-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern + "/";
}

TempFolder::~TempFolder() {
  // The lines still queued for a log below this folder are written first: written while
  // the folder goes, one would make its removal stop halfway and leave the folder behind.
  FlushCurrentLogger(2000);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFile(const std::string& fileName) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(fileName, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& fileName, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(fileName).parent_path());
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << content;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is checked once more at the deadline, so a condition that became true during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t CountFiles(const std::string& Folder, const std::string& Extension) {
  size_t count = 0;
  std::error_code error;
  // With the error_code overload, a missing Folder gives an empty iteration and a count of 0; each
  // match adds the bool as 1.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder, error))
    count += entry.is_regular_file() && entry.path().extension() == Extension;
  return count;
}

}  // namespace korva::test
