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

  static TestPluginControl FromJson(const nlohmann::json& j) {
    TestPluginControl c;
    c.PluginID = j.value("PluginID", c.PluginID);
    c.InstanceCount = j.value("InstanceCount", c.InstanceCount);
    c.RegisterFails = j.value("RegisterFails", c.RegisterFails);
    c.AllowLoad = j.value("AllowLoad", c.AllowLoad);
    c.InitializeFails = j.value("InitializeFails", c.InitializeFails);
    c.ConfigureFails = j.value("ConfigureFails", c.ConfigureFails);
    c.Enabled = j.value("Enabled", c.Enabled);
    c.StartFails = j.value("StartFails", c.StartFails);
    c.StopFails = j.value("StopFails", c.StopFails);
    c.NoHandler = j.value("NoHandler", c.NoHandler);
    c.ThrowOnMessage = j.value("ThrowOnMessage", c.ThrowOnMessage);
    c.Echo = j.value("Echo", c.Echo);
    c.LogRoot = j.value("LogRoot", c.LogRoot);
    return c;
  }

  nlohmann::json ToJson() const {
    return {{"PluginID", PluginID},         {"InstanceCount", InstanceCount},
            {"RegisterFails", RegisterFails}, {"AllowLoad", AllowLoad},
            {"InitializeFails", InitializeFails}, {"ConfigureFails", ConfigureFails},
            {"Enabled", Enabled},           {"StartFails", StartFails},
            {"StopFails", StopFails},       {"NoHandler", NoHandler},
            {"ThrowOnMessage", ThrowOnMessage}, {"Echo", Echo},
            {"LogRoot", LogRoot}};
  }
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
