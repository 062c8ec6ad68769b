// TMessageBus: the process's synchronous publish/subscribe channel for plug-in
// notifications. Components that produce notifications (the NP6 controller, the sensor
// manager, the main window) publish on it with themselves as sender; the plug-in manager
// subscribes and queues what it receives for the plug-ins.
//
// Publish runs every handler on the publishing thread, in subscription order, before it
// returns. Any thread may publish; publishes from several threads run concurrently.
// Unsubscribe waits for publishes in progress, so once it returns the handler is not
// called again; a handler must therefore not unsubscribe (or subscribe) itself.
// A handler that throws is logged and skipped; the notification still reaches the others.
//
// Publishers may hold their own locks while the handlers run: the NP6 controller its
// write lock (so no reader sees an entry before its announcement), the sensor manager its
// registration and reading locks. A handler therefore only copies the message or queues
// it (the plug-in manager pushes it to its notification thread), and may log; it never
// calls back into the publisher, waits for another thread, or does slow work. Lock order:
// publisher's locks, then the bus's, then the handler's queue lock, then the logger's.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "common/Object.h"
#include "common/interfaces/Messages.h"

namespace korva {

class TMessageBus : public TObject {
 public:
  using THandler = std::function<void(const TObject* Sender, const TPluginNotification& Message)>;

  // The bus of this deliverable.
  static TMessageBus& Default();

  // Returns the id to unsubscribe with.
  uint64_t Subscribe(THandler Handler);
  void Unsubscribe(uint64_t Id);
  void Publish(const TObject* Sender, const TPluginNotification& Message);

 private:
  struct TSubscription {
    uint64_t Id;
    THandler Handler;
  };

  std::shared_mutex FLock;  // guards FSubscriptions, FNextId; shared while publishing
  std::vector<TSubscription> FSubscriptions;
  uint64_t FNextId = 1;
};

}  // namespace korva
