/*
 * Tests the process helpers: SplitCommandLine breaks a command line into arguments, and TProcess
 * starts one program per object, waits within a bound in milliseconds, reports an exit code, ends
 * the process or its whole group, and collects a process its object leaves running. What has ended
 * is checked through /proc entries, process states and thread names, each awaited with WaitFor.
 */
#include "common/platform/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/ProcStatus.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

TEST(SplitCommandLineTest, SplitsAtBlanksAndKeepsQuotedTextTogether) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(SplitCommandLine(""), Args{});
  EXPECT_EQ(SplitCommandLine("  a \t b  "), (Args{"a", "b"}));
  EXPECT_EQ(SplitCommandLine("\"a b\" c"), (Args{"a b", "c"}));
  EXPECT_EQ(SplitCommandLine("x\"a b\"y"), (Args{"xa by"}));
  // Inside quotes, a doubled quote gives one literal quote: "say ""hi""" becomes say "hi".
  EXPECT_EQ(SplitCommandLine("\"say \"\"hi\"\"\""), (Args{"say \"hi\""}));
  // A backslash escapes a quote, but before any other character it stays as it is.
  EXPECT_EQ(SplitCommandLine("a\\\"b c\\d"), (Args{"a\"b", "c\\d"}));
  EXPECT_EQ(SplitCommandLine("\"\" x"), (Args{"", "x"}));
  // Nothing is expanded as a shell would: variables, separators, pipes and wildcards stay literal
  // in one argument.
  EXPECT_EQ(SplitCommandLine("$HOME;ls|*"), (Args{"$HOME;ls|*"}));
}

TEST(ProcessTest, StartsWaitsAndReportsTheExitCode) {
  TProcess process;
  ASSERT_TRUE(process.Start("/bin/sh", {"-c", "exit 5"}, ""));
  EXPECT_GT(process.Id(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(process.Wait(10000, code));
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(process.Ended());
  // A second Start on an object that has already run a process fails.
  EXPECT_FALSE(process.Start("/bin/true", {}, ""));  // one process per object
}

TEST(ProcessTest, TerminateEndsTheProcessWithTheSignalInItsExitCode) {
  TProcess process;
  ASSERT_TRUE(process.Start("/bin/sleep", {"30"}, ""));
  uint32_t code = 0;
  EXPECT_FALSE(process.Wait(50, code));
  EXPECT_TRUE(process.Terminate());
  // A bound of 0 does not wait, yet it succeeds here because the process has already ended once
  // Terminate returns.
  ASSERT_TRUE(process.Wait(0, code));
  // A process ended by a signal reports 128 plus the signal's number, here SIGKILL's 9.
  EXPECT_EQ(code, 128u + 9u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(process.Id())));
}

// TerminateGroup ends what the process started (its group) with it, whether the process
// still runs or has ended by itself and left its child behind.
TEST(ProcessTest, TerminateGroupEndsWhatTheProcessStartedWithIt) {
  const struct {
    const char* Name;
    const char* Shell;  // "%" stands for the child's unique sleep time
    bool Running;       // what TerminateGroup answers
  } cases[] = {
      {"waits for its child", "sleep % & wait", true},
      {"ended, its child left", "sleep % &", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The child's sleep time is unique to this test process and case, so ProcessesNaming finds
    // only this child: pid 4242 in the first case gives 100000 + 4242 = 104242, then "0" and "s",
    // so "1042420s".
    const std::string time = std::to_string(100000 + getpid() % 100000) + std::to_string(n++) + "s";
    std::string shell = c.Shell;
    shell.replace(shell.find('%'), 1, time);
    TProcess process;
    ASSERT_TRUE(process.Start("/bin/sh", {"-c", shell}, ""));
    ASSERT_TRUE(test::WaitFor([&] { return test::ProcessesNaming(time).size() == 1; }));
    if (!c.Running) {
      // A zombie shell has ended without being collected, which leaves its child behind;
      // TerminateGroup then answers false.
      ASSERT_TRUE(test::WaitFor([&] { return test::ProcStatusField(process.Id(), "State").starts_with("Z"); }));
    }
    EXPECT_EQ(process.TerminateGroup(), c.Running);
    EXPECT_TRUE(process.Ended());
    EXPECT_TRUE(test::WaitFor([&] { return test::ProcessesNaming(time).empty(); })) << "the child still runs";
  }
  TProcess never;
  // An object never started has no group to end.
  EXPECT_FALSE(never.TerminateGroup());
}

TEST(ProcessTest, InheritsNoDescriptorsBeyondTheStandardOnes) {
  test::TempFolder folder;
  const std::string out = folder / "fds.txt";
  TProcess process;
  ASSERT_TRUE(process.Start("/bin/sh", {"-c", "ls /proc/self/fd > '" + out + "'"}, folder.Path()));
  uint32_t code = 1;
  ASSERT_TRUE(process.Wait(10000, code));
  EXPECT_EQ(code, 0u);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(test::ReadFile(out), "0\n1\n2\n3\n");
}

TEST(ProcessTest, AProcessLeftRunningIsCollectedAfterItsObjectGoes) {
  pid_t pid = 0;
  {
    TProcess process;
    ASSERT_TRUE(process.Start("/bin/sh", {"-c", "exit 0"}, ""));
    // The object goes without Wait, so the process is still its own to collect.
    pid = process.Id();
  }
  // No zombie stays: the entry of the process disappears once it is collected.
  EXPECT_TRUE(
      test::WaitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// The collector of a process left running is a thread of its own, named for top -H; it
// ends with the process.
TEST(ProcessTest, TheCollectorOfAProcessLeftRunningIsNamedAndEndsWithIt) {
  const auto collectors = [] {
    const std::vector<test::TThreadName> threads = test::ThreadNames(getpid());
    return std::count_if(threads.begin(), threads.end(), [](const test::TThreadName& t) { return t.Name == "proc-reap"; });
  };
  const auto before = collectors();
  pid_t pid = 0;
  {
    TProcess process;
    ASSERT_TRUE(process.Start("/bin/sleep", {"30"}, ""));
    pid = process.Id();
  }
  EXPECT_TRUE(test::WaitFor([&] { return collectors() == before + 1; }));
  // The process is ended directly, not through its object, and its collector thread must still
  // notice and end.
  kill(pid, SIGKILL);
  EXPECT_TRUE(test::WaitFor([&] { return collectors() == before; }));
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(ProcessTest, AMissingProgramDoesNotStart) {
  TProcess process;
  EXPECT_FALSE(process.Start("/nonexistent/program", {}, ""));
  EXPECT_FALSE(process.Started());
  EXPECT_FALSE(process.LastError().empty());
}

}  // namespace
}  // namespace korva
