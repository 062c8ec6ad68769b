// TTurnQueue<T>: elements waiting, by key (a peer's address), taken in turns, so that many
// elements of one key never make another key's element wait behind them. Pop gives the
// oldest element of the key served longest ago: keys that keep elements waiting take one
// turn each in a round, and a key that comes back after a pause goes before the keys
// served since, so a peer that sends now and then is served next even beside peers that
// keep the queue full. Within a key, elements keep their order.
//
// The queue remembers when each key was last served for the last RememberedKeys turns; a
// key served before that counts as never served (it goes first, as a newcomer does), so
// the memory stays bounded whatever the number of keys.
//
// Not thread-safe: its owner locks it. Serves the POS listener's handler pool, the queue
// worker's turns (MessageThread.h) and the document stamps (UniqueTimeStamp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace korva {

template <typename T>
class TTurnQueue {
 public:
  static constexpr uint64_t RememberedKeys = 4096;

  void Push(const std::string& Key, T Element) {
    auto [waiting, added] = FByKey.try_emplace(Key);
    if (added) {
      uint64_t served = 0;
      if (const auto last = FLastServed.find(Key); last != FLastServed.end()) {
        served = last->second;
        FLastServed.erase(last);
      }
      waiting->second.Turn = {served, ++FArrivals};
      FTurns.emplace(waiting->second.Turn, Key);
    }
    waiting->second.Elements.push_back(std::move(Element));
    ++FSize;
  }

  // The next element; the queue must not be empty.
  T Pop() {
    const auto next = FTurns.begin();
    const std::string key = std::move(next->second);
    FTurns.erase(next);
    const auto waiting = FByKey.find(key);
    T element = std::move(waiting->second.Elements.front());
    waiting->second.Elements.pop_front();
    --FSize;
    const uint64_t served = ++FServed;
    if (waiting->second.Elements.empty()) {
      FByKey.erase(waiting);
      Remember(key, served);
    } else {
      waiting->second.Turn = {served, ++FArrivals};
      FTurns.emplace(waiting->second.Turn, key);
    }
    return element;
  }

  bool Empty() const { return FSize == 0; }
  size_t Size() const { return FSize; }
  // The keys with elements waiting.
  size_t Keys() const { return FByKey.size(); }
  // The elements of Key waiting, oldest first; nullptr when it has none.
  const std::deque<T>* Of(const std::string& Key) const {
    const auto waiting = FByKey.find(Key);
    return waiting == FByKey.end() ? nullptr : &waiting->second.Elements;
  }

 private:
  // Orders the keys: the turn served longest ago first, then the one that came first.
  using TTurn = std::pair<uint64_t, uint64_t>;

  struct TWaiting {
    std::deque<T> Elements;
    TTurn Turn;
  };

  void Remember(const std::string& Key, uint64_t Served) {
    FLastServed[Key] = Served;
    if (FLastServed.size() <= RememberedKeys) return;
    // At most one key is remembered per turn: after this, at most half the bound is left.
    for (auto it = FLastServed.begin(); it != FLastServed.end();)
      it = it->second + RememberedKeys / 2 < FServed ? FLastServed.erase(it) : std::next(it);
  }

  std::unordered_map<std::string, TWaiting> FByKey;  // the keys with elements waiting
  std::map<TTurn, std::string> FTurns;                // the same keys, whose turn first
  std::unordered_map<std::string, uint64_t> FLastServed;  // keys without elements: their last turn
  uint64_t FServed = 0;    // turns given
  uint64_t FArrivals = 0;  // places taken in FTurns
  size_t FSize = 0;
};

}  // namespace korva
