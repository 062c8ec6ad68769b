// TFolderLock: one program per folder. A server holds an exclusive lock (flock) on a
// file in its data folder for its whole run, so a second server started on the same
// folder finds it held and does not run: two servers on one folder would share the store,
// the day folders and, once one lets a port go, each other's ports.
//
// The lock file holds the pid of its holder, written once the lock is taken, so the
// refusal can name it. The lock goes with the process (also at a kill), never with a file
// left behind; its descriptor is not inherited by programs the server starts.
//
// Ownership: the program owns the lock for its run. Threads: one.
#pragma once

#include <sys/types.h>

#include <string>

namespace korva {

// The lock file's name in the folder.
constexpr char FolderLockFileName[] = "KorvaServer.lock";

class TFolderLock {
 public:
  TFolderLock() = default;
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

  // Takes the lock of Folder (with a trailing delimiter, made when missing) without
  // waiting. False when another process holds it (HeldElsewhere(); Holder() names its
  // pid, 0 when unknown) or the file cannot be opened or locked (Problem() says why).
  bool Acquire(const std::string& Folder);
  bool HeldElsewhere() const { return FHeldElsewhere; }
  pid_t Holder() const { return FHolder; }
  const std::string& Problem() const { return FProblem; }

 private:
  int FDescriptor = -1;
  bool FHeldElsewhere = false;
  pid_t FHolder = 0;
  std::string FProblem;
};

}  // namespace korva
