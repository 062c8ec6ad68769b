/*
 * Checks that Publish hands the sender and notification to subscribers in subscription order, and
 * that Unsubscribe with the id Subscribe returned removes that handler.
 */
#include "common/MessageBus.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(MessageBusTest, DeliversToEverySubscriberInOrderAndSkipsAFailingOne) {
  TMessageBus bus;
  std::vector<std::string> seen;
  TObject sender;
  const uint64_t first = bus.Subscribe([&](const TObject* s, const TPluginNotification& m) {
    EXPECT_EQ(s, &sender);
    seen.push_back("a" + std::to_string(m.PluginMessage) + m.PluginParams);
  });
  // Throws between the two recording handlers, so c's entry proves delivery went on past the
  // failure.
  bus.Subscribe([&](const TObject*, const TPluginNotification&) { throw Exception("handler broke"); });
  bus.Subscribe([&](const TObject*, const TPluginNotification& m) { seen.push_back("c" + m.PluginParams); });

  bus.Publish(&sender, {8, "{}"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a8{}", "c{}"}));

  bus.Unsubscribe(first);
  seen.clear();
  bus.Publish(&sender, {16, "x"});
  EXPECT_EQ(seen, std::vector<std::string>{"cx"});
}

}  // namespace
}  // namespace korva
