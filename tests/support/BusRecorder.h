// Records the plug-in notifications one sender publishes on the process's message bus,
// for tests that follow what a component announces. Header-only. Subscribes on
// construction and unsubscribes on destruction (after which no handler runs).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/MessageBus.h"
#include "support/TempFolder.h"

namespace korva::test {

struct TSeen {
  int Message;
  std::string Params;
};

class TBusRecorder {
 public:
  explicit TBusRecorder(const TObject* Sender)
      : FSubscription(TMessageBus::Default().Subscribe([this, Sender](const TObject* sender, const TPluginNotification& m) {
          if (sender != Sender) return;
          std::lock_guard lock(FLock);
          FSeen.push_back({m.PluginMessage, m.PluginParams});
        })) {}
  ~TBusRecorder() { TMessageBus::Default().Unsubscribe(FSubscription); }
  TBusRecorder(const TBusRecorder&) = delete;
  TBusRecorder& operator=(const TBusRecorder&) = delete;

  // What was seen once Count notifications arrived, or when the wait gave up.
  std::vector<TSeen> Wait(size_t Count) {
    WaitFor([&] {
      std::lock_guard lock(FLock);
      return FSeen.size() >= Count;
    });
    std::lock_guard lock(FLock);
    return FSeen;
  }

 private:
  std::mutex FLock;  // guards FSeen
  std::vector<TSeen> FSeen;
  const uint64_t FSubscription;
};

}  // namespace korva::test
