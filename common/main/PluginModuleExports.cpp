// The entry points every plug-in module has, whatever it defines itself
// (cmake/KorvaPlugin.cmake compiles this file into each): see common/PluginModule.h.
#include <cstddef>

#include "common/PluginModule.h"
#include "common/platform/ThreadName.h"

KORVA_PLUGIN_EXPORT size_t ModuleThreadsRunning() { return korva::NamedThreadsRunning(); }
