// The free-space floor that document copies, sensor readings and log lines share: below
// it none of them is written, so that no peer's flood fills the disk the server, its
// store and the operating system need. Its default is the smaller of MinFreeBytesMost
// and MinFreeBytesPercent of the file system's size (the way journald keeps room), so a
// small disk keeps taking copies; the setting MinFreeBytes (configuration "Settings",
// section "Disk") replaces it with a number of bytes, 0 turning the floor off.
//
// The setting is the process's: the server sets it at each start (SetMinFreeBytes) and
// every thread reads it.
//
// As the floor nears, the disk is shared (TDiskShares): the peer that wrote the most in
// the last minute is refused first, so a quiet real sensor and a real POS keep writing
// while a flood is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/Object.h"
#include "common/platform/Clock.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Mutex.h"

namespace korva {

constexpr uint64_t MinFreeBytesMost = 1ull << 30;
constexpr uint64_t MinFreeBytesPercent = 15;
// Where the setting is read.
inline constexpr char DiskFloorConfig[] = "Settings";
inline constexpr char DiskFloorSection[] = "Disk";
inline constexpr char MinFreeBytesKey[] = "MinFreeBytes";

// The floor of a file system of FileSystemSize bytes when none is set.
uint64_t DefaultMinFreeBytes(uint64_t FileSystemSize);
// The floor set for the process; none: each file system's default.
void SetMinFreeBytes(std::optional<uint64_t> Bytes);
std::optional<uint64_t> MinFreeBytesSet();
// The floor on a file system with Space: the setting, else its default.
uint64_t MinFreeBytesOf(const TDiskSpace& Space);
// The setting's value read from Text: empty is none (the default); else a whole number of
// bytes. Throws korva::Exception for anything else.
std::optional<uint64_t> ParseMinFreeBytes(const std::string& Text);

// A peer is refused when, at its pace of the last minute, it alone would take the disk
// down to its floor within this many minutes: on a large disk only a flood is refused,
// and only as the floor nears; on a small one sooner; the closer the floor, the quieter
// the peers refused, the one that wrote the most first. At the floor every write stops.
constexpr uint64_t DiskShareMinutes = 10;
// The span a peer's pace is counted over.
constexpr uint32_t DiskShareWindowMs = 60000;
// A refused peer is told in a line at most this often.
constexpr uint32_t DiskShareReportMs = 60000;
// The peers counted at once; beyond, newcomers count together as one.
constexpr size_t DiskSharePeersMost = 4096;
// A disk's free space is read again once its last reading is this old.
constexpr uint32_t DiskSpaceReadMs = 100;

// What a write may do on its disk.
enum class TDiskVerdict {
  Write,         // room: the write goes on
  PeerRefused,   // near the floor, this peer writes too much
  BelowFloor,    // at the floor: nothing is written
};

struct TDiskAdmission {
  TDiskVerdict Verdict = TDiskVerdict::Write;
  uint64_t Free = 0;   // of the disk, as read (0 when unknown)
  uint64_t Floor = 0;  // its floor
  uint64_t Pace = 0;   // the peer's bytes of the last minute, this write's included
  // A refused peer's first refusal since DiskShareReportMs: its line is due.
  bool Tell = false;
  bool Written() const { return Verdict == TDiskVerdict::Write; }
};

// Raised for a write refused because its peer writes too much as the floor nears; the SOAP
// service answers it as a fault.
class EDiskShareRefused : public Exception {
 public:
  using Exception::Exception;
};

// The writes of each peer over the last minute (what it asked to write, refused or not:
// a flood that goes on stays refused), against the room above each disk's floor. Any
// thread; one lock guards the counts and the free space read last per folder.
class TDiskShares {
 public:
  explicit TDiskShares(IClock& Clock = SystemClock());

  // The verdict on a write of Bytes by Peer (empty: the server's own, never refused by
  // pace) on a disk with Space (none: unknown, written). The bytes count against Peer.
  TDiskAdmission Admit(const std::string& Peer, uint64_t Bytes, const std::optional<TDiskSpace>& Space)
      EXCLUDES(FLock);
  // Admit on the disk of Folder, its free space read at most every DiskSpaceReadMs.
  TDiskAdmission AdmitIn(const std::string& Folder, const std::string& Peer, uint64_t Bytes) EXCLUDES(FLock);
  // Peer's bytes of the last minute.
  uint64_t Pace(const std::string& Peer) EXCLUDES(FLock);

 private:
  struct TPeerWrites {
    uint64_t Current = 0;   // this minute
    uint64_t Previous = 0;  // the minute before
    bool Told = false;
    uint32_t LastTold = 0;  // ticks
  };
  struct TSpaceReading {
    uint32_t At = 0;
    std::optional<TDiskSpace> Space;
  };
  // Moves the minutes on to Now.
  void Roll(uint32_t Now) REQUIRES(FLock);
  uint64_t PaceOf(const TPeerWrites& Writes, uint32_t Now) const REQUIRES(FLock);

  IClock& FClock;
  TMutex FLock;  // guards the fields below
  std::unordered_map<std::string, TPeerWrites> FPeers GUARDED_BY(FLock);
  uint32_t FMinuteStart GUARDED_BY(FLock) = 0;
  bool FStarted GUARDED_BY(FLock) = false;
  std::unordered_map<std::string, TSpaceReading> FSpaces GUARDED_BY(FLock);
};

// The line that says What ("Document copies", "Sensor readings") of Peer are refused on the
// disk of Folder, as Admission found: "<What> of <Peer> are not written: it sent N bytes
// of copies, readings and log lines in the last minute, and at that pace it alone would
// bring the disk of <Folder> (F bytes free) to its floor of B bytes (MinFreeBytes) within
// 10 minutes".
std::string DiskShareRefusal(const std::string& What, const std::string& Peer, const std::string& Folder,
                             const TDiskAdmission& Admission);

// The process's shares: copies, readings and log lines of every peer count there.
TDiskShares& ProcessDiskShares();
// Frees the table of ProcessDiskShares, for a module that is released before it is
// unloaded (its loggers are gone: nothing of the module counts there any more). A later
// call of ProcessDiskShares makes a new one.
void ReleaseProcessDiskShares();

}  // namespace korva
