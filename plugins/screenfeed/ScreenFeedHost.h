// What the whole display plug-in module shares: the host's plug-in manager (set when the
// host initialises the module, dropped when the module stops for good), through which
// sessions reach the host's order intake and sensor manager, and the host application
// (the road to the host's main loop, through which the REST API relays its scan sends).
#pragma once

#include <string>

#include "common/Interface.h"
#include "common/interfaces/IHostApplication.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/ISensorManager.h"
#include "common/interfaces/IPluginManager.h"

namespace korva {

constexpr char ScreenFeedPluginId[] = "CODPlugin";

// Empty before initialisation.
IPtr<IPluginManager> HostPluginManager();
void SetHostPluginManager(IPtr<IPluginManager> Manager);
// The host's order controller and global sensor manager; throw when the host has none.
IPtr<INP6Controller> HostNP6Controller();
IPtr<IGlobalSensorManager> HostSensorManager();
// Null before initialisation. The host owns it and outlives the module.
IHostApplication* ScreenFeedHostApplication();
void SetScreenFeedHostApplication(IHostApplication* Application);

// Text fit for a file name (and so for a log prefix): only [A-Za-z0-9_.-], every other
// character replaced by '_', no "..", and at most MaxFileNamePart characters (the rest is
// cut off, so a client's long id cannot make a file name the system refuses).
constexpr size_t MaxFileNamePart = 128;
std::string SanitizeFileNamePart(const std::string& Text);

}  // namespace korva
