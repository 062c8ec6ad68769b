// The entry points of a plug-in module (a shared library in the server's Plugins folder).
//
// A module is built with the CMake function korva_plugin_module (cmake/KorvaPlugin.cmake):
// hidden visibility, the common code linked statically, and only its extern "C" entry
// points in its dynamic symbol table, so each module keeps its own singletons (logger,
// maps, settings service). The server loads it with dlopen(RTLD_NOW | RTLD_LOCAL).
//
// Entry points, all without arguments:
//   RegisterPlugin        returns a new module object (a TJvPlugIn the server then owns),
//                         or nullptr when it cannot make one (the module is then skipped);
//   ReleaseLoggerManager  ends the module's singletons, its logger last, while its code
//                         is still loaded (called by the server before it frees the
//                         object and unloads);
//   ReleaseThreadPool     optional, likewise for a module's thread pool;
//   ModuleThreadsRunning  the module's threads that have not ended (NamedThreadsRunning):
//                         the server unloads a module only when none runs, so a thread
//                         left running past its stop bound never returns into unmapped
//                         code (every module has it: common/main/PluginModuleExports.cpp).
//
// In one source file of the module, at namespace scope:
//   KORVA_PLUGIN_MODULE(TMyPlugin)
// defines RegisterPlugin (constructing TMyPlugin with its default constructor) and
// ReleaseLoggerManager. A module that needs more in them defines them itself with
// KORVA_PLUGIN_EXPORT.
#pragma once

#include "common/DiskFloor.h"
#include "common/JvPlugin.h"
#include "common/LoggerManager.h"
#include "common/Singleton.h"

#define KORVA_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace korva {

using TRegisterPluginProc = TJvPlugIn* (*)();
using TReleaseProc = void (*)();
using TThreadsRunningProc = size_t (*)();

constexpr char RegisterPluginExport[] = "RegisterPlugin";
constexpr char ReleaseLoggerManagerExport[] = "ReleaseLoggerManager";
constexpr char ReleaseThreadPoolExport[] = "ReleaseThreadPool";
constexpr char ModuleThreadsRunningExport[] = "ModuleThreadsRunning";

// Builds a module object; a construction failure is written to the module's log (class
// TJvPlugIn) and gives nullptr, so no exception crosses the C entry point.
template <class TPlugin>
TJvPlugIn* CreatePluginObject() noexcept {
  try {
    return new TPlugin();
  } catch (const std::exception& e) {
    try {
      CurrentLoggerManager()->LogError("JvPlugIn_", std::string("RegisterPlugin failed. Reason : ") + e.what());
    } catch (...) {
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace korva

#define KORVA_PLUGIN_MODULE(PluginClass)                                                      \
  KORVA_PLUGIN_EXPORT korva::TJvPlugIn* RegisterPlugin() {                                    \
    return korva::CreatePluginObject<PluginClass>();                                          \
  }                                                                                           \
  KORVA_PLUGIN_EXPORT void ReleaseLoggerManager() {                                          \
    korva::ReleaseModuleSingletons();                                                         \
    korva::ReleaseCurrentLoggerManager();                                                     \
    korva::ReleaseProcessDiskShares();                                                        \
  }
