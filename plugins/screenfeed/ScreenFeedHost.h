// What the whole display plug-in module shares: the host's plug-in manager (set when the
// host initialises the module, dropped when the module stops for good), through which
// sessions reach the host's order intake and sensor manager.
#pragma once

#include <string>

#include "common/Interface.h"
#include "common/interfaces/IPluginManager.h"

namespace korva {

constexpr char ScreenFeedPluginId[] = "CODPlugin";

// Empty before initialisation.
IPtr<IPluginManager> HostPluginManager();
void SetHostPluginManager(IPtr<IPluginManager> Manager);

// Text fit for a file name (and so for a log prefix): only [A-Za-z0-9_.-], every other
// character replaced by '_', and no "..".
std::string SanitizeFileNamePart(const std::string& Text);

}  // namespace korva
