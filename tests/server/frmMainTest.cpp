/*
 * Checks that TfrmMain::BuildProcessArguments splits a command line into an executable and its
 * arguments. Runs of blanks collapse, double quotes keep blanks inside one word, the settings
 * token is dropped, and an empty command empties both outputs.
 */
#include "server/frmMain.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(frmMainTest, BuildProcessArgumentsSplitsTheCommandAndDropsTheSettingsTokenWithoutPlatform) {
  THostLoop loop;
  TfrmMain form(loop, {});
  struct TCase {
    std::string Command;
    std::string Executable;
    std::vector<std::string> Arguments;
  };
  const std::vector<TCase> cases = {
      {"tool.exe -a __current_velto_SETTINGS__", "tool.exe", {"-a"}},
      {"tools/run  -x  -y", "tools/run", {"-x", "-y"}},
      {"\"/opt/my tools/run\" \"a b\"", "/opt/my tools/run", {"a b"}},
      {"", "", {}},
  };
  for (const TCase& c : cases) {
    // Both outputs start as "old", so each case shows that the method replaces them rather than
    // appending to them.
    std::string executable = "old";
    std::vector<std::string> arguments{"old"};
    form.BuildProcessArguments(c.Command, executable, arguments);
    EXPECT_EQ(executable, c.Executable) << c.Command;
    EXPECT_EQ(arguments, c.Arguments) << c.Command;
  }
}

}  // namespace
}  // namespace korva
