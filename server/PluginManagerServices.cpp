/*
 * Fills a provider table whose lambdas look up the server's singletons each time a plug-in asks,
 * not once when the table is built. The settings provider chooses at call time between the
 * platform settings controller and the plain server one, depending on whether the platform SDK is
 * available then.
 */
#include "server/PluginManagerServices.h"

#include "common/PexalSDK.h"
#include "server/CoreDataController.h"
#include "server/GlobalSensorManager.h"
#include "server/MessageRegistry.h"
#include "server/PexalController.h"
#include "server/PexalSettingsController.h"
#include "server/SettingsController.h"

namespace korva {

TPluginManagerServices ServerPluginManagerServices() {
  TPluginManagerServices services;
  services.NP6Controller = [] { return TNP6Controller::DefaultController(); };
  services.SensorManager = [] { return TGlobalSensorManager::DefaultSensorManager(); };
  services.CoreDataController = [] { return TCoreDataController::DefaultController(); };
  // In platform mode plug-ins get the platform settings controller (the same settings
  // document, overrides included) and the platform service.
  services.SettingsController = []() -> IPtr<ISettingsController> {
    // Checked per call, so a plug-in asking after the SDK becomes available gets the platform
    // controller, which reads the same document.
    if (IsSDKAvailable()) return TPexalSettingsController::DefaultController();
    return TSettingsController::DefaultController();
  };
  services.MessageRegistry = [] { return TMessageRegistry::DefaultRegistry(); };
  services.SDKAvailable = [] { return IsSDKAvailable(); };
  services.SDKController = [] { return GetSDKController(); };
  services.ConnectNP6Controller = [](TNP6ControllerServices Services) {
    // The services are moved into the default NP6 instance; the caller's copy is left moved-from.
    TNP6Controller::DefaultInstance()->SetServices(std::move(Services));
  };
  return services;
}

}  // namespace korva
