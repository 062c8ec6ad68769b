/*
 * Archives the log folder's daily files and prunes old ones, checking the stop token between
 * steps. For each of the last HistoryLength days (as BackupHistoryDays adjusts it), files matching
 * *yymmdd.log are zipped into the backup folder and the zipped files deleted. A day whose zip
 * fails keeps its files, and its mask is remembered. Afterwards, archives older than the history
 * are removed, and log-folder files older than one day are deleted unless they match a remembered
 * mask.
 */
#include "server/ArchiveLog.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/TextUtils.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"
#include "common/platform/Zip.h"

namespace korva {

namespace {

// Deletes each file, ignoring those that cannot be deleted.
void DeleteEach(const std::vector<std::string>& Files) {
  for (const std::string& file : Files) DeleteFile(file);
}

}  // namespace

TArchiveLog::TArchiveLog(const std::string& LogPath, IClock& Clock)
    : FLogPath(IncludeTrailingPathDelimiter(LogPath)), FClock(Clock) {}

void TArchiveLog::BackupLogFiles(int HistoryLength, const std::stop_token& Stop) {
  const auto throwIfStopped = [&Stop] {
    if (Stop.stop_requested()) throw Exception(BackupStoppedText);
  };
  HistoryLength = BackupHistoryDays(HistoryLength);
  const TDateTime now = FClock.Now();
  const std::string backupFolder = FLogPath + LogBackupFolderName + "/";
  std::vector<std::string> keptMasks;  // days whose archive failed
  for (int day = 1; day <= HistoryLength; ++day) {
    throwIfStopped();
    // Day 1 stamps yesterday, so today's files, still being written, are left alone.
    const std::string stamp = FormatDateTime("yymmdd", now - day);
    const std::string mask = "*" + stamp + ".log";
    if (ListFiles(FLogPath, mask, false).empty()) continue;
    TZipReport report;
    if (!ZipFilesWithSubdir(FLogPath, mask, backupFolder + "log" + stamp + ".zip", &report, Stop)) {
      throwIfStopped();  // the day's logs stay
      keptMasks.push_back(mask);
      continue;
    }
    // Only what went into the archive, and only directly in the log folder.
    for (const std::string& file : report.Files) {
      if (ExtractFilePath(file) != FLogPath) continue;
      // Deletion stops at the first file that cannot be deleted; the remaining files are left to
      // the age sweep below.
      if (!DeleteFile(file)) break;
    }
  }

  throwIfStopped();
  std::vector<std::string> old;
  FindFilesOlderThan(backupFolder, "*", old, static_cast<unsigned>(HistoryLength) * SecondsPerDay);
  DeleteEach(old);

  FindFilesOlderThan(FLogPath, "*", old, SecondsPerDay);
  // Logs of a day whose archive failed are spared here; without this, the one-day sweep would
  // delete them unarchived.
  std::erase_if(old, [&](const std::string& file) {
    for (const std::string& mask : keptMasks)
      if (MatchesMask(ExtractFileName(file), mask)) return true;
    return false;
  });
  DeleteEach(old);
}

}  // namespace korva
