/*
 * Helpers that inspect zip archives through the unzip tool, build repeatable test payloads from a
 * seeded generator, and poll for the temporary file that an archive write leaves beside its
 * target.
 */
#include "support/Archives.h"

#include <cstring>
#include <filesystem>
#include <random>

#include "support/Command.h"
#include "support/TempFolder.h"

namespace korva::test {

namespace fs = std::filesystem;

std::string ZipListing(const std::string& Archive) {
  const CommandResult result = RunCommand({"unzip", "-Z1", Archive});
  // The prefix makes a failed listing differ from any real listing, and it carries unzip's own
  // message.
  return result.ExitCode == 0 ? result.Output : "unreadable: " + result.Output;
}

std::string ZipEntryText(const std::string& Archive, const std::string& Entry) {
  static constexpr int kNoSuchEntry = 11;  // unzip: "caution: filename not matched"
  const CommandResult result = RunCommand({"unzip", "-p", Archive, Entry});
  if (result.ExitCode == 0) return result.Output;
  return result.ExitCode == kNoSuchEntry ? "missing" : "unreadable: " + result.Output;
}

std::string IncompressibleBytes(size_t Size, uint64_t Seed) {
  std::mt19937_64 random(Seed);
  std::string bytes(Size, '\0');
  // Each draw fills 8 bytes, and the last draw copies only what is left: for Size 10, the second
  // draw copies 2 bytes.
  for (size_t at = 0; at < Size; at += 8) {
    const uint64_t value = random();
    std::memcpy(&bytes[at], &value, std::min<size_t>(8, Size - at));
  }
  return bytes;
}

std::string WordyText(size_t Size, uint64_t Seed) {
  static constexpr const char* kWords[] = {"order", "item", "price", "burger", "fries",
                                           "cola",  "menu", "drive", "lane",   "total"};
  std::mt19937_64 random(Seed);
  std::string text;
  text.reserve(Size + 16);
  while (text.size() < Size) {
    const uint64_t value = random();
    // The low bits pick one of the 10 words, and the bits from position 8 up give a number from 0
    // to 999.
    text += kWords[value % 10];
    text += std::to_string((value >> 8) % 1000);
    text += ' ';
  }
  // The loop can overshoot by up to one word, three digits and a blank (10 bytes at most, within
  // the 16 reserved), so the text is cut back to exactly Size.
  text.resize(Size);
  return text;
}

bool WaitForArchiveWrite(const std::string& Archive, std::chrono::milliseconds Timeout) {
  const fs::path archive(Archive);
  // A candidate must begin with the archive's full file name followed by a dot, for example
  // "out.zip.".
  const std::string prefix = archive.filename().string() + ".";
  return WaitFor(
      [&] {
        std::error_code error;
        // The error_code overloads make a missing folder or a vanished file count as "not yet"
        // instead of throwing.
        for (const auto& entry : fs::directory_iterator(archive.parent_path(), error))
          if (entry.path().filename().string().rfind(prefix, 0) == 0 && fs::file_size(entry.path(), error) > 0 && !error)
            return true;
        return false;
      },
      Timeout);
}

}  // namespace korva::test
