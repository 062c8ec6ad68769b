/*
 * Tests a registry that gives each message name an integer id, counting up from the base passed to
 * its constructor in the order names are first asked for. Repeating a name returns its existing
 * id. Concurrent first requests for one name must agree on one id and use up no extra ids. The
 * default registry must be a single object.
 */
#include "server/MessageRegistry.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korva {
namespace {

// Base 1000: the first name gets 1000 and the second 1001. Asking the first name again returns
// 1000 with no new id. The lower-case spelling counts as a new name and gets 1002, so names are
// compared with case.
TEST(MessageRegistryTest, HandsOutIdsFromTheBaseInOrderOfFirstRequest) {
  IPtr<IMessageRegistry> registry(new TMessageRegistry(1000));
  EXPECT_EQ(registry->GetMessageId("CODPlugin.SendTcpMessage"), 1000);
  EXPECT_EQ(registry->GetMessageId("CODPlugin.ScanResponse"), 1001);
  EXPECT_EQ(registry->GetMessageId("CODPlugin.SendTcpMessage"), 1000);
  EXPECT_EQ(registry->GetMessageId("codplugin.sendtcpmessage"), 1002);
}

TEST(MessageRegistryTest, ConcurrentRequestsForOneNewNameShareOneIdWithoutGaps) {
  IPtr<IMessageRegistry> registry(new TMessageRegistry(1000));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> ids(kThreads * 50);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // All 8 threads ask for the same 50 names in the same order, so each name is requested
      // concurrently by 8 threads.
      for (int n = 0; n < 50; ++n) ids[t * 50 + n] = registry->GetMessageId("name" + std::to_string(n));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < 50; ++n) EXPECT_EQ(ids[t * 50 + n], ids[n]) << n;
  const std::set<int> distinct(ids.begin(), ids.end());
  // Exactly 50 distinct ids spanning 1000..1049, then 1050 for the next name: no id was consumed
  // by a thread that lost a race.
  EXPECT_EQ(distinct.size(), 50u);
  EXPECT_EQ(*distinct.begin(), 1000);
  EXPECT_EQ(*distinct.rbegin(), 1049);
  EXPECT_EQ(registry->GetMessageId("next"), 1050);
}

TEST(MessageRegistryTest, DefaultRegistryIsOneObject) {
  // Two calls compare equal only if they return the same pointer.
  EXPECT_EQ(TMessageRegistry::DefaultRegistry().get(), TMessageRegistry::DefaultRegistry().get());
}

}  // namespace
}  // namespace korva
