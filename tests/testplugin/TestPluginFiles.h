// The files beside a test plug-in module: its control file, read when the module's
// RegisterPlugin runs, and its journal. Shared by the module and the tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korva::test {

// How a test module behaves. An empty "...Fails" text means that step succeeds; a text
// makes it throw korva::Exception with that text.
struct TestPluginControl {
  std::string PluginID = "TestPlugin";
  int InstanceCount = 1;
  bool RegisterFails = false;  // RegisterPlugin returns nullptr
  bool AllowLoad = true;       // what its OnInitialize answers
  std::string InitializeFails;
  std::string ConfigureFails;
  bool Enabled = true;
  std::string StartFails;
  std::string StopFails;
  bool NoHandler = false;       // no OnPluginMessage
  bool ThrowOnMessage = false;  // its handler throws after journaling
  bool Echo = false;            // hands every message to the host application instead of journaling
  std::string LogRoot;          // when set: its own logger's root, and one line logged at Initialize
  int MessageDelayMs = 0;       // its handler takes this long per message (a slow plug-in),
                                // journaling "handling" before and "message" after
  int JournalTextLimit = 0;     // when set: a message's text is journaled cut to this many bytes,
                                // with its full "length"
  int StopDelayMs = 0;          // its stop takes this long (a plug-in that does not return)
  int LateThreadMs = 0;         // when set: its start starts a thread of its own ("late-thread"
                                // journaled once it runs) that runs on this long past the stop,
                                // waking every millisecond (a thread left past its stop bound)

  static TestPluginControl FromJson(const nlohmann::json& j) { return j.get<TestPluginControl>(); }
  nlohmann::json ToJson() const { return *this; }
  NLOHMANN_DEFINE_TYPE_INTRUSIVE_WITH_DEFAULT(TestPluginControl, PluginID, InstanceCount, RegisterFails,
                                              AllowLoad, InitializeFails, ConfigureFails, Enabled, StartFails,
                                              StopFails, NoHandler, ThrowOnMessage, Echo, LogRoot,
                                              MessageDelayMs, JournalTextLimit, StopDelayMs,
                                              LateThreadMs)
};

// "<folder>/<name>.so" -> "<folder>/<name>.json" and "<folder>/<name>.journal".
inline std::string ModuleStem(const std::string& ModuleFile) {
  const auto dot = ModuleFile.rfind('.');
  const auto slash = ModuleFile.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ModuleFile;
  return ModuleFile.substr(0, dot);
}
inline std::string ControlFileOf(const std::string& ModuleFile) { return ModuleStem(ModuleFile) + ".json"; }
inline std::string JournalFileOf(const std::string& ModuleFile) { return ModuleStem(ModuleFile) + ".journal"; }

}  // namespace korva::test
