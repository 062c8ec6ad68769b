#include "common/LogBudget.h"

namespace korva {

namespace {

// Windows of files no longer written to are forgotten once this many are kept.
constexpr size_t kPruneAbove = 4096;

}  // namespace

TLogBudget::TLogBudget(IClock& Clock, size_t BytesPerMinute) : FClock(Clock), FBytesPerMinute(BytesPerMinute) {}

bool TLogBudget::Admit(const std::string& File, size_t Bytes, std::vector<TCountLine>& Due) {
  TLockGuard lock(FLock);
  const uint32_t now = FClock.Ticks();
  if (!FRefusing.empty()) CollectDue(now, Due);
  if (FWindows.size() > kPruneAbove && static_cast<uint32_t>(now - FLastPrune) >= LogBudgetWindowMs) Prune(now);
  auto [found, added] = FWindows.try_emplace(File);
  TWindow& window = found->second;
  if (added || static_cast<uint32_t>(now - window.Start) >= LogBudgetWindowMs) window = TWindow{now};
  if (window.Used + Bytes <= FBytesPerMinute) {
    window.Used += Bytes;
    return true;
  }
  if (window.DroppedLines++ == 0) {
    window.FirstDrop = FClock.Now();
    FRefusing.push_back(File);
  }
  window.DroppedBytes += Bytes;
  return false;
}

std::vector<TLogBudget::TCountLine> TLogBudget::TakeAll() {
  TLockGuard lock(FLock);
  std::vector<TCountLine> lines;
  for (const std::string& file : FRefusing) lines.push_back(CountLine(file, FWindows[file]));
  FRefusing.clear();
  return lines;
}

TLogBudget::TCountLine TLogBudget::CountLine(const std::string& File, TWindow& Window) {
  TCountLine line{File, "Log budget spent: " + std::to_string(Window.DroppedLines) + " line(s) (" +
                            std::to_string(Window.DroppedBytes) + " bytes) of this log dropped from " +
                            FormatDateTime("hh:nn:ss", Window.FirstDrop) + " (at most " +
                            std::to_string(FBytesPerMinute) + " bytes a minute, LogBudgetBytesPerMinute)"};
  Window.DroppedLines = 0;
  Window.DroppedBytes = 0;
  return line;
}

void TLogBudget::CollectDue(uint32_t Now, std::vector<TCountLine>& Due) {
  std::vector<std::string> refusing;  // those whose minute goes on
  for (std::string& file : FRefusing) {
    TWindow& window = FWindows[file];
    if (static_cast<uint32_t>(Now - window.Start) < LogBudgetWindowMs) {
      refusing.push_back(std::move(file));
      continue;
    }
    Due.push_back(CountLine(file, window));
    window = TWindow{Now};  // the next minute begins with its count line
  }
  FRefusing = std::move(refusing);
}

void TLogBudget::Prune(uint32_t Now) {
  FLastPrune = Now;
  std::erase_if(FWindows, [&](const auto& Entry) {
    return Entry.second.DroppedLines == 0 && static_cast<uint32_t>(Now - Entry.second.Start) >= LogBudgetWindowMs;
  });
}

}  // namespace korva
