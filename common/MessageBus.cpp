/*
 * Keeps the subscriptions as a list tagged with ids. Subscribe and Unsubscribe take the lock
 * exclusively and Publish takes it shared, so publishes overlap one another but never a change to
 * the list.
 */
#include "common/MessageBus.h"

#include <algorithm>
#include <mutex>

#include "common/LoggerManager.h"

namespace korva {

TMessageBus& TMessageBus::Default() {
  static TMessageBus bus;
  return bus;
}

uint64_t TMessageBus::Subscribe(THandler Handler) {
  std::unique_lock lock(FLock);
  FSubscriptions.push_back({FNextId, std::move(Handler)});
  // Ids start at 1 and only grow, so an id is never handed out twice.
  return FNextId++;
}

void TMessageBus::Unsubscribe(uint64_t Id) {
  std::unique_lock lock(FLock);
  std::erase_if(FSubscriptions, [Id](const TSubscription& s) { return s.Id == Id; });
}

void TMessageBus::Publish(const TObject* Sender, const TPluginNotification& Message) {
  std::shared_lock lock(FLock);
  for (const TSubscription& subscription : FSubscriptions) {
    // Each handler is caught on its own, so a std::exception from one does not stop the later
    // subscribers.
    try {
      subscription.Handler(Sender, Message);
    } catch (const std::exception& e) {
      CurrentLoggerManager()->LogError(this, "Notification handler failed. Reason : " + std::string(e.what()));
    }
  }
}

}  // namespace korva
