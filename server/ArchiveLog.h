// TArchiveLog: keeps the log folder tidy. For each day of the history (yesterday back to
// HistoryLength days ago) it zips that day's logs into Backup/log<yymmdd>.zip inside the
// log folder and deletes them; then it prunes old archives and old logs.
//
// A day whose archive could not be written keeps its logs, also against the pruning of
// logs older than a day, so the next run within the history tries again. Today's files
// are never touched. Logs are deleted only after their archive was written (the archive
// is written to a temporary file and renamed), so a process killed during a run loses no
// log.
//
// Ownership: reference counted, owned by the housekeeping controller. Threads: runs on a
// pool thread of the scheduler; keeps no state between calls but its folder and clock.
#pragma once

#include <stop_token>
#include <string>

#include "common/DateTime.h"
#include "common/Interface.h"
#include "common/interfaces/ITaskScheduler.h"
#include "common/platform/Clock.h"

namespace korva {

constexpr char LogBackupFolderName[] = "Backup";
// The reason a backup that was asked to stop gives.
constexpr char BackupStoppedText[] = "Stopped before the end: the program is ending";

class TArchiveLog final : public TInterfacedObject<Answers<IArchiveLog>, IArchiveLog> {
 public:
  // LogPath: the folder archived (the logger's folder). Clock gives the day; file ages
  // are measured against the system's time.
  explicit TArchiveLog(const std::string& LogPath, IClock& Clock = SystemClock());

  // 1. For each day d = 1..HistoryLength with logs "*<yymmdd>.log" directly in the log
  //    folder: zip every such log below the folder (subfolders too) into
  //    Backup/log<yymmdd>.zip (added to an existing archive, same names replaced); when
  //    that worked, delete the zipped logs that lie directly in the log folder, stopping
  //    at the first that cannot be deleted.
  // 2. Delete the plain files of Backup older than HistoryLength days.
  // 3. Delete the plain files directly in the log folder older than one day, except the
  //    logs of a day whose archive failed in step 1.
  // A negative HistoryLength throws and touches nothing. Stop ends the run between steps
  // (and the zipping of a day, whose logs are then kept): it throws BackupStoppedText.
  void BackupLogFiles(int HistoryLength) override { BackupLogFiles(HistoryLength, {}); }
  void BackupLogFiles(int HistoryLength, const std::stop_token& Stop);

  const std::string& LogPath() const { return FLogPath; }

 private:
  std::string FLogPath;  // with a trailing delimiter
  IClock& FClock;
};

}  // namespace korva
