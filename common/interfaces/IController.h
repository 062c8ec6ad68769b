// Start and stop of a server component; network components add their port.
//
// Threads: SetActive and SetPort run on the main thread (the server's start and stop
// sequences); GetActive and GetPort from any thread. A port set while active takes effect
// at the next start. No call returns holding a lock.
#pragma once

#include <cstdint>

#include "common/Interface.h"

namespace korva {

class IController : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{8A75D48B-5289-469E-BCBF-709606218374}");
  virtual bool GetActive() = 0;
  virtual void SetActive(bool Value) = 0;  // true starts, false stops

 protected:
  ~IController() = default;
};

class INetController : public IController {
 public:
  static constexpr TGUID IID = MakeGUID("{E0F8F06D-D251-4022-BC19-8439873B5A16}");
  virtual uint16_t GetPort() = 0;
  virtual void SetPort(uint16_t Value) = 0;

 protected:
  ~INetController() = default;
};

}  // namespace korva
