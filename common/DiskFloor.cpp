#include "common/DiskFloor.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "common/Object.h"

namespace korva {

namespace {
constexpr uint64_t kNoneSet = UINT64_MAX;
std::atomic<uint64_t> gMinFreeBytes{kNoneSet};
}  // namespace

uint64_t DefaultMinFreeBytes(uint64_t FileSystemSize) {
  return std::min(MinFreeBytesMost, FileSystemSize / 100 * MinFreeBytesPercent);
}

void SetMinFreeBytes(std::optional<uint64_t> Bytes) { gMinFreeBytes = Bytes.value_or(kNoneSet); }

std::optional<uint64_t> MinFreeBytesSet() {
  const uint64_t value = gMinFreeBytes.load();
  if (value == kNoneSet) return std::nullopt;
  return value;
}

uint64_t MinFreeBytesOf(const TDiskSpace& Space) {
  return MinFreeBytesSet().value_or(DefaultMinFreeBytes(Space.Size));
}

std::optional<uint64_t> ParseMinFreeBytes(const std::string& Text) {
  if (Text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size() || value == kNoneSet)
    throw Exception("MinFreeBytes \"" + Text + "\" is not a number of bytes");
  return value;
}

}  // namespace korva
