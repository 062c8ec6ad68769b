#include "common/platform/HandlerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "common/platform/ThreadName.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::WaitFor;

TEST(HandlerPoolTest, WithoutABoundGrowsWhenBusyKeepsOnlyItsKeptThreadsAndNamesThem) {
  THandlerPool pool(2, 0, "job");
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, done{0};
  std::mutex namesLock;
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i)
    pool.Post([&] {
      {
        std::lock_guard lock(namesLock);
        names.insert(CurrentThreadName());
      }
      ++started;
      WaitFor([&] { return release.load(); });
      ++done;
    });
  EXPECT_EQ(pool.ThreadCount(), 5u);  // nobody waits for a thread
  ASSERT_TRUE(WaitFor([&] { return started == 5; }));
  release = true;
  ASSERT_TRUE(WaitFor([&] { return done == 5; }));
  EXPECT_EQ(names, (std::set<std::string>{"job-1", "job-2", "job-3", "job-4", "job-5"}));
  EXPECT_TRUE(WaitFor([&] { return pool.ThreadCount() == 2 && pool.IdleCount() == 2; }));
  pool.Post([&] { ++done; });  // reuses a kept thread
  EXPECT_TRUE(WaitFor([&] { return done == 6; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

}  // namespace
}  // namespace korva
