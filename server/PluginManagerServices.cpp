#include "server/PluginManagerServices.h"

#include "common/PexalSDK.h"
#include "server/CoreDataController.h"
#include "server/GlobalSensorManager.h"
#include "server/MessageRegistry.h"
#include "server/SettingsController.h"

namespace korva {

TPluginManagerServices ServerPluginManagerServices() {
  TPluginManagerServices services;
  services.NP6Controller = [] { return TNP6Controller::DefaultController(); };
  services.SensorManager = [] { return TGlobalSensorManager::DefaultSensorManager(); };
  services.CoreDataController = [] { return TCoreDataController::DefaultController(); };
  // The platform settings controller and the platform SDK service join here when they
  // are built; until then plug-ins get the server's settings and no SDK service.
  services.SettingsController = [] { return TSettingsController::DefaultController(); };
  services.MessageRegistry = [] { return TMessageRegistry::DefaultRegistry(); };
  services.SDKAvailable = [] { return IsSDKAvailable(); };
  services.SDKController = [] { return IPtr<IPexalController>(); };
  services.ConnectNP6Controller = [](TNP6ControllerServices Services) {
    TNP6Controller::DefaultInstance()->SetServices(std::move(Services));
  };
  return services;
}

}  // namespace korva
