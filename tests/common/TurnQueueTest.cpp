/*
 * Checks a queue that holds elements under keys and serves one key at a time: the next element
 * comes from the waiting key served longest ago, and a never-served key goes before any served
 * one. Each key's elements leave in push order, and a key dropped from the remembered keys counts
 * as never served.
 */
#include "common/TurnQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

std::vector<std::string> PopAll(TTurnQueue<std::string>& Queue, size_t Count) {
  std::vector<std::string> popped;
  while (Count-- > 0 && !Queue.Empty()) popped.push_back(Queue.Pop());
  return popped;
}

TEST(TurnQueueTest, KeysWaitingTakeOneTurnEachAndAKeyBackFromAPauseGoesFirst) {
  TTurnQueue<std::string> queue;
  queue.Push("pos", "p1");
  EXPECT_EQ(PopAll(queue, 1), std::vector<std::string>{"p1"});
  for (const char* element : {"a1", "a2", "a3", "a4"}) queue.Push("a", element);
  for (const char* element : {"b1", "b2", "b3"}) queue.Push("b", element);
  // Neither key has had a turn, so a, pushed first, starts; then the keys alternate.
  EXPECT_EQ(PopAll(queue, 3), (std::vector<std::string>{"a1", "b1", "a2"}));
  // "pos" had its turn before "a" and "b" had theirs; "new" never had one.
  queue.Push("pos", "p2");
  queue.Push("new", "n1");
  EXPECT_EQ(queue.Keys(), 4u);
  ASSERT_NE(queue.Of("a"), nullptr);
  EXPECT_EQ(queue.Of("a")->size(), 2u);
  EXPECT_EQ(queue.Of("gone"), nullptr);
  // n1 first, as new never had a turn; then pos, served before a and b; then b, whose last turn
  // came before a's.
  EXPECT_EQ(PopAll(queue, 10), (std::vector<std::string>{"n1", "p2", "b2", "a3", "b3", "a4"}));
  EXPECT_TRUE(queue.Empty());
}

TEST(TurnQueueTest, AKeyServedLongAgoCountsAsNewWhateverTheNumberOfKeysSince) {
  TTurnQueue<std::string> queue;
  queue.Push("old", "o1");
  queue.Pop();
  // More keys than the queue remembers, each served once.
  for (uint64_t key = 0; key < 3 * TTurnQueue<std::string>::RememberedKeys; ++key) {
    queue.Push(std::to_string(key), "x");
    queue.Pop();
  }
  queue.Push("recent", "r1");
  queue.Pop();
  queue.Push("recent", "r2");
  queue.Push("old", "o2");
  // old was last served before all those keys and is no longer remembered, so it counts as new and
  // goes before recent.
  EXPECT_EQ(PopAll(queue, 2), (std::vector<std::string>{"o2", "r2"}));
}

}  // namespace
}  // namespace korva
