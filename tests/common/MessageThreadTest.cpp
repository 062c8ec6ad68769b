#include "common/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/DateTime.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::WaitFor;

// Records what it processed and disposed; fails on negative elements.
class TRecordingThread : public TMessageThread<int> {
 public:
  TRecordingThread() : TMessageThread<int>(nullptr) {}
  ~TRecordingThread() override { Shutdown(); }

  std::vector<int> Processed() {
    std::lock_guard lock(FLock);
    return FProcessed;
  }
  std::vector<int> Disposed() {
    std::lock_guard lock(FLock);
    return FDisposed;
  }
  std::atomic<bool> Block{false};

 protected:
  void ProcessElement(int& Element) override {
    while (Block) std::this_thread::yield();
    if (Element < 0) throw Exception("element " + std::to_string(Element) + " failed");
    std::lock_guard lock(FLock);
    FProcessed.push_back(Element);
  }
  void DisposeElement(int& Element) override {
    std::lock_guard lock(FLock);
    FDisposed.push_back(Element);
  }

 private:
  std::mutex FLock;  // guards FProcessed, FDisposed
  std::vector<int> FProcessed;
  std::vector<int> FDisposed;
};

TEST(MessageThreadTest, HandlesElementsFromSeveralProducersInPushOrderEachOnce) {
  TRecordingThread thread;
  std::mutex orderLock;
  std::vector<int> pushOrder;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard lock(orderLock);  // pins the order in which elements enter the queue
        pushOrder.push_back(p * 1000 + i);
        thread.PushElement(p * 1000 + i);
      }
    });
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(WaitFor([&] { return thread.Disposed().size() == 1000; }));
  EXPECT_EQ(thread.Processed(), pushOrder);
  EXPECT_EQ(thread.Disposed(), pushOrder);
  EXPECT_EQ(thread.QueueSize(), 0);
}

TEST(MessageThreadTest, IdleThreadWakesAtOnceWhenAnElementIsPushed) {
  TRecordingThread thread;
  // Let the thread reach its idle wait, then push: the element must not wait for the
  // poll interval. The bound is generous; the point is "not parked until the next poll".
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  thread.PushElement(7);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return thread.Processed().size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, QueueThreadIdleWait);
}

TEST(MessageThreadTest, FailingElementIsDisposedLoggedAndTheNextOneHandled) {
  const std::string logs = CombinePath(ProgramFolder(), "Logs");
  std::filesystem::create_directories(logs);
  const std::string errorFile =
      CombinePath(logs, "TRecordingThread_" + FormatDateTime("yymmdd", Now()) + ".log");
  const std::string before = ReadFile(errorFile);

  TRecordingThread thread;
  thread.PushElement(-5);
  thread.PushElement(6);
  ASSERT_TRUE(WaitFor([&] { return thread.Disposed().size() == 2; }));
  EXPECT_EQ(thread.Processed(), std::vector<int>{6});
  EXPECT_EQ(thread.Disposed(), (std::vector<int>{-5, 6}));

  const std::string added = ReadFile(errorFile).substr(before.size());
  ASSERT_GE(added.size(), 9u);
  // hhnnsszzz, then the tag and the message, CRLF.
  EXPECT_EQ(added.substr(9), " [ ERR ] : element -5 failed\r\n");
}

TEST(MessageThreadTest, ShutdownFinishesTheRunningDrainAndDisposesLateElementsUnprocessed) {
  auto thread = std::make_unique<TRecordingThread>();
  thread->Block = true;
  thread->PushElement(1);  // held in ProcessElement
  ASSERT_TRUE(WaitFor([&] { return thread->QueueSize() == 0; }));
  thread->PushElement(2);
  thread->PushElement(3);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    thread->Block = false;
  });
  // The running drain finishes the queue before the stop request is seen.
  thread->Shutdown();
  release.join();
  EXPECT_EQ(thread->Processed(), (std::vector<int>{1, 2, 3}));

  // Elements pushed after the end stay queued, unhandled, and are disposed at the end.
  thread->PushElement(4);
  EXPECT_EQ(thread->QueueSize(), 1);
  thread->Shutdown();
  EXPECT_EQ(thread->Processed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(thread->Disposed(), (std::vector<int>{1, 2, 3, 4}));
}

struct TCounted {
  explicit TCounted(std::atomic<int>& alive) : Alive(alive) { ++Alive; }
  ~TCounted() { --Alive; }
  std::atomic<int>& Alive;
};

class TCountedThread : public TObjectMessageThread<TCounted> {
 public:
  TCountedThread(bool owns, std::atomic<bool>& block)
      : TObjectMessageThread<TCounted>(nullptr, owns), FBlock(block) {}
  ~TCountedThread() override { Shutdown(); }
  std::atomic<int> ProcessedCount{0};

 protected:
  void ProcessElement(TCounted*& /*Element*/) override {
    while (FBlock) std::this_thread::yield();
    ++ProcessedCount;
  }

 private:
  std::atomic<bool>& FBlock;
};

TEST(MessageThreadTest, OwningThreadFreesEveryElementOnceAndNonOwningNever) {
  std::atomic<int> alive{0};
  std::atomic<bool> block{false};
  {
    TCountedThread owning(true, block);
    for (int i = 0; i < 10; ++i) owning.PushElement(new TCounted(alive));
    ASSERT_TRUE(WaitFor([&] { return owning.ProcessedCount == 10; }));
    ASSERT_TRUE(WaitFor([&] { return alive == 0; }));
  }
  {
    TCountedThread owning(true, block);
    owning.Shutdown();
    owning.PushElement(new TCounted(alive));  // after the end: freed unprocessed
  }
  EXPECT_EQ(alive, 0);
  std::vector<std::unique_ptr<TCounted>> kept;
  {
    TCountedThread borrowing(false, block);
    for (int i = 0; i < 3; ++i) {
      kept.push_back(std::make_unique<TCounted>(alive));
      borrowing.PushElement(kept.back().get());
    }
  }
  EXPECT_EQ(alive, 3);
}

}  // namespace
}  // namespace korva
