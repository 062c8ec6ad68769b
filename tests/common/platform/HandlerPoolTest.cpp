#include "common/platform/HandlerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// At its bound a pool starts no thread: handlers wait, and those of each key take turns,
// so the first handler of a key waits for at most one of each key that waits already.
TEST(HandlerPoolTest, WithABoundHandlersWaitAndTakeTurnsByKey) {
  THandlerPool pool(1, 1, "job");
  std::atomic<bool> busy{false}, release{false};
  pool.Post([&] {
    busy = true;
    WaitFor([&] { return release.load(); });
  });
  ASSERT_TRUE(WaitFor([&] { return busy.load(); }));
  std::mutex orderLock;
  std::vector<std::string> order;
  const auto record = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard lock(orderLock);
      order.push_back(name);
    };
  };
  const std::pair<const char*, const char*> posts[] = {
      {"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"a", "a4"}, {"c", "c1"}, {"b", "b2"}};
  for (const auto& [key, name] : posts) pool.Post(record(name), key);
  EXPECT_EQ(pool.ThreadCount(), 1u);
  EXPECT_EQ(pool.QueuedCount(), std::size(posts));
  release = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(orderLock);
    return order.size() == std::size(posts);
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

}  // namespace
}  // namespace korva
