// Records what one sender publishes on the message bus (code and text, in order), for as
// long as the recorder lives.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/MessageBus.h"

namespace korva::test {

class TBusRecorder {
 public:
  explicit TBusRecorder(const TObject* Sender) {
    FId = TMessageBus::Default().Subscribe([this, Sender](const TObject* From, const TPluginNotification& Message) {
      if (From != Sender) return;
      std::lock_guard lock(FLock);
      FMessages.emplace_back(Message.PluginMessage, Message.PluginParams);
    });
  }
  ~TBusRecorder() { TMessageBus::Default().Unsubscribe(FId); }
  TBusRecorder(const TBusRecorder&) = delete;
  TBusRecorder& operator=(const TBusRecorder&) = delete;

  // Returns what was recorded so far and starts a new record.
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard lock(FLock);
    return std::exchange(FMessages, {});
  }

 private:
  uint64_t FId = 0;
  std::mutex FLock;  // guards FMessages
  std::vector<std::pair<int, std::string>> FMessages;
};

}  // namespace korva::test
