// The one place that gives memory back: at once for a first request, at most once in
// MemoryGiveBackPause after that, the requests of a pause served by one give-back at its
// end, on a thread of its own that ends when a pause passes without a request.
#include "common/platform/Memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/TempFolder.h"

namespace korva {
namespace {

class MemoryGiveBackTest : public ::testing::Test {
 protected:
  // Until the give-back thread sleeps out its pause on the clock, from its Waits-th wait.
  bool Asleep(uint64_t Waits) {
    return test::WaitFor([&] { return Clock.Waiters() == 1 && Clock.WaitsBegun() >= Waits; });
  }

  TManualClock Clock;
  std::atomic<int> GiveBacks{0};
  std::atomic<bool> CallerGaveBack{false};
  const std::thread::id Caller = std::this_thread::get_id();
  TMemoryGiveBack GiveBack{Clock, [this] {
                             if (std::this_thread::get_id() == Caller) CallerGaveBack = true;
                             ++GiveBacks;
                           }};
};

TEST_F(MemoryGiveBackTest, GivesBackAtOnceThenOnceAtTheEndOfThePauseForAllItsRequests) {
  GiveBack.Request();
  ASSERT_TRUE(test::WaitFor([&] { return GiveBacks == 1; }));
  ASSERT_TRUE(Asleep(1));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) GiveBack.Request();
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(GiveBacks, 1) << "the clock stands within the pause";
  Clock.Advance(MemoryGiveBackPause);
  EXPECT_TRUE(test::WaitFor([&] { return GiveBacks == 2; }));
  ASSERT_TRUE(Asleep(2));  // the next pause
  EXPECT_EQ(GiveBacks, 2) << "200 requests of one pause make one give-back";
  EXPECT_FALSE(CallerGaveBack) << "the give-back runs on its own thread";
}

TEST_F(MemoryGiveBackTest, ItsThreadEndsAfterAPauseWithoutARequestAndARequestAfterItGivesBackAtOnce) {
  GiveBack.Request();
  ASSERT_TRUE(test::WaitFor([&] { return GiveBacks == 1; }));
  ASSERT_TRUE(Asleep(1));
  EXPECT_TRUE(GiveBack.Running());
  Clock.Advance(MemoryGiveBackPause);
  EXPECT_TRUE(test::WaitFor([&] { return !GiveBack.Running(); }));
  EXPECT_EQ(GiveBacks, 1);
  GiveBack.Request();  // a pause or more after the last give-back
  EXPECT_TRUE(test::WaitFor([&] { return GiveBacks == 2; }));
}

TEST_F(MemoryGiveBackTest, ARequestWithinThePauseWaitsForItsEndNotForAWholeNewPause) {
  GiveBack.Request();
  ASSERT_TRUE(test::WaitFor([&] { return GiveBacks == 1; }));
  ASSERT_TRUE(Asleep(1));
  Clock.Advance(MemoryGiveBackPause / 2);  // wakes no one: the pause is not over
  GiveBack.Request();
  Clock.Advance(MemoryGiveBackPause / 2);
  EXPECT_TRUE(test::WaitFor([&] { return GiveBacks == 2; }));
}

// Destroying the place during a pause ends its thread at once (the test would hang).
TEST(MemoryGiveBack, EndsItsThreadDuringAPause) {
  TManualClock clock;
  std::atomic<int> giveBacks{0};
  {
    TMemoryGiveBack giveBack(clock, [&] { ++giveBacks; });
    giveBack.Request();
    ASSERT_TRUE(test::WaitFor([&] { return giveBacks == 1 && clock.Waiters() == 1; }));
    giveBack.Request();
  }
  EXPECT_EQ(giveBacks, 1);
}

}  // namespace
}  // namespace korva
