// The host's platform SDK service and the platform variant of its settings controller.
//
// Threads: TraceEvent from any thread; it queues the event for the service's tracer
// thread and returns. GetCurrentSettings from any thread. The settings controller's
// operations are those of ISettingsController; GetConfigFile's object lives as long as the
// controller and guards its own document (TXMLINIGroup). No call returns holding a lock.
#pragma once

#include <string>

#include "common/interfaces/ISettings.h"

namespace korva {

class TXMLINIGroup;

class IPexalControllerV0 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{2E73619A-0313-4DF9-889E-1709BEA9A7E3}");
  virtual void TraceEvent(const std::string& ModuleName, const std::string& EventData) = 0;

 protected:
  ~IPexalControllerV0() = default;
};

class IPexalController : public IPexalControllerV0 {
 public:
  static constexpr TGUID IID = MakeGUID("{16F00F67-7E17-47E9-8429-653D6BF06F2C}");
  virtual std::string GetCurrentSettings() = 0;
  virtual void DoNothing() = 0;

 protected:
  ~IPexalController() = default;
};

class IPexalSettingController : public ISettingsController {
 public:
  static constexpr TGUID IID = MakeGUID("{470050E2-D1D1-47AF-92E5-CA321C64E028}");
  // The controller's settings file object, owned by the controller.
  virtual TXMLINIGroup* GetConfigFile() = 0;
  virtual void SaveAs(const std::string& FileName) = 0;

 protected:
  ~IPexalSettingController() = default;
};

}  // namespace korva
