// Zip archives: adding files to an archive (the daily log and POS document backups), and
// extracting a whole archive into a folder (the platform's content packages). Built on
// libzip; archives are ordinary zip files.
//
// The adding and extracting routines report success as a Boolean and never throw: the
// result text of the most recent call of any of them is kept for the caller's log
// (LastZipResult), and each call can also hand its own result to the caller (TZipReport),
// which is what concurrent callers should read. The reading helpers (ZipEntryCount,
// ZipEntryNames, DeleteArchivedFiles) serve a caller that deletes what it archived.
//
// Safety:
// - Writing: libzip writes the new archive to a temporary file beside it and renames it
//   over the old one, so a process killed while writing leaves the previous archive whole
//   (and a stray "<archive>.XXXXXX" temporary file, which the next write of that archive
//   removes once it is a minute old).
// - Extraction checks every entry before writing anything: an absolute name, a drive
//   name, a ".." part, a link or another special file fails the whole archive. Folders
//   are walked without following links, and each file is written to a temporary name and
//   renamed into place, so nothing outside Destination is written, replaced or deleted.
//   The number of entries and the bytes written are bounded (MaxUnzipEntries,
//   MaxUnzipBytes).
//
// Stopping: a call given a stop token gives up soon after the stop is requested (between
// files, and while the archive is written): it fails with "Operation cancelled", the
// previous archive is unchanged and libzip's temporary file is removed.
//
// Threads: any thread. Adding and extracting calls run one at a time (one process-wide
// lock around each, which also guards LastZipResult); the reading helpers take no lock.
// No routine changes the process's current folder.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/Object.h"

namespace korva {

// Extraction bounds: an archive with more entries, or whose files add up to more bytes,
// fails ("too many entries" / "too large"); what was written before stays.
constexpr uint64_t MaxUnzipEntries = 100000;
constexpr uint64_t MaxUnzipBytes = 4ull * 1024 * 1024 * 1024;

// What one call did.
struct TZipReport {
  bool Ok = false;
  std::string Text;                // the result text, as LastZipResult gives it
  std::vector<std::string> Files;    // adding: the full names of the files added
  std::vector<std::string> Entries;  // adding by ZipFileList: the entry name of each of Files
};

// Adds the regular files matching SourceFiles below SourcePath, subfolders included, to
// the archive Destination: a new archive is started when it does not exist, an existing
// one is extended and its entries of the same name are replaced. SourceFiles is a mask of
// '*' and '?' (ignoring case) relative to SourcePath and may name a folder first
// ("201211/*.xml"); entries keep their path relative to SourcePath, with '/' between
// parts. Links are not followed. Destination's folder is created when missing.
// True when the archive was written (or nothing matched); the text is then
// "OK . ADD <SourceFiles>-><Destination>.Count N file(s). Archive count :N", N being the
// number of entries in the archive; on failure (a stop included) "NOK . ADD
// <SourceFiles>-><Destination>Error:<message>" and the previous archive is unchanged.
bool ZipFilesWithSubdir(const std::string& SourcePath, const std::string& SourceFiles,
                        const std::string& Destination, TZipReport* Report = nullptr,
                        const std::stop_token& Stop = {});

// Adds the given regular files, all below SourcePath, to the archive Destination as
// ZipFilesWithSubdir adds what matches its mask (entries named by their path relative to
// SourcePath, in name order; written to a temporary file and renamed; stoppable), except
// that no entry is ever replaced: a file whose entry name the archive holds already goes
// in as "<name>_1<ext>", "<name>_2<ext>", ..., the first that is free. SourceFiles only
// names the files in the result text. Report->Files lists the files added and
// Report->Entries their entry names.
bool ZipFileList(const std::string& SourcePath, const std::string& SourceFiles, const std::vector<std::string>& Files,
                 const std::string& Destination, TZipReport* Report = nullptr, const std::stop_token& Stop = {});

// The number of entries of an archive; -1 when it is missing or no readable archive.
int64_t ZipEntryCount(const std::string& Archive);
// The entry names of an archive; throws with the reason when it cannot be read.
std::vector<std::string> ZipEntryNames(const std::string& Archive);

// Deletes each file of Files ({full name, entry name}) whose bytes Archive holds exactly
// under that entry name; a file with other bytes (written to since it was added) or
// without its entry stays. Returns the number of files deleted. Throws with the reason
// when the archive cannot be read or a file cannot be deleted, and ZipStoppedText when
// Stop is requested; what was deleted by then stays deleted. Reads the archive only, so
// it runs beside the other calls.
size_t DeleteArchivedFiles(const std::string& Archive, const std::vector<std::pair<std::string, std::string>>& Files,
                           const std::stop_token& Stop = {});

// The failure text of a call that was stopped.
inline constexpr char ZipStoppedText[] = "Operation cancelled";

// Extracts every entry of the archive below Destination (created with its parents when
// missing), restoring the stored folders and replacing files of the same name. An
// encrypted archive is opened with the password PackagePassword derives from the
// archive's file name. True when the archive has at least one entry and every entry was
// extracted: "OK . EXTR <Archive>-><Destination> .Count N file(s). ". Otherwise
// "NOK. EXTR <Archive>-><Destination> .Error: NO files extracted" for an archive without
// entries, or "NOK. EXTR <Archive>-><Destination> .Error: <message>".
bool UnzipFilesWithSubdir(const std::string& ArchiveFileName, const std::string& Destination,
                          TZipReport* Report = nullptr);

// The result text of the most recent call of either routine; empty before the first.
std::string LastZipResult();

// The password of a content package, derived from its file name (folder dropped). The
// package producer uses the same rule, so the password is never stored anywhere:
//   the name in the 8-bit code page; the decimal value of its first byte, followed by its
//   2nd, 3rd, 5th, 7th and 11th bytes, as far as the name reaches.
// "content.zip" gives "99" + "o" "n" "e" "t" "p" = "99onetp". Empty for an empty name.
// The result is in the 8-bit code page, as the zip format expects.
std::string PackagePassword(const std::string& ArchiveFileName);

// The password provider of one extraction: answers the request for the archive it was
// made for.
class TZip : public TObject {
 public:
  explicit TZip(std::string AArchiveFileName) : FArchiveFileName(std::move(AArchiveFileName)) {}
  const std::string& ArchiveFileName() const { return FArchiveFileName; }
  // Sets NewPassword to the package password, or empty when it cannot be built.
  void DoOnNeedPassword(TObject* Sender, std::string& NewPassword);

 private:
  std::string FArchiveFileName;
};

}  // namespace korva
