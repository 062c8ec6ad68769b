// Test fixtures shared by every suite: temporary folders, file reading, and waiting for a
// condition without sleeping longer than needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace korva::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a trailing delimiter.
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + name; }

 private:
  std::string FPath;
};

std::string ReadFile(const std::string& fileName);
void WriteFile(const std::string& fileName, const std::string& content);
// The regular files below Folder, at any depth, whose names end in Extension (".xml");
// 0 when Folder is missing.
size_t CountFiles(const std::string& Folder, const std::string& Extension);

// How long the test helpers wait by default for what a test expects to happen: generous,
// since a loaded machine (CI runs many test programs at once) may take seconds where a
// quiet one takes milliseconds, and a wait ends as soon as its condition holds. A test
// that shows something does not happen gives its own, short, bound.
constexpr std::chrono::milliseconds kExpectedWithin{20000};

// Polls `condition` every millisecond until it holds or `timeout` passes; returns its
// last value.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kExpectedWithin);

}  // namespace korva::test
