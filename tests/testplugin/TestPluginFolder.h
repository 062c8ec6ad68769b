// A temporary program folder with a Plugins folder into which tests install copies of the
// test plug-in module, each under a file name of their choice with its own control file,
// and from which they read the modules' journals.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempFolder.h"
#include "testplugin/TestPluginFiles.h"

namespace korva::test {

enum class TestModule {
  Full,        // RegisterPlugin, ReleaseLoggerManager, ReleaseThreadPool
  Plain,       // RegisterPlugin, ReleaseLoggerManager (what the real modules export)
  NoRegister,  // ReleaseLoggerManager only
  OtherBuild,  // Plain, with the build stamp of another build (OtherBuildStamp)
  Unresolved,  // Plain, needing a function nothing defines: the loader refuses it
};

// The build stamp the OtherBuild module carries.
constexpr char OtherBuildStamp[] = "0123456789ab-another-build";

// The built module of that kind.
std::string TestModuleFile(TestModule Kind);

class TestPluginFolder {
 public:
  TestPluginFolder();

  // The folder, with a trailing delimiter; Plugins() is "<Root>Plugins/".
  const std::string& Root() const { return FFolder.Path(); }
  std::string Plugins() const { return FFolder.Path() + "Plugins/"; }

  // Copies the module as Plugins/<FileName> with its control file; returns its path.
  std::string Install(const std::string& FileName, const TestPluginControl& Control,
                      TestModule Kind = TestModule::Full) const;
  // The journal of Plugins/<FileName>, one object per event, in order.
  std::vector<nlohmann::json> Journal(const std::string& FileName) const;
  // The "event" member of each, in order; the "message" events alone.
  std::vector<std::string> Events(const std::string& FileName) const;
  std::vector<nlohmann::json> Messages(const std::string& FileName) const;

 private:
  TempFolder FFolder;
};

}  // namespace korva::test
