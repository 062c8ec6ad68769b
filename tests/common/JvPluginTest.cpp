/*
 * Exercises TJvPlugIn on its own. Initialize stores its manager and file and asks OnInitialize,
 * unassigned handlers do nothing, broadcasts go only through host hooks, and the command
 * collection names unnamed commands.
 */
#include "common/JvPlugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(JvPlugInTest, InitializeKeepsHostAndAsksTheHandler) {
  TJvPlugIn plugIn;
  EXPECT_EQ(plugIn.InstanceCount(), 1);
  EXPECT_TRUE(plugIn.FileName().empty());
  TComponent manager;
  EXPECT_TRUE(plugIn.Initialize(&manager, nullptr, "/x/A.so"));  // no handler: allowed
  EXPECT_EQ(plugIn.Manager(), &manager);
  EXPECT_EQ(plugIn.FileName(), "/x/A.so");

  plugIn.SetOnInitialize([](TObject*, bool& AllowLoad) { AllowLoad = false; });
  // A refusing handler makes Initialize return false.
  EXPECT_FALSE(plugIn.Initialize(&manager, nullptr, "/x/A.so"));
}

TEST(JvPlugInTest, UnassignedHandlersDoNothing) {
  TJvPlugIn plugIn;
  plugIn.SendPluginMessage(8, "{}");
  plugIn.BroadcastMsgToALL(8, "{}");
  plugIn.BroadcastMsgToALLObj(8, "{}", nullptr);
  plugIn.Configure();

  std::vector<std::string> seen;
  plugIn.SetOnPluginMessage([&](TObject* Sender, int Code, const std::string& Text) {
    EXPECT_EQ(Sender, &plugIn);
    seen.push_back(std::to_string(Code) + Text);
  });
  plugIn.SetOnConfigure([&](TObject*) { seen.push_back("configure"); });
  plugIn.SendPluginMessage(8, "{}");
  plugIn.Configure();
  EXPECT_EQ(seen, (std::vector<std::string>{"8{}", "configure"}));

  // The broadcasts' host hooks are still unassigned: a broadcast reaches no handler of the
  // plug-in's own, and the object one neither.
  plugIn.SetOnPluginMessageWithObj([&](TObject*, int Code, const std::string&, TObject*) {
    seen.push_back("obj" + std::to_string(Code));
  });
  // Broadcasts never call the plug-in's own OnPluginMessage or OnPluginMessageWithObj, so seen
  // stays unchanged.
  plugIn.BroadcastMsgToALL(9, "{}");
  plugIn.BroadcastMsgToALLObj(9, "{}", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"8{}", "configure"}));
}

TEST(JvPlugInTest, UnnamedCommandsTakeTheFirstFreeNumber) {
  TJvPlugIn plugIn;
  auto& commands = plugIn.Commands();
  // Unnamed commands get Command plus the lowest free number, counting from 1.
  EXPECT_EQ(commands.Add().Name, "Command1");
  EXPECT_EQ(commands.Add().Name, "Command2");
  EXPECT_EQ(commands.Add("Mine").Name, "Mine");

  TJvPlugIn other;
  other.Commands().Add("Command1");
  // Name clashes ignore case: command2 takes the number 2, so the next free one is 3.
  other.Commands().Add("command2");
  EXPECT_EQ(other.Commands().Add().Name, "Command3");

  // SetCommands takes over the other collection's items with their names and order.
  plugIn.SetCommands(other.Commands());
  ASSERT_EQ(plugIn.Commands().Count(), 3);
  EXPECT_EQ(plugIn.Commands().Items(1).Name, "command2");
}

}  // namespace
}  // namespace korva
