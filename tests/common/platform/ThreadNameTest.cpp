#include "common/platform/ThreadName.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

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
    std::thread([&] {
      SetCurrentThreadName(c.Name);
      seen = CurrentThreadName();
      std::ifstream file("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
      std::getline(file, comm);
    }).join();
    EXPECT_EQ(seen, c.Seen) << c.Name;
    EXPECT_EQ(comm, c.Seen) << c.Name;
  }
}

}  // namespace
}  // namespace korva
