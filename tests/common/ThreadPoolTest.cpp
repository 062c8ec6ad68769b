#include "common/ThreadPool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "common/Object.h"
#include "common/platform/ThreadPriority.h"
#include "support/TempFolder.h"

extern "C" void ReleaseThreadPool();

namespace korva {
namespace {

TEST(ThreadPoolTest, JobsReportTheirEnd) {
  auto pool = GlobalThreadPool();
  auto done = pool->Run([] {});
  auto failed = pool->Run([] { throw Exception("no"); });
  ASSERT_TRUE(done->WaitFor(test::kExpectedWithin));
  ASSERT_TRUE(failed->WaitFor(test::kExpectedWithin));
  EXPECT_EQ(done->Status(), TPoolJob::TStatus::Completed);
  EXPECT_EQ(failed->Status(), TPoolJob::TStatus::Exception);
}

// Jobs (the scheduled backups) run at the lowest disk priority, so the order road's disk
// work goes first, and at the CPU priority of the thread that made them: a job holds locks
// the road needs (the C library's arenas), and a lowered one would keep them while it
// waits for the processor. The threads that made them keep their priorities.
TEST(ThreadPoolTest, JobsRunAtTheBackgroundDiskPriorityAndTheNormalCpuPriority) {
  const auto priorities = [] {
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, thread);
    return std::pair{nice, io};
  };
  const std::pair<int, long> own = priorities();
  std::pair<int, long> seen{};
  auto job = GlobalThreadPool()->Run([&] { seen = priorities(); });
  ASSERT_TRUE(job->WaitFor(test::kExpectedWithin));
  EXPECT_EQ(seen.first, own.first);
  EXPECT_EQ(seen.second, (2 /* best effort */ << 13) | BackgroundIoLevel);
  EXPECT_EQ(priorities(), own);
}

TEST(ThreadPoolTest, ReleaseWaitsForRunningJobsAndASecondCallDoesNothing) {
  std::atomic<bool> finished{false};
  auto job = GlobalThreadPool()->Run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  ReleaseThreadPool();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(job->Ended());
  ReleaseThreadPool();
  EXPECT_EQ(GlobalThreadPool()->Run([] {})->WaitFor(test::kExpectedWithin), true);
}

}  // namespace
}  // namespace korva
