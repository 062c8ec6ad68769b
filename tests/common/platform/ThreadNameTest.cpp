/*
 * Checks that naming the calling thread is read back the same through CurrentThreadName and
 * through the kernel's per-thread listing of the process, with a name longer than fifteen bytes
 * cut to its first fifteen.
 */
#include "common/platform/ThreadName.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/ProcStatus.h"

namespace korva {
namespace {

TEST(ThreadNameTest, NamesTheCallingThreadAsTheKernelShowsItCutToFifteenBytes) {
  struct Case {
    std::string Name, Seen;
  };
  const std::vector<Case> cases = {
      {"notify", "notify"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"a name far longer than the kernel keeps", "a name far long"},
  };
  for (const Case& c : cases) {
    std::string seen, comm;
    // Each case runs on a fresh thread, so every name is set once on a thread that ends with its
    // case.
    std::thread([&] {
      SetCurrentThreadName(c.Name);
      seen = CurrentThreadName();
      // The kernel's view of this thread, found by matching its thread id in the listing.
      for (const test::TThreadName& thread : test::ThreadNames(getpid()))
        if (thread.Id == gettid()) comm = thread.Name;
    }).join();
    EXPECT_EQ(seen, c.Seen) << c.Name;
    EXPECT_EQ(comm, c.Seen) << c.Name;
  }
}

}  // namespace
}  // namespace korva
