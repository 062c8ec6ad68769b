// What every plug-in module offers the host.
//
// Threads: the host's plug-in manager calls every operation on the main thread, never two
// at once; notifications reach the plug-in separately, on the host's notification thread
// (one at a time, in publication order), and relayed send requests on the main thread.
// StopPlugin returns only when the plug-in's own threads have ended or been told to end
// within a bounded time: the host unloads the module afterwards.
// The plug-in module object is owned by its module; interface references do not count.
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
