// The identity of a deliverable and its data: file version and GUID texts, the unique
// time stamp and the data root folder. (Text helpers: TextUtils.h; the setting-value
// cipher: Cipher.h; XML to JSON: XmlToJson.h; process start: platform/Process.h.)
#pragma once

#include <cstdint>
#include <string>

#include "common/DateTime.h"

// Gives a deliverable its file version (four 16-bit parts, as in 1.4.0.27), which
// GetFileVersionString reads back from the file. Use once per deliverable, at namespace
// scope in one of its own sources (not in a library shared by several deliverables).
#define KORVA_FILE_VERSION(Major, Minor, Release, Build)                                \
  extern "C" __attribute__((section(".korva_version"), used)) const uint16_t         \
      korva_file_version[4] = {Major, Minor, Release, Build}

namespace korva {

// The file version of a program or module built with KORVA_FILE_VERSION, as
// "Major.Minor.Release.Build"; empty when the name is blank, the file does not exist or
// carries no version. Never throws.
std::string GetFileVersionString(const std::string& FileName);
// A new random (version 4) GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string NewGUIDString();
// The local date and time now, in whole milliseconds, never ahead of the clock. A call
// waits (yielding, under one lock shared by every caller of the deliverable) until the
// tick and the clock's millisecond differ from the previous call's, so no two calls
// return the same millisecond and results increase in call order (unless the wall clock
// is set back). Callers therefore get at most one stamp per millisecond. Thread-safe.
TDateTime UniqueTimeStamp();
// The data root: the program folder, or the folder "Shared" inside the program folder's
// grandparent when the platform SDK is available (IsSDKAvailable, PexalSDK.h): for a
// program in /opt/A/B/C/ that is /opt/A/Shared/. With a trailing delimiter in both cases.
std::string GetSharedFolder();

}  // namespace korva
