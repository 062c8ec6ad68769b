// TMessageRegistry: process-wide integer ids for named plug-in messages, handed out from
// a base (1000 for the host's registry) upward in the order names are first asked for.
// Names are case-sensitive. One registry lives in the host; plug-ins reach it through the
// plug-in manager. Safe for concurrent callers: FSync guards FHashMap and FNextId.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/Interface.h"
#include "common/interfaces/IMessageRegistry.h"

namespace korva {

class TMessageRegistry final
    : public TInterfacedObject<Answers<IMessageRegistry>, IMessageRegistry> {
 public:
  explicit TMessageRegistry(int PrefixBase);

  // The host's registry, made on first use with base 1000.
  static IPtr<IMessageRegistry> DefaultRegistry();

  int GetMessageId(const std::string& Name) override;

 private:
  std::shared_mutex FSync;  // guards FHashMap, FNextId
  std::unordered_map<std::string, int> FHashMap;
  int FNextId;
};

}  // namespace korva
