/*
 * Holds the out-of-line helpers of the queue workers: their error file and drop reports with the
 * report texts, thread naming, the program-end deadline with its stop token, and the scopes that
 * hold back wake-ups. The deadline is set by the first BeginProgramEnd, and each later
 * ProgramEndMsLeft measures against it. TDeferredWakes scopes form a stack per thread, linked
 * through a thread-local pointer, and each scope's destructor pops itself and then wakes what it
 * collected.
 */
#include "common/MessageThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/DateTime.h"
#include "common/LoggerManager.h"
#include "common/platform/Paths.h"

namespace korva {

void WriteQueueThreadError(const std::string& className, const std::string& message) {
  // Any failure in formatting or appending is swallowed, so that writing an error cannot throw out
  // of the worker's own catch.
  try {
    const TDateTime now = Now();
    // The file lies in the program folder's Logs, not below the logger's root path, so this write
    // does not go through the logger.
    const std::string file = CombinePath(CombinePath(ProgramFolder(), "Logs"),
                                         className + "_" + FormatDateTime("yymmdd", now) + ".log");
    // The Logs folder is not created here: without it the line is lost.
    AppendToFile(file, FormatDateTime("hhnnsszzz", now) + " [ ERR ] : " + message + "\r\n");
  } catch (...) {
  }
}

void LogQueueThreadDrops(const std::string& className, const std::string& text) {
  std::string prefix = className;
  if (!prefix.empty() && prefix.front() == 'T') prefix.erase(0, 1);
  CurrentLoggerManager()->LogError(prefix + "_", text);
}

std::string QueueFullText(uint64_t Dropped, size_t MaxElements, size_t MaxBytes) {
  return "Queue full : " + std::to_string(Dropped) + " oldest element(s) dropped (bound " +
         std::to_string(MaxElements) + " elements, " + std::to_string(MaxBytes) + " bytes)";
}

namespace {
// The steady clock's count at which the program's end must be over; 0 before it begins.
std::atomic<int64_t> gProgramEndDeadline{0};

std::stop_source& ProgramEndStop() {
  static std::stop_source stop;
  return stop;
}
}  // namespace

void BeginProgramEnd() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProgramEndBoundMs);
  int64_t unset = 0;
  // The exchange succeeds only while the deadline is still 0, so a second BeginProgramEnd never
  // moves the deadline later.
  gProgramEndDeadline.compare_exchange_strong(unset, deadline.time_since_epoch().count());
  ProgramEndStop().request_stop();
}

std::stop_token ProgramEndStopToken() { return ProgramEndStop().get_token(); }

uint32_t ProgramEndMsLeft(uint32_t Bound) {
  const int64_t deadline = gProgramEndDeadline.load();
  if (deadline == 0) return Bound;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration(deadline) - std::chrono::steady_clock::now().time_since_epoch());
  // For example, with 1200 ms left and a Bound of 1000 the result is 1000, and once the deadline
  // has passed the negative count clamps to 0.
  return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, Bound));
}

std::string ThreadNameOf(const std::string& Name, const std::string& ClassName) {
  if (!Name.empty()) return Name;
  if (!ClassName.empty() && ClassName.front() == 'T') return ClassName.substr(1);
  return ClassName;
}

std::string QueueStoppedText(uint64_t Dropped) {
  return "Stopped : " + std::to_string(Dropped) + " queued element(s) dropped unhandled";
}

namespace {
thread_local TDeferredWakes* GInnermostWakes = nullptr;
}  // namespace

TDeferredWakes::TDeferredWakes(TWakes AMode) noexcept : FOuter(GInnermostWakes), FMode(AMode) {
  GInnermostWakes = this;
}

TDeferredWakes::~TDeferredWakes() {
  GInnermostWakes = FOuter;
  for (const auto& wake : FWakes) wake->notify_one();
}

void TDeferredWakes::WakeOne(const std::shared_ptr<std::condition_variable>& Wake) {
  TDeferredWakes* scope = GInnermostWakes;
  // With no scope, or in an AtOnce scope, the waiter is woken now. Otherwise each condition
  // variable is recorded once, in the order of its first push.
  if (!scope || scope->FMode == TWakes::AtOnce) return Wake->notify_one();
  if (std::find(scope->FWakes.begin(), scope->FWakes.end(), Wake) == scope->FWakes.end())
    scope->FWakes.push_back(Wake);
}

}  // namespace korva
