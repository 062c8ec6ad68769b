// General routines built into every deliverable: version and GUID texts, the unique time
// stamp, the data root folder, the setting-value cipher, name=value readers, process
// start, and XML-to-JSON conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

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

// The setting-value cipher: AES-256-CBC with the fixed key and IV, text in the 8-bit code
// page, zero fill, Base64 with CRLF after every 76 characters. DecryptString throws
// korva::Exception("Invalid buffer size for decryption") for a cipher text whose length
// is not a multiple of 16.
std::string EncryptString(const std::string& Text);
std::string DecryptString(const std::string& Text);

// Base64 with the standard alphabet and "=" padding; with LineBreaks a CR LF follows
// every 76 characters. Decoding skips line breaks and any other character outside the
// alphabet and stops at the first "=".
std::string EncodeBase64(const std::string& Bytes, bool LineBreaks);
std::string DecodeBase64(const std::string& Text);

// Readers of name=value lines (names compared ignoring case). Never throw.
// ReadStringValue: the value of the first line named Name; Default when there is none or
// its value is empty. ReadIntegerValue: that value as a 32-bit integer (decimal, or
// hexadecimal after "$" or "0x"), Default when it is no such number. ReadBoolValue: true
// exactly for "1" or "true" (any case); a missing or empty value gives Default.
std::string ReadStringValue(const std::vector<std::string>& List, const std::string& Name,
                            const std::string& Default);
int ReadIntegerValue(const std::vector<std::string>& List, const std::string& Name, int Default);
bool ReadBoolValue(const std::vector<std::string>& List, const std::string& Name, bool Default);

// Starts FileName with Arguments (split by SplitCommandLine, Process.h; never through a
// shell) in FileName's own folder. Visible has no meaning on this platform. False with
// ProcessId 0 when it cannot start. Otherwise ProcessId is set; with WaitMilliseconds 0
// returns true at once; else waits that long: when the process ended, ExitCode is its
// exit code and the result true; when not, it is killed and the result is false with
// ProcessId 0. Never throws.
bool StartProcess(const std::string& FileName, const std::string& Arguments, bool Visible,
                  uint32_t WaitMilliseconds, uint32_t& ProcessId, uint32_t& ExitCode);

// Puts the element as a JSON object member of Target under its name (replacing one of
// that name); returns the number of attributes stored in the whole subtree. Attribute
// values that read as JSON (numbers, true, false, quoted strings, objects, arrays) keep
// their type, others are strings. A child element whose only child is text or CDATA
// becomes a string member; other children become objects, and children of one name that
// occur more than once (or meet a member of that name) become an array. Comments, and
// text beside child elements, are left out. 0 when Node is no element or Target holds a
// value that is not an object.
int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node);
int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node);

}  // namespace korva
