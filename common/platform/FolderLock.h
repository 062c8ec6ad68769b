// TFolderLock: one program per folder. A server holds an exclusive lock (flock) on a
// file in its data folder for its whole run, so a second server started on the same
// folder finds it held and does not run: two servers on one folder would share the store,
// the day folders and, once one lets a port go, each other's ports.
//
// The lock file holds the pid of its holder, written once the lock is taken, so the
// refusal can name it (the system's table of locks names it first, /proc/locks). The lock
// goes with the process (also at a kill), never with a file left behind; its descriptor
// is not inherited by programs the server starts.
//
// A lock file this process may not write (left by a start as another user) or a folder
// standing at its place is locked through a read-only descriptor, which flock takes all
// the same, so a second server is kept off the folder whoever made the file; no pid is
// written then (ReadOnly).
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
  // The lock is held through a read-only descriptor: the lock file could not be opened for
  // writing, for the reason WriteProblem gives (the system's message).
  bool ReadOnly() const { return !FWriteProblem.empty(); }
  const std::string& WriteProblem() const { return FWriteProblem; }

 private:
  int FDescriptor = -1;
  bool FHeldElsewhere = false;
  pid_t FHolder = 0;
  std::string FProblem;
  std::string FWriteProblem;
};

}  // namespace korva
