// The free-space floor that document copies, sensor readings and log lines share: below
// it none of them is written, so that no peer's flood fills the disk the server, its
// store and the operating system need. Its default is the smaller of MinFreeBytesMost
// and MinFreeBytesPercent of the file system's size (the way journald keeps room), so a
// small disk keeps taking copies; the setting MinFreeBytes (configuration "Settings",
// section "Disk") replaces it with a number of bytes, 0 turning the floor off.
//
// The setting is the process's: the server sets it at each start (SetMinFreeBytes) and
// every thread reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/FileSystem.h"

namespace korva {

constexpr uint64_t MinFreeBytesMost = 1ull << 30;
constexpr uint64_t MinFreeBytesPercent = 15;
// Where the setting is read.
inline constexpr char DiskFloorConfig[] = "Settings";
inline constexpr char DiskFloorSection[] = "Disk";
inline constexpr char MinFreeBytesKey[] = "MinFreeBytes";

// The floor of a file system of FileSystemSize bytes when none is set.
uint64_t DefaultMinFreeBytes(uint64_t FileSystemSize);
// The floor set for the process; none: each file system's default.
void SetMinFreeBytes(std::optional<uint64_t> Bytes);
std::optional<uint64_t> MinFreeBytesSet();
// The floor on a file system with Space: the setting, else its default.
uint64_t MinFreeBytesOf(const TDiskSpace& Space);
// The setting's value read from Text: empty is none (the default); else a whole number of
// bytes. Throws korva::Exception for anything else.
std::optional<uint64_t> ParseMinFreeBytes(const std::string& Text);

}  // namespace korva
