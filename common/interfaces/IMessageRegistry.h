// Process-wide integer ids for named plug-in messages.
//
// Threads: GetMessageId from any thread, also under the caller's locks (it takes only the
// registry's own lock, briefly, and calls nothing). An id never changes for the life of
// the process.
#pragma once

#include <string>

#include "common/Interface.h"

namespace korva {

class IMessageRegistry : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{CFDEBBC0-39DC-44CA-8774-D35C3D536B3F}");
  virtual int GetMessageId(const std::string& Name) = 0;

 protected:
  ~IMessageRegistry() = default;
};

}  // namespace korva
