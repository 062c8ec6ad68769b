#include "common/TimerThread.h"

#include <chrono>

#include "common/LoggerManager.h"
#include "common/platform/Clock.h"

namespace korva {

TTimerThread::TTimerThread(uint32_t AnInterval)
    : FInterval(AnInterval), FThread([this] { Execute(); }) {}

TTimerThread::~TTimerThread() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TTimerThread::SetEnabled(bool Value) {
  FEnabled = Value;
  if (std::this_thread::get_id() == FThread.get_id()) return;
  std::unique_lock lock(FLock);
  FChanged.wait_for(lock, std::chrono::milliseconds(TimerPassWaitMs),
                    [this] { return !FInPass; });
}

void TTimerThread::SetTimeGranularity(uint32_t Value) {
  if (Value == 0) Value = 1;
  if (Value > 1000) Value = 1000;
  FTimeGranularity = Value;
}

void TTimerThread::SetOnTimerEvent(TNotifyEvent Event) {
  std::lock_guard lock(FLock);
  FOnTimerEvent = std::move(Event);
}

void TTimerThread::Execute() {
  FLastFired = GetTickCount();
  for (;;) {
    {
      std::lock_guard lock(FLock);
      if (FTerminated) return;
      FInPass = true;
    }
    if (FEnabled && TicksSince(FLastFired) > FInterval) {
      Fire();
      FLastFired = GetTickCount();
    }
    std::unique_lock lock(FLock);
    FInPass = false;
    FChanged.notify_all();
    FChanged.wait_for(lock, std::chrono::milliseconds(FTimeGranularity.load()),
                      [this] { return FTerminated; });
  }
}

void TTimerThread::Fire() {
  TNotifyEvent event;
  {
    std::lock_guard lock(FLock);
    event = FOnTimerEvent;
  }
  if (!event) return;
  try {
    event();
  } catch (const std::exception& e) {
    CurrentLoggerManager()->LogError(this, std::string("Error in timer event. Reason : ") + e.what());
  } catch (...) {
    CurrentLoggerManager()->LogError(this, "Error in timer event. Reason : unknown exception");
  }
}

}  // namespace korva
