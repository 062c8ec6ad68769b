#include "common/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "common/DateTime.h"
#include "common/Object.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::WaitFor;

// An element that reports its destruction, so tests see when it was disposed of.
struct TTracked {
  TTracked(int value, std::function<void(int)> onDestroy) : Value(value), OnDestroy(std::move(onDestroy)) {}
  ~TTracked() { OnDestroy(Value); }
  int Value;
  std::function<void(int)> OnDestroy;
};

// A handler object: records what it processed and what was destroyed; fails on negative
// elements; can be held inside ProcessElement.
class TRecordingHandler : public TObject {
 public:
  void ProcessElement(std::unique_ptr<TTracked>& Element) {
    while (Block) std::this_thread::yield();
    if (Element->Value < 0) throw Exception("element " + std::to_string(Element->Value) + " failed");
    std::lock_guard lock(FLock);
    FProcessed.push_back(Element->Value);
  }
  std::unique_ptr<TTracked> Make(int value) {
    return std::make_unique<TTracked>(value, [this](int v) {
      std::lock_guard lock(FLock);
      FDisposed.push_back(v);
    });
  }
  std::vector<int> Processed() {
    std::lock_guard lock(FLock);
    return FProcessed;
  }
  std::vector<int> Disposed() {
    std::lock_guard lock(FLock);
    return FDisposed;
  }
  std::atomic<bool> Block{false};

 private:
  std::mutex FLock;  // guards FProcessed, FDisposed
  std::vector<int> FProcessed;
  std::vector<int> FDisposed;
};

using TTrackedThread = TMessageThread<std::unique_ptr<TTracked>>;

TEST(MessageThreadTest, HandlesElementsFromSeveralProducersInPushOrderEachOnceThenDisposesThem) {
  TRecordingHandler handler;
  TTrackedThread thread(handler);
  std::mutex orderLock;
  std::vector<int> pushOrder;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard lock(orderLock);  // pins the order in which elements enter the queue
        pushOrder.push_back(p * 1000 + i);
        thread.PushElement(handler.Make(p * 1000 + i));
      }
    });
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(WaitFor([&] { return handler.Disposed().size() == 1000; }));
  EXPECT_EQ(handler.Processed(), pushOrder);
  EXPECT_EQ(handler.Disposed(), pushOrder);
  EXPECT_EQ(thread.QueueSize(), 0);
}

TEST(MessageThreadTest, IdleThreadWakesAtOnceWhenAnElementIsPushed) {
  std::atomic<int> handled{0};
  TMessageThread<int> thread("TIdle", [&](int&) { ++handled; });
  // Let the thread reach its idle wait, then push: the element must not wait for the
  // poll interval. The bound is generous; the point is "not parked until the next poll".
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  thread.PushElement(7);
  ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, QueueThreadIdleWait);
}

TEST(MessageThreadTest, BatchedThreadHandlesEveryElementInPushOrderWithoutBeingWokenPerPush) {
  std::mutex lock;
  std::vector<int> handled;
  TMessageThread<int> thread(
      "TBatched",
      [&](int& e) {
        std::lock_guard guard(lock);
        handled.push_back(e);
      },
      TExitMode::ProcessQueued, TWakeMode::Batched);
  auto count = [&] {
    std::lock_guard guard(lock);
    return handled.size();
  };
  thread.PushElement(0);  // found at the next look, no wake-up needed
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  const int total = static_cast<int>(QueueThreadBatchSize) * 3;
  for (int i = 1; i < total; ++i) thread.PushElement(i);
  thread.Wake();
  ASSERT_TRUE(WaitFor([&] { return count() == static_cast<size_t>(total); }));
  std::vector<int> expected(total);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard guard(lock);
  EXPECT_EQ(handled, expected);
}

TEST(MessageThreadTest, FailingElementIsDisposedLoggedUnderTheHandlersNameAndTheNextOneHandled) {
  const std::string logs = CombinePath(ProgramFolder(), "Logs");
  std::filesystem::create_directories(logs);
  const std::string errorFile =
      CombinePath(logs, "TRecordingHandler_" + FormatDateTime("yymmdd", Now()) + ".log");
  const std::string before = ReadFile(errorFile);

  TRecordingHandler handler;
  TTrackedThread thread(handler);
  EXPECT_EQ(thread.ClassName(), "TRecordingHandler");
  thread.PushElement(handler.Make(-5));
  thread.PushElement(handler.Make(6));
  ASSERT_TRUE(WaitFor([&] { return handler.Disposed().size() == 2; }));
  EXPECT_EQ(handler.Processed(), std::vector<int>{6});
  EXPECT_EQ(handler.Disposed(), (std::vector<int>{-5, 6}));

  const std::string added = ReadFile(errorFile).substr(before.size());
  ASSERT_GE(added.size(), 9u);
  // hhnnsszzz, then the tag and the message, CRLF.
  EXPECT_EQ(added.substr(9), " [ ERR ] : element -5 failed\r\n");
}

TEST(MessageThreadTest, ShutdownFinishesTheRunningDrainAndLateElementsAreDestroyedUnprocessed) {
  TRecordingHandler handler;
  auto thread = std::make_unique<TTrackedThread>(handler);
  handler.Block = true;
  thread->PushElement(handler.Make(1));  // held in ProcessElement
  ASSERT_TRUE(WaitFor([&] { return thread->QueueSize() == 0; }));
  thread->PushElement(handler.Make(2));
  thread->PushElement(handler.Make(3));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handler.Block = false;
  });
  // The running drain finishes the queue before the stop request is seen.
  thread->Shutdown();
  release.join();
  EXPECT_EQ(handler.Processed(), (std::vector<int>{1, 2, 3}));

  // Elements pushed after the end stay queued, unhandled, until the thread object goes.
  thread->PushElement(handler.Make(4));
  EXPECT_EQ(thread->QueueSize(), 1);
  thread->Shutdown();
  EXPECT_EQ(thread->QueueSize(), 1);
  thread.reset();
  EXPECT_EQ(handler.Processed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(handler.Disposed(), (std::vector<int>{1, 2, 3, 4}));
}

// Nothing is handled under the queue lock, so a handler may push to its own thread.
TEST(MessageThreadTest, HandlerMayPushToItsOwnThread) {
  std::atomic<int> handled{0};
  TMessageThread<int>* self = nullptr;
  auto thread = std::make_unique<TMessageThread<int>>("TSelfFeeding", [&](int& Element) {
    ++handled;
    if (Element > 0) self->PushElement(Element - 1);
  });
  self = thread.get();
  thread->PushElement(50);
  ASSERT_TRUE(WaitFor([&] { return handled == 51; }));
  EXPECT_EQ(thread->QueueSize(), 0);
}

TEST(MessageThreadTest, RecordsAreCopiedIn) {
  std::mutex lock;
  std::vector<std::string> seen;
  {
    TMessageThread<std::string> thread("TCopying", [&](std::string& Element) {
      std::lock_guard guard(lock);
      seen.push_back(Element);
    });
    std::string text = "first";
    thread.PushElement(text);
    text = "changed";
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard guard(lock);
      return seen.size() == 1;
    }));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace korva
