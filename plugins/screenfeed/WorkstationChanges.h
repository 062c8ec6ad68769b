// TWorkstationChanges: which workstation's order changed last, in the order the display
// plug-in is told of the changes (the host announces a workstation's new entry once it is
// stored, so this is the order in which the entries were stored). A display application
// that follows several workstations shows the order of the followed one that changed
// last, on every road: its pushes, its status, a display that connects, the REST order
// routes, and a session made after the changes. A newest order by its sale time would not
// do: orders of some formats carry none, and a sale time is a time of day.
//
// Owned by the session controller and shared with its sessions (they may outlive it by a
// request). Threads: Record on the host's notification thread, LastChanged on any; FSync
// guards every field.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/platform/Mutex.h"

namespace korva {

class TWorkstationChanges {
 public:
  // Workstations remembered at most; beyond, the one that changed longest ago is forgotten
  // (the host keeps far fewer workstations' entries).
  static constexpr size_t MaxWorkstations = 65536;

  // WorkstationId's order changed now (ids compared ignoring ASCII case, as sessions
  // follow them).
  void Record(const std::string& WorkstationId) EXCLUDES(FSync);
  // Of the workstations Followed names ("*": every one), the one that changed last, as the
  // host named it; empty when none of them changed since this object was made.
  std::string LastChanged(const std::vector<std::string>& Followed) const EXCLUDES(FSync);

 private:
  struct TChange {
    std::string WorkstationId;  // as the host names it
    uint64_t Sequence = 0;
  };

  mutable TMutex FSync;  // guards FLast, FByKey, FBySequence
  uint64_t FLast GUARDED_BY(FSync) = 0;                         // the last change's sequence
  std::map<std::string, TChange> FByKey GUARDED_BY(FSync);      // by id upper-cased
  std::map<uint64_t, std::string> FBySequence GUARDED_BY(FSync);  // keys, oldest change first
};

}  // namespace korva
