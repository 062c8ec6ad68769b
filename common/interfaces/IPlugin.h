// What every plug-in module offers the host.
#pragma once

#include "common/Interface.h"

namespace korva {

class IPlugin : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{18EAC427-AC6D-4F4F-881B-7D42942DFB45}");
  virtual void StartPlugin() = 0;
  virtual void StopPlugin() = 0;
  virtual bool IsStarted() = 0;
  virtual bool IsEnabled() = 0;

 protected:
  ~IPlugin() = default;
};

}  // namespace korva
