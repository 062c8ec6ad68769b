#include "common/TimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "common/LoggerManager.h"
#include "common/platform/ThreadName.h"
#include "support/LogFiles.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

TEST(TimerThreadTest, TicksOnlyWhileEnabled) {
  std::atomic<int> ticks{0};
  TTimerThread timer(20);
  timer.SetOnTimerEvent([&] { ++ticks; });
  EXPECT_FALSE(timer.GetEnabled());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks, 0);
  timer.SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return ticks >= 3; }));
  timer.SetEnabled(false);  // returns between passes: no tick after it
  const int stopped = ticks;
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ticks, stopped);
}

TEST(TimerThreadTest, EventRunsOnAThreadOfTheTimersName) {
  for (const auto& [name, seen] : std::vector<std::pair<std::string, std::string>>{
           {"scheduler", "scheduler"}, {"a-timer-of-a-long-name", "a-timer-of-a-lo"}}) {
    std::mutex lock;
    std::optional<std::string> named;
    TTimerThread timer(1, name);
    timer.SetOnTimerEvent([&] {
      std::lock_guard guard(lock);
      named = CurrentThreadName();
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(test::WaitFor([&] {
      std::lock_guard guard(lock);
      return named.has_value();
    }));
    timer.SetEnabled(false);
    std::lock_guard guard(lock);
    EXPECT_EQ(*named, seen) << name;
  }
  TTimerThread unnamed(1);
  std::atomic<bool> isTimer{false};
  unnamed.SetOnTimerEvent([&] { isTimer = CurrentThreadName() == "timer"; });
  unnamed.SetEnabled(true);
  EXPECT_TRUE(test::WaitFor([&] { return isTimer.load(); }));
}

TEST(TimerThreadTest, FailingEventIsLoggedAndTheTimerKeepsTicking) {
  test::TempFolder temp;
  CurrentLoggerManager()->SetRootPath(temp.Path());
  std::atomic<int> ticks{0};
  TTimerThread timer(10);
  timer.SetOnTimerEvent([&] {
    ++ticks;
    throw Exception("boom");
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(test::WaitFor([&] { return ticks >= 3; }));
  timer.SetEnabled(false);
  EXPECT_TRUE(test::WaitForLogText(temp.Path(), "TimerThread_",
                                   "[ERROR] : Error in timer event. Reason : boom\r\n"));
}

TEST(TimerThreadTest, EventMayDisableItsOwnTimer) {
  std::atomic<int> ticks{0};
  TTimerThread timer(10);
  timer.SetOnTimerEvent([&] {
    ++ticks;
    timer.SetEnabled(false);  // on the timer thread: must not wait for itself
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return ticks == 1 && !timer.GetEnabled(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 1);
}

// The thread sleeps until its next tick is due: a shorter interval set meanwhile, or an
// enable, must wake it.
TEST(TimerThreadTest, ASleepingTimerFollowsANewIntervalAtOnce) {
  std::atomic<int> ticks{0};
  TTimerThread timer(600000);
  timer.SetOnTimerEvent([&] { ++ticks; });
  timer.SetEnabled(true);
  std::this_thread::sleep_for(20ms);  // asleep until its tick, ten minutes away
  EXPECT_EQ(ticks, 0);
  timer.SetInterval(5);
  EXPECT_TRUE(test::WaitFor([&] { return ticks >= 2; }));
}

TEST(TimerThreadTest, GranularityIsClamped) {
  TTimerThread timer(1000);
  EXPECT_EQ(timer.GetTimeGranularity(), 10u);
  const struct {
    uint32_t In, Out;
  } cases[] = {{0, 1}, {1, 1}, {250, 250}, {1000, 1000}, {1001, 1000}, {60000, 1000}};
  for (const auto& c : cases) {
    timer.SetTimeGranularity(c.In);
    EXPECT_EQ(timer.GetTimeGranularity(), c.Out) << c.In;
  }
}

TEST(TimerThreadTest, DestroyingAnEnabledTimerWithACoarseGranularityEndsPromptly) {
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<TTimerThread>(1);
  timer->SetOnTimerEvent([&] { ++ticks; });
  timer->SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return ticks >= 1; }));
  timer->SetTimeGranularity(1000);
  const int before = ticks;
  ASSERT_TRUE(test::WaitFor([&] { return ticks > before; }));  // now sleeping a second
  timer.reset();  // wakes the sleeping thread instead of waiting out its second
  SUCCEED();
}

}  // namespace
}  // namespace korva
