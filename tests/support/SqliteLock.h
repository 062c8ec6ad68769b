// Another program holding a lock on a SQLite file, as an operator's sqlite3 session in a
// transaction does: the sqlite3 command-line tool, kept running with its input open.
//
//   TSqliteLock lock(server.DataFolder() + "Data/coredata.db3");   // BEGIN IMMEDIATE held
//   ...                                                            // the server meets the lock
//   lock.Release();                                                // sqlite3 ends, rolling back
//
// The constructor returns once the tool holds the lock (it waits up to 10 s for a lock
// the server holds) and throws when it does not come.
#pragma once

#include <sys/types.h>

#include <string>

namespace korva::test {

class TSqliteLock {
 public:
  // Begin: the statement that takes the lock ("BEGIN IMMEDIATE": the write lock; "BEGIN
  // EXCLUSIVE" on a file in rollback-journal mode also keeps readers out).
  explicit TSqliteLock(const std::string& Database, const std::string& Begin = "BEGIN IMMEDIATE");
  ~TSqliteLock();
  TSqliteLock(const TSqliteLock&) = delete;
  TSqliteLock& operator=(const TSqliteLock&) = delete;

  // Ends the tool (its transaction rolled back) and waits for it; idempotent.
  void Release();

 private:
  std::string FOutputFile;
  pid_t FPid = 0;
  int FInput = -1;  // the tool's standard input
};

}  // namespace korva::test
