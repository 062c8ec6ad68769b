// TLogBudget: what a peer can make the logs grow by. Each log file (one prefix's file of
// the day) takes at most LogBudgetBytesPerMinute bytes of lines a minute, counted from its
// first line after its last minute ended, and all the files of one logger together at
// most LogBudgetAllFilesBytesPerMinute (a minute of its own, from its first line); a line
// beyond is refused and counted. Once the file's minute is over the count comes back as
// one line for that file, naming the peers whose lines were refused, before the next line
// of any file is let through, as journald's rate limit reports what it suppressed.
//
// Room within a file's minute: a line logged for a peer (TLogPeerScope on the logging
// thread; a peer as PeerShare counts it) takes room only while that peer's lines stay
// within a quarter of the budget, so one peer never silences the others. A peer's first
// 1/256 of the budget comes from a quarter kept for such first lines, so a peer that logs
// little is heard beside several flooding ones. Lines that name no peer (the server's
// own) have a quarter of their own. The last half is shared by all. The files share the
// all-files budget the same way: a file's first 1/64 of it from a quarter kept for such
// first lines, the rest from the three quarters shared.
//
// Owned by a logger (TLoggerManager), one per deliverable. Any thread; one lock guards the
// windows, the innermost of the program (every log call takes it, under any other lock).
// Time comes from the IClock given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/DateTime.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

// The budget of one log file, of all the files of one logger (the server, each plug-in
// module) together, and the span they are counted over.
constexpr size_t LogBudgetBytesPerMinute = 2u << 20;
constexpr size_t LogBudgetAllFilesBytesPerMinute = 4u << 20;
constexpr uint32_t LogBudgetWindowMs = 60000;
// One peer's part of a file's budget: at most 1/LogBudgetPeerShare of it.
constexpr size_t LogBudgetPeerShare = 4;

// The peer the calling thread logs for, while the scope lives: lines logged meanwhile
// count against that peer's share. Scopes nest (the inner one holds until it ends). A
// connection's work sets it with the peer's address; an empty Peer names none.
class TLogPeerScope {
 public:
  explicit TLogPeerScope(std::string Peer);
  ~TLogPeerScope();
  TLogPeerScope(const TLogPeerScope&) = delete;
  TLogPeerScope& operator=(const TLogPeerScope&) = delete;

 private:
  std::string FPeer;
  const std::string* FOuter;
};

// The peer of the innermost scope on this thread; empty when none.
const std::string& CurrentLogPeer();

class TLogBudget {
 public:
  // A line that says how many lines a file's budget refused: its text (without time or
  // tag) and the file it belongs to.
  struct TCountLine {
    std::string File;
    std::string Text;
  };

  explicit TLogBudget(IClock& Clock = SystemClock(), size_t BytesPerMinute = LogBudgetBytesPerMinute,
                      size_t AllFilesBytesPerMinute = LogBudgetAllFilesBytesPerMinute);

  // True when a line of Bytes, logged for Peer (empty: none), fits File's budget and the
  // all-files budget (it is then counted against both). Due gets the count lines of the
  // files whose minute has ended with lines refused, oldest first.
  bool Admit(const std::string& File, const std::string& Peer, size_t Bytes, std::vector<TCountLine>& Due)
      EXCLUDES(FLock);
  // The count lines of every file with lines refused so far, whether its minute has ended
  // or not (the logger's end).
  std::vector<TCountLine> TakeAll() EXCLUDES(FLock);

 private:
  // What one peer did in one file's minute.
  struct TPeerUse {
    size_t Used = 0;
    uint64_t DroppedLines = 0;
  };
  // Where a line's room comes from: bytes of a reserve (a file's: of no peer's lines or
  // of peers' first lines; the all-files budget's: of files' first lines) and bytes of
  // the shared rest.
  struct TTake {
    size_t Reserved = 0;
    size_t Shared = 0;
  };
  struct TWindow {
    uint32_t Start = 0;  // ticks
    size_t OwnUsed = 0;     // lines of no peer, from their reserve
    size_t FirstUsed = 0;   // peers' first lines, from their reserve
    size_t SharedUsed = 0;  // from the shared half
    std::unordered_map<std::string, TPeerUse> Peers;  // at most kMostPeers in all windows
    uint64_t AllGeneration = 0;  // the all-files minute AllUsed belongs to
    size_t AllUsed = 0;          // this file's bytes in that minute
    uint64_t DroppedLines = 0;
    uint64_t DroppedBytes = 0;
    uint64_t DroppedNoPeer = 0;  // of the lines, those that named no peer
    TDateTime FirstDrop = 0;
  };
  struct TAllFiles {
    uint32_t Start = 0;
    uint64_t Generation = 0;
    size_t FirstUsed = 0;
    size_t SharedUsed = 0;
  };

  // The room of a line in a file's minute, or none.
  std::optional<TTake> FileTake(const TWindow& Window, const TPeerUse* Peer, size_t Bytes) const;
  // The room of a line of Window's file in the all-files minute, or none.
  std::optional<TTake> AllFilesTake(const TWindow& Window, size_t Bytes) const REQUIRES(FLock);
  static std::optional<TTake> Take(size_t Reserved, size_t Shared, size_t SharedUsed, size_t SharedRoom);
  TPeerUse* PeerUse(TWindow& Window, const std::string& Peer) REQUIRES(FLock);
  void Restart(TWindow& Window, uint32_t Now) REQUIRES(FLock);
  TCountLine CountLine(const std::string& File, TWindow& Window) REQUIRES(FLock);
  void CollectDue(uint32_t Now, std::vector<TCountLine>& Due) REQUIRES(FLock);
  void Prune(uint32_t Now) REQUIRES(FLock);

  IClock& FClock;
  const size_t FBytesPerMinute;
  const size_t FAllFilesBytesPerMinute;
  TMutex FLock;  // guards the fields below
  std::unordered_map<std::string, TWindow> FWindows GUARDED_BY(FLock);
  std::vector<std::string> FRefusing GUARDED_BY(FLock);  // files with lines refused, by first refusal
  TAllFiles FAll GUARDED_BY(FLock);
  size_t FPeerEntries GUARDED_BY(FLock) = 0;  // TPeerUse entries in all windows
  uint32_t FLastPrune GUARDED_BY(FLock) = 0;
};

}  // namespace korva
