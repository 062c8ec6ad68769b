// Replacing a file's content so that readers, and a crash at any moment, see either the
// old content or the new one, never a truncated mix.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// How many names WriteNewFile tries before it gives up.
inline constexpr int MaxNewFileNameTries = 1000;

// The temporary files of the writes below are named "<file>.XXXXXX.tmp" (six random
// characters) and lie beside the file they replace. A process killed while it writes
// leaves one behind; TemporaryFileMask matches them (RemoveTemporaryFiles).
inline constexpr const char* TemporaryFileMask = "*.??????.tmp";

// Writes Content to a new temporary file beside FileName, flushes it to disk and renames
// it over FileName. The file keeps the permission bits of the file it replaces (new files
// get 0644 less the umask). Throws korva::Exception naming the step that failed; on
// failure FileName is untouched and the temporary file is removed.
void WriteFileAtomically(const std::string& FileName, std::string_view Content);

// Copies From to a new temporary file beside To, flushes it and renames it over To (or,
// with Replace false, moves it to To only when To does not exist: then an existing To
// is kept and the result is true). The copy has From's permission bits. To is never
// written in place: a process that has the old file open or mapped (a loaded module)
// keeps reading the old content. False on failure with the system's message in Reason;
// To is then untouched and the temporary file removed.
bool CopyFileAtomically(const std::string& From, const std::string& To, bool Replace, std::string* Reason);

// Removes the temporary files (TemporaryFileMask) a killed write left in Folder and
// returns their number.
int RemoveTemporaryFiles(const std::string& Folder);

// Moves (renames) Source to Target in one step, failing when Target exists: an existing
// file is never replaced. Throws korva::Exception with the reason; Source is then untouched.
void MoveFileNoReplace(const std::string& Source, const std::string& Target);

// Writes Content to a new file Folder + Stem + Extension, never replacing a file: when
// that name is taken, to the first free one of Stem + "_1" + Extension, Stem + "_2" +
// Extension, ... (MaxNewFileNameTries names at most). The file is created exclusively
// (O_EXCL), so two writers of the same name at the same moment both keep their files.
// Returns the full name written. Throws korva::Exception with the reason; a file it
// created and could not fill is removed.
std::string WriteNewFile(const std::string& Folder, const std::string& Stem, const std::string& Extension,
                         std::string_view Content);

}  // namespace korva
