// The system's 8-bit code page (Windows-1252) and UTF-8.
// POS documents of some formats and texts sent to workstations use the 8-bit code page;
// everything inside the system is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// Windows-1252 bytes to UTF-8. The five undefined bytes map to the C1 controls.
std::string AnsiToUtf8(std::string_view ansi);
// UTF-8 to Windows-1252; characters the code page lacks, and malformed sequences,
// become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace korva
