// The firewall ruleset of docs/operations.md ("Hostile hosts on the restaurant network")
// is one nft accepts, and it guards the ports the server and its plug-ins listen on by
// default. Checked with "nft -c -f" (nothing is applied); skipped where nft is missing.
#include <gtest/gtest.h>

#include <string>

#include "intake/NP6Controller.h"
#include "server/WebController.h"
#include "support/Command.h"
#include "support/TempFolder.h"

namespace korva::test {
namespace {

// The text of the first ```nft block of Markdown; empty when there is none.
std::string NftBlock(const std::string& Markdown) {
  const std::string open = "```nft\n";
  const size_t begin = Markdown.find(open);
  if (begin == std::string::npos) return {};
  const size_t end = Markdown.find("\n```", begin + open.size());
  return end == std::string::npos ? std::string() : Markdown.substr(begin + open.size(), end - begin - open.size() + 1);
}

TEST(FirewallRulesTest, TheDocumentedRulesetIsValidAndGuardsEveryListeningPort) {
  const std::string rules = NftBlock(ReadFile(KORVA_OPERATIONS_DOC));
  ASSERT_FALSE(rules.empty()) << "no nft ruleset in docs/operations.md";
  // The POS listener, ScreenFeed's displays, TillGate's REST POS and the SOAP sensors.
  for (const int port : {static_cast<int>(NP6DefaultPort), 8000, 8081, static_cast<int>(SoapDefaultPort)})
    EXPECT_NE(rules.find(std::to_string(port)), std::string::npos) << "port " << port;
  EXPECT_NE(rules.find("limit rate over"), std::string::npos) << "no bound on new connections per source";

  if (RunCommand({"nft", "--version"}).ExitCode != 0) GTEST_SKIP() << "nft is not installed here";
  TempFolder folder;
  const std::string file = folder.Path() + "korva.nft";
  WriteFile(file, rules);
  const CommandResult check = RunCommand({"nft", "-c", "-f", file});
  if (check.ExitCode != 0 && check.Output.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "nft may not check rulesets here: " << check.Output;
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
}

}  // namespace
}  // namespace korva::test
