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

namespace korva {

std::string GetFileVersionString(const std::string& FileName);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, random.
std::string NewGUIDString();
// The local date and time now, in whole milliseconds; no two calls of the deliverable
// return the same millisecond, so results are strictly increasing in call order (a wall
// clock set back does not break the order: stamps go on from the last one). Serialised by
// one lock; a caller waits at most about a millisecond. Thread-safe.
TDateTime UniqueTimeStamp();
// The data root: the program folder, or "Shared" two levels up when the platform SDK
// library is available. With a trailing delimiter.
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

// Starts FileName with Arguments (split as a command line, never through a shell).
bool StartProcess(const std::string& FileName, const std::string& Arguments, bool Visible,
                  uint32_t WaitMilliseconds, uint32_t& ProcessId, uint32_t& ExitCode);

// Puts the element as a JSON object member of Target under its name; returns the number
// of attributes stored in the whole subtree.
int XmlNodeToJson(nlohmann::ordered_json& Target, const pugi::xml_node& Node);

}  // namespace korva
