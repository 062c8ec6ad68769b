#include "server/MessageRegistry.h"

#include <mutex>

#include "common/Singleton.h"

namespace korva {

TMessageRegistry::TMessageRegistry(int PrefixBase) : FNextId(PrefixBase) {}

namespace {

TSingleton<IMessageRegistry> gDefaultRegistry(TSingletonOrder::Service,
                                              [] { return IPtr<IMessageRegistry>(new TMessageRegistry(1000)); });

}  // namespace

IPtr<IMessageRegistry> TMessageRegistry::DefaultRegistry() { return gDefaultRegistry.Get(); }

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
