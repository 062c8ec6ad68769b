#include "server/MessageRegistry.h"

#include <mutex>

namespace korva {

TMessageRegistry::TMessageRegistry(int PrefixBase) : FNextId(PrefixBase) {}

IPtr<IMessageRegistry> TMessageRegistry::DefaultRegistry() {
  static IPtr<IMessageRegistry> registry(new TMessageRegistry(1000));
  return registry;
}

int TMessageRegistry::GetMessageId(const std::string& Name) {
  {
    std::shared_lock read(FSync);
    if (auto it = FHashMap.find(Name); it != FHashMap.end()) return it->second;
  }
  // A shared lock cannot be upgraded: take the write lock and look again, since another
  // thread may have added the name in between.
  std::unique_lock write(FSync);
  auto [it, added] = FHashMap.try_emplace(Name, FNextId);
  if (added) ++FNextId;
  return it->second;
}

}  // namespace korva
