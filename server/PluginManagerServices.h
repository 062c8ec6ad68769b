// What the plug-in manager hands the plug-ins through IPluginManager, as providers: each
// call obtains the service anew; an empty provider (or one that gives nothing) means the
// service does not exist. The server's providers are its singletons; tests give their own.
#pragma once

#include <functional>
#include <string>

#include "common/interfaces/IPluginManager.h"
#include "intake/NP6Controller.h"

namespace korva {

struct TPluginManagerServices {
  std::function<IPtr<INP6Controller>()> NP6Controller;
  std::function<IPtr<ISensorManager>()> SensorManager;
  std::function<IPtr<ICoreDataController>()> CoreDataController;
  // The platform settings controller when the platform SDK is present, else the server's.
  std::function<IPtr<ISettingsController>()> SettingsController;
  std::function<IPtr<IMessageRegistry>()> MessageRegistry;
  std::function<bool()> SDKAvailable;
  std::function<IPtr<IPexalController>()> SDKController;
  // Hands the NP6 controller the services it takes from the server (settings, registry).
  std::function<void(TNP6ControllerServices)> ConnectNP6Controller;
  // The server's build stamp (common/BuildStamp.h): a module carrying another is not
  // loaded. Empty: modules are loaded whatever their stamp (tests of the host).
  std::string BuildStamp;
};

// The server's own singletons.
TPluginManagerServices ServerPluginManagerServices();

}  // namespace korva
