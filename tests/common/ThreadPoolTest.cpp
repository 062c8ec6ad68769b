#include "common/ThreadPool.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/Object.h"

extern "C" void ReleaseThreadPool();

namespace korva {
namespace {

TEST(ThreadPoolTest, JobsReportTheirEnd) {
  auto pool = GlobalThreadPool();
  auto done = pool->Run([] {});
  auto failed = pool->Run([] { throw Exception("no"); });
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(failed->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(done->Status(), TPoolJob::TStatus::Completed);
  EXPECT_EQ(failed->Status(), TPoolJob::TStatus::Exception);
}

extern "C" void ReleaseThreadPool();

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
  EXPECT_EQ(GlobalThreadPool()->Run([] {})->WaitFor(std::chrono::seconds(10)), true);
}

}  // namespace
}  // namespace korva
