// A plug-in manager for fakes: it hands out the order controller, sensor manager and
// message registry a test sets (none until then) and no other service. A test that owns
// the services derives from it and points the fields at them.
#pragma once

#include "common/Interface.h"
#include "common/interfaces/IPluginManager.h"

namespace korva::test {

class TPluginHostStub : public TComponentObject<Answers<IPluginManager>, IPluginManager> {
 public:
  IPtr<INP6Controller> OrderController;
  IPtr<ISensorManager> SensorManager;
  IPtr<IMessageRegistry> MessageRegistry;

  IPtr<INP6Controller> GetNP6Controller() override { return OrderController; }
  IPtr<ISensorManager> GetSensorManager() override { return SensorManager; }
  IPtr<ICoreDataController> GetCoreDataController() override { return nullptr; }
  IPtr<ISettingsController> GetSettingsController() override { return nullptr; }
  IPtr<IMessageRegistry> GetMessageRegistry() override { return MessageRegistry; }
  bool IsSDKAvailable() override { return false; }
  IPtr<IPexalController> GetSDKController() override { return nullptr; }
};

}  // namespace korva::test
