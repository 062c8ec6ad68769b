// A fuzz target's own folder under the system's temporary folder: made on the first call,
// removed when the program exits (libFuzzer ends a timed run with exit), so that runs
// leave nothing behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace korva::fuzz {

inline std::filesystem::path gFuzzFolder;

// "<temp>/korva-fuzz-<Name>-<pid>"; Name is taken at the first call. Objects made after
// the first call that write into the folder are gone before it is removed.
inline const std::filesystem::path& FuzzFolder(const std::string& Name) {
  if (gFuzzFolder.empty()) {
    gFuzzFolder = std::filesystem::temp_directory_path() / ("korva-fuzz-" + Name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(gFuzzFolder);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(gFuzzFolder, ignored);
    });
  }
  return gFuzzFolder;
}

}  // namespace korva::fuzz
