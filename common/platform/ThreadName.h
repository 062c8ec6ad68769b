// Thread names: every thread the server and its plug-ins start names itself first thing,
// so `top -H`, `ps -L` and a debugger show who is who (docs/operations.md lists the
// names). The kernel keeps at most ThreadNameMaxBytes bytes of a name (/proc/<pid>/task/
// <tid>/comm); a longer one is cut there.
//
// Threads: each function acts on the calling thread only and may be called from any.
// The main thread keeps the program's name: tools that find the server by name (pidof,
// pkill, the "Single" process check) read the main thread's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

constexpr size_t ThreadNameMaxBytes = 15;

// Names the calling thread Name, cut to ThreadNameMaxBytes bytes. Failures are ignored:
// a name is for people, nothing depends on it.
void SetCurrentThreadName(std::string_view Name);

// The calling thread's name as the kernel holds it (empty when it cannot be read).
std::string CurrentThreadName();

// The threads of this deliverable (its own copy of this code) that named themselves and
// have not ended. Every thread a module starts names itself first thing, so this counts
// the threads whose code may still run in the module: a host unloads a module only when
// none runs (ModuleThreadsRunning, common/PluginModule.h).
size_t NamedThreadsRunning();

}  // namespace korva
