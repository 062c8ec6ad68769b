#include "common/TimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/LoggerManager.h"
#include "common/platform/ThreadName.h"
#include "support/LogFiles.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

// The timer runs on a test clock: it ticks once more than its interval has passed on the
// clock, and only while enabled.
TEST(TimerThreadTest, TicksOnlyWhileEnabledOnceMoreThanTheIntervalHasPassed) {
  TManualClock clock;
  std::atomic<int> ticks{0};
  TTimerThread timer(20, "timer", clock);
  timer.SetOnTimerEvent([&] { ++ticks; });
  EXPECT_FALSE(timer.GetEnabled());
  timer.SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));  // asleep until its tick
  clock.Advance(20ms);  // the interval, not more
  // A change makes the thread run a pass with exactly the interval passed: it must not tick.
  const uint64_t begun = clock.WaitsBegun();
  timer.SetInterval(20);
  ASSERT_TRUE(test::WaitFor([&] { return clock.WaitsBegun() > begun && clock.Waiters() == 1; }));
  EXPECT_EQ(ticks, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(test::WaitFor([&] { return ticks == 1 && clock.Waiters() == 1; }));
  clock.Advance(21ms);
  ASSERT_TRUE(test::WaitFor([&] { return ticks == 2 && clock.Waiters() == 1; }));
  timer.SetEnabled(false);  // returns between passes: no tick after it
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 0; }));  // asleep until enabled
  clock.Advance(1000ms);
  EXPECT_EQ(ticks, 2);
  timer.SetEnabled(true);  // more than the interval has passed: at once
  EXPECT_TRUE(test::WaitFor([&] { return ticks == 3; }));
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
  TManualClock clock;
  std::atomic<int> ticks{0};
  TTimerThread timer(10, "timer", clock);
  timer.SetOnTimerEvent([&] {
    ++ticks;
    timer.SetEnabled(false);  // on the timer thread: must not wait for itself
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));
  clock.Advance(11ms);
  ASSERT_TRUE(test::WaitFor([&] { return ticks == 1 && !timer.GetEnabled(); }));
  clock.Advance(1000ms);
  EXPECT_EQ(ticks, 1);
}

// The thread sleeps until its next tick is due: a shorter interval set meanwhile, or an
// enable, must wake it.
TEST(TimerThreadTest, ASleepingTimerFollowsANewIntervalAtOnce) {
  TManualClock clock;
  std::atomic<int> ticks{0};
  TTimerThread timer(600000, "timer", clock);
  timer.SetOnTimerEvent([&] { ++ticks; });
  timer.SetEnabled(true);
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));  // asleep until its tick, ten minutes away
  timer.SetInterval(5);
  clock.Advance(6ms);
  EXPECT_TRUE(test::WaitFor([&] { return ticks == 1; }));
  clock.Advance(6ms);
  EXPECT_TRUE(test::WaitFor([&] { return ticks == 2; }));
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
