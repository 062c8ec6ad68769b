// What the host offers the plug-ins. Results are counted references; empty where the
// service does not exist (GetSDKController without the platform SDK).
//
// Threads: every operation from any thread; none takes a lock beyond the call or calls
// into a plug-in. The services live at least as long as a reference to them is held; a
// plug-in drops its references in StopPlugin, before its module is unloaded. The manager
// itself is a component owned by the host: a reference to it must not outlive the host.
#pragma once

#include "common/interfaces/IDBController.h"
#include "common/interfaces/IMessageRegistry.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/IPexalServices.h"
#include "common/interfaces/ISensorManager.h"
#include "common/interfaces/ISettings.h"

namespace korva {

class IPluginManagerV0 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{AF086ABF-E028-4EA4-9F8A-7354447AE308}");
  virtual IPtr<INP6Controller> GetNP6Controller() = 0;
  // Callers ask the result for IGlobalSensorManager.
  virtual IPtr<ISensorManager> GetSensorManager() = 0;
  virtual IPtr<ICoreDataController> GetCoreDataController() = 0;
  virtual IPtr<ISettingsController> GetSettingsController() = 0;

 protected:
  ~IPluginManagerV0() = default;
};

class IPluginManagerV1 : public IPluginManagerV0 {
 public:
  static constexpr TGUID IID = MakeGUID("{BF223236-A645-4C00-8C9B-116AB592E774}");
  virtual IPtr<IMessageRegistry> GetMessageRegistry() = 0;

 protected:
  ~IPluginManagerV1() = default;
};

class IPluginManager : public IPluginManagerV1 {
 public:
  static constexpr TGUID IID = MakeGUID("{95674DB0-5943-47F1-BA87-1FA601DD90D2}");
  virtual bool IsSDKAvailable() = 0;
  virtual IPtr<IPexalController> GetSDKController() = 0;

 protected:
  ~IPluginManager() = default;
};

}  // namespace korva
