// TLogBudget: what a peer can make the logs grow by. Each log file (one prefix's file of
// the day) takes at most LogBudgetBytesPerMinute bytes of lines a minute, counted from its
// first line after its last minute ended; a line beyond is refused and counted. Once that
// minute is over the count comes back as one line for that file, before the next line of
// any file is let through, as journald's rate limit reports what it suppressed.
//
// Owned by a logger (TLoggerManager), one per deliverable. Any thread; one lock guards the
// windows, the innermost of the program (every log call takes it, under any other lock).
// Time comes from the IClock given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/DateTime.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

// The budget of one log file, and the span it is counted over.
constexpr size_t LogBudgetBytesPerMinute = 2u << 20;
constexpr uint32_t LogBudgetWindowMs = 60000;

class TLogBudget {
 public:
  // A line that says how many lines a file's budget refused: its text (without time or
  // tag) and the file it belongs to.
  struct TCountLine {
    std::string File;
    std::string Text;
  };

  explicit TLogBudget(IClock& Clock = SystemClock(), size_t BytesPerMinute = LogBudgetBytesPerMinute);

  // True when a line of Bytes fits File's budget (it is then counted against it). Due gets
  // the count lines of the files whose minute has ended with lines refused, oldest first.
  bool Admit(const std::string& File, size_t Bytes, std::vector<TCountLine>& Due) EXCLUDES(FLock);
  // The count lines of every file with lines refused so far, whether its minute has ended
  // or not (the logger's end).
  std::vector<TCountLine> TakeAll() EXCLUDES(FLock);

 private:
  struct TWindow {
    uint32_t Start = 0;  // ticks
    size_t Used = 0;
    uint64_t DroppedLines = 0;
    uint64_t DroppedBytes = 0;
    TDateTime FirstDrop = 0;
  };

  TCountLine CountLine(const std::string& File, TWindow& Window) REQUIRES(FLock);
  void CollectDue(uint32_t Now, std::vector<TCountLine>& Due) REQUIRES(FLock);
  void Prune(uint32_t Now) REQUIRES(FLock);

  IClock& FClock;
  const size_t FBytesPerMinute;
  TMutex FLock;  // guards the fields below
  std::unordered_map<std::string, TWindow> FWindows GUARDED_BY(FLock);
  std::vector<std::string> FRefusing GUARDED_BY(FLock);  // files with lines refused, by first refusal
  uint32_t FLastPrune GUARDED_BY(FLock) = 0;
};

}  // namespace korva
