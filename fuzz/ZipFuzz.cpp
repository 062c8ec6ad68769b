// Zip extraction on hostile archives: never crashes, and never writes anything outside
// its destination folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform/Zip.h"
#include "fuzz/FuzzFolder.h"

namespace {

// The one folder that holds both the archive and the extraction destination.
const std::filesystem::path& WorkFolder() { return korva::fuzz::FuzzFolder("zip"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const auto& work = WorkFolder();
  const auto archive = work / "content.zip";
  const auto destination = work / "out";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  korva::UnzipFilesWithSubdir(archive.string(), destination.string());
  // After extraction the work folder may hold only the archive and the destination; any other
  // entry means a file landed outside the destination, and abort reports it.
  for (const auto& entry : std::filesystem::directory_iterator(work))
    if (entry.path() != archive && entry.path() != destination) std::abort();
  // The destination is emptied so that the next input starts from nothing.
  std::filesystem::remove_all(destination);
  return 0;
}
