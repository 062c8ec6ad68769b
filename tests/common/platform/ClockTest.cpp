// The one clock: the real clock's readings, and the test clock that moves only when told
// and wakes whoever waits on it.
#include "common/platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, TicksFollowTheSteadyClockAndNowTheWallClock) {
  IClock& clock = SystemClock();
  const uint32_t start = clock.Ticks();
  EXPECT_LE(clock.TicksSince(start), 1000u);
  EXPECT_NEAR(clock.Now(), Now(), 1.0 / 86400);
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(clock.WaitFor(lock, wake, 5ms, [] { return false; }));
  EXPECT_GE(clock.TicksSince(start), 5u);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ManualClockTest, ReadingsMoveOnlyWhenAdvancedAndTicksWrap) {
  TManualClock clock(0xFFFFFF00u, 46000.0);
  EXPECT_EQ(clock.Ticks(), 0xFFFFFF00u);
  clock.Advance(0x200ms);
  EXPECT_EQ(clock.Ticks(), 0x100u);
  EXPECT_EQ(clock.TicksSince(0xFFFFFF00u), 0x200u);
  EXPECT_DOUBLE_EQ(clock.Now(), 46000.0 + 0x200 / MSecsPerDay);
  clock.SetNow(46001.25);  // the wall clock jumps; the ticks do not
  EXPECT_DOUBLE_EQ(clock.Now(), 46001.25);
  EXPECT_EQ(clock.Ticks(), 0x100u);
}

// A thread waits 100 ms of the clock. Cases: how far the clock is moved, in steps, and
// whether the wait has ended by then.
TEST(ManualClockTest, AWaitEndsWhenItsSpanHasPassedOnTheClock) {
  const struct {
    std::vector<int> Steps;
    bool Ended;
  } cases[] = {{{}, false}, {{99}, false}, {{100}, true}, {{50, 49}, false}, {{50, 50}, true}, {{500}, true}};
  for (const auto& c : cases) {
    TManualClock clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      EXPECT_FALSE(clock.WaitFor(lock, wake, 100ms, [] { return false; }));
      EXPECT_TRUE(lock.owns_lock());
      ended = true;
    });
    ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));
    for (const int step : c.Steps) clock.Advance(std::chrono::milliseconds(step));
    if (c.Ended) {
      EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }));
      EXPECT_EQ(clock.Waiters(), 0u);
    } else {
      // Each move wakes the waiter, which sees its span has not passed and sleeps again.
      EXPECT_FALSE(ended);
      EXPECT_EQ(clock.Waiters(), 1u);
      clock.Advance(1000ms);
      EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }));
    }
    waiter.join();
  }
}

TEST(ManualClockTest, AWaitEndsWhenItsConditionHoldsWithoutTheClockMoving) {
  TManualClock clock;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(clock.WaitFor(lock, wake, 60000ms, [&] { return done; }));
  });
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  waiter.join();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(clock.WaitFor(lock, wake, 0ms, [&] { return done; }));  // already true: no wait
  EXPECT_FALSE(clock.WaitFor(lock, wake, 0ms, [] { return false; }));  // nothing to wait
}

// Many waiters with their own spans, and a mover racing them: every wait ends once the
// clock has passed its span, and none is lost.
TEST(ManualClockTest, ManyWaitersAreAllWokenByTheMovesThatPassTheirSpans) {
  TManualClock clock;
  constexpr int kWaiters = 16;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      std::unique_lock lock(mutex);
      clock.WaitFor(lock, wake, std::chrono::milliseconds(10 * (i + 1)), [] { return false; });
      ++ended;
    });
  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == kWaiters; }));
  for (int step = 0; step < 200 && ended < kWaiters; ++step) clock.Advance(1ms);
  EXPECT_TRUE(test::WaitFor([&] { return ended == kWaiters; }));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace korva
