// Replacing a file's content so that readers, and a crash at any moment, see either the
// old content or the new one, never a truncated mix.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// Writes Content to a new temporary file beside FileName, flushes it to disk and renames
// it over FileName. The file keeps the permission bits of the file it replaces (new files
// get 0644 less the umask). Throws korva::Exception naming the step that failed; on
// failure FileName is untouched and the temporary file is removed.
void WriteFileAtomically(const std::string& FileName, std::string_view Content);

// Moves (renames) Source to Target in one step, failing when Target exists: an existing
// file is never replaced. Throws korva::Exception with the reason; Source is then untouched.
void MoveFileNoReplace(const std::string& Source, const std::string& Target);

}  // namespace korva
