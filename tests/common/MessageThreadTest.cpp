#include "common/MessageThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "common/DateTime.h"
#include "common/Object.h"
#include "common/platform/Paths.h"
#include "common/platform/ThreadName.h"
#include "support/ProcStatus.h"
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

// Queues Queued elements behind one that holds the worker, then ends the thread: returns
// how many of them the exit handled, each taking Each.
int HandledAtExit(TQueueOptions<int> Options, int Queued, std::chrono::milliseconds Each) {
  std::atomic<int> processed{0};
  std::atomic<bool> block{true};
  {
    TMessageThread<int> thread(
        "TSlowExit",
        [&](int&) {
          while (block) std::this_thread::yield();
          std::this_thread::sleep_for(Each);
          ++processed;
        },
        TExitMode::ProcessQueued, TWakeMode::OnPush, std::move(Options));
    thread.PushElement(0);
    EXPECT_TRUE(WaitFor([&] { return thread.QueueSize() == 0; }));
    for (int i = 1; i <= Queued; ++i) thread.PushElement(i);
    thread.RequestShutdown();
    block = false;
  }
  return processed;
}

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

TEST(MessageThreadTest, WorkerCarriesItsThreadNameOrItsClassNameCutToFifteenBytes) {
  struct Case {
    std::string ClassName, ThreadName, Seen;
  };
  const std::vector<Case> cases = {
      {"TPluginNotificationThread", "notify", "notify"},
      {"TNP6CopyWriter", "", "NP6CopyWriter"},
      {"TPluginNotificationThread", "", "PluginNotificat"},
      {"Plain", "", "Plain"},
      {"TAny", "a-name-of-twenty-bytes", "a-name-of-twent"},
  };
  for (const Case& c : cases) {
    std::mutex lock;
    std::string seen;
    TQueueOptions<int> options;
    options.ThreadName = c.ThreadName;
    TMessageThread<int> thread(
        c.ClassName,
        [&](int&) {
          std::lock_guard guard(lock);
          seen = CurrentThreadName();
        },
        TExitMode::DisposeQueued, TWakeMode::OnPush, options);
    thread.PushElement(1);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard guard(lock);
      return !seen.empty();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, c.Seen) << c.ClassName << " / " << c.ThreadName;
  }
}

// An idle worker sleeps until an element is pushed: nothing wakes it while nothing comes
// (no poll: its count of voluntary context switches stays as it was), and a push does.
// How soon a push is handled is a figure of bench/ (PluginNotificationBench).
TEST(MessageThreadTest, IdleThreadSleepsUntilAnElementIsPushed) {
  using namespace std::chrono_literals;
  std::atomic<int> handled{0};
  TMessageThread<int> thread("TIdle", [&](int&) { ++handled; });
  pid_t worker = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (const test::TThreadName& task : test::ThreadNames(getpid()))
      if (task.Name == "Idle") worker = task.Id;
    return worker != 0 && test::ProcStatusField(worker, "State").starts_with("S");
  }));
  const std::string switches = test::ProcStatusField(worker, "voluntary_ctxt_switches");
  ASSERT_FALSE(switches.empty());
  std::this_thread::sleep_for(300ms);  // what a poll would wake it for
  EXPECT_EQ(test::ProcStatusField(worker, "voluntary_ctxt_switches"), switches) << "the idle worker woke";
  thread.PushElement(7);
  EXPECT_TRUE(WaitFor([&] { return handled == 1; }));
}

TEST(MessageThreadTest, HeldWakesWakeTheirWorkersWhenTheScopeEndsAndAtOnceScopesWakeAsUsual) {
  std::atomic<int> bookkeeping{0}, road{0};
  TMessageThread<int> bookkeeper("TBookkeeper", [&](int&) { ++bookkeeping; });
  TMessageThread<int> announcer("TAnnouncer", [&](int&) { ++road; });
  // Let both workers reach their idle wait: one that has not would find the queue without
  // being woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    TDeferredWakes held;
    bookkeeper.PushElement(1);
    bookkeeper.PushElement(2);  // queued behind the first, nothing more to wake
    {
      TDeferredWakes atOnce(TWakes::AtOnce);
      announcer.PushElement(3);
      ASSERT_TRUE(WaitFor([&] { return road == 1; }));
    }
    // The bookkeeper's elements are queued, but it sleeps until the scope ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bookkeeping, 0);
    EXPECT_EQ(bookkeeper.QueueSize(), 2);
  }
  ASSERT_TRUE(WaitFor([&] { return bookkeeping == 2; }));
}

TEST(MessageThreadTest, AHeldWakeOutlivingItsThreadObjectIsHarmless) {
  TDeferredWakes held;
  {
    TMessageThread<int> gone("TGone", [](int&) {});
    gone.PushElement(1);
  }  // stopped and destroyed with its wake still held
}

// A batched worker lets elements gather before it handles them: a run of pushes is handled
// in a few rounds (each ends with the queue emptied), not one round per push.
TEST(MessageThreadTest, BatchedThreadHandlesEveryElementInPushOrderWithoutBeingWokenPerPush) {
  struct THandler {
    void ProcessElement(int& e) {
      std::lock_guard guard(Lock);
      Handled.push_back(e);
    }
    void QueueEmptied() { ++Rounds; }
    std::string ClassName() const { return "TBatched"; }
    size_t Count() {
      std::lock_guard guard(Lock);
      return Handled.size();
    }
    std::mutex Lock;
    std::vector<int> Handled;  // guarded by Lock
    std::atomic<int> Rounds{0};
  } handler;
  TMessageThread<int> thread(handler, TExitMode::ProcessQueued, TWakeMode::Batched);
  thread.PushElement(0);  // found at the next look, no wake-up needed
  ASSERT_TRUE(WaitFor([&] { return handler.Count() == 1 && handler.Rounds == 1; }));
  const int total = static_cast<int>(QueueThreadBatchSize) * 3;
  for (int i = 1; i < total; ++i) thread.PushElement(i);
  thread.Wake();
  ASSERT_TRUE(WaitFor([&] { return handler.Count() == static_cast<size_t>(total); }));

  // Pushes a millisecond apart: a worker woken by each would handle each in a round of its
  // own; gathering, every round after the first waits out QueueThreadBatchWait, so the
  // rounds are bounded by the time the pushes took, however loaded the machine.
  const int roundsBefore = handler.Rounds;
  const auto begun = std::chrono::steady_clock::now();
  constexpr int kSpaced = 50;
  for (int i = total; i < total + kSpaced; ++i) {
    thread.PushElement(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.Wake();
  ASSERT_TRUE(WaitFor([&] { return handler.Count() == static_cast<size_t>(total + kSpaced); }));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LE(handler.Rounds - roundsBefore, 2 + took / QueueThreadBatchWait);

  std::vector<int> expected(total + kSpaced);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard guard(handler.Lock);
  EXPECT_EQ(handler.Handled, expected);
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

TEST(MessageThreadTest, ShutdownEndsAfterTheCurrentElementAndDisposesTheRestUnprocessedAndCounted) {
  TRecordingHandler handler;
  std::vector<std::string> reports;
  TQueueOptions<std::unique_ptr<TTracked>> options;
  options.ReportDrops = [&](const std::string& Text) { reports.push_back(Text); };
  auto thread = std::make_unique<TTrackedThread>(handler, TExitMode::DisposeQueued, TWakeMode::OnPush, options);
  handler.Block = true;
  thread->PushElement(handler.Make(1));  // held in ProcessElement
  ASSERT_TRUE(WaitFor([&] { return thread->QueueSize() == 0; }));
  thread->PushElement(handler.Make(2));
  thread->PushElement(handler.Make(3));
  thread->RequestShutdown();
  handler.Block = false;
  thread->Shutdown();
  EXPECT_EQ(handler.Processed(), (std::vector<int>{1}));
  EXPECT_EQ(handler.Disposed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reports, std::vector<std::string>{"Stopped : 2 queued element(s) dropped unhandled"});

  // Elements pushed after the end stay queued, unhandled, until the thread object goes.
  thread->PushElement(handler.Make(4));
  EXPECT_EQ(thread->QueueSize(), 1);
  thread->Shutdown();
  EXPECT_EQ(thread->QueueSize(), 1);
  thread.reset();
  EXPECT_EQ(handler.Processed(), (std::vector<int>{1}));
  EXPECT_EQ(handler.Disposed(), (std::vector<int>{1, 2, 3, 4}));
}

// A thread that handles what is queued at exit does so for a bounded time only; the rest
// is disposed of and counted.
TEST(MessageThreadTest, ExitProcessingIsBoundedAndWhatItLeavesIsCounted) {
  std::vector<std::string> reports;
  TQueueOptions<int> options;
  options.ReportDrops = [&](const std::string& Text) { reports.push_back(Text); };
  constexpr int kQueued = 40;
  const int processed =
      HandledAtExit(options, kQueued, std::chrono::milliseconds(QueueThreadExitProcessMs / 20));
  ASSERT_EQ(reports.size(), 1u);
  const int unhandled = kQueued + 1 - processed;
  EXPECT_GT(unhandled, 0);
  EXPECT_EQ(reports[0], "Stopped : " + std::to_string(unhandled) + " queued element(s) dropped unhandled");
}

// Once the program's end begins, the exits share its one bound, whatever each allows
// itself: a thread that may handle its queue for a minute stops handling within the end's
// bound. (The end cannot be undone: this test runs in a process of its own under ctest.)
TEST(MessageThreadTest, TheProgramsEndBoundsEveryExitTogether) {
  EXPECT_EQ(ProgramEndMsLeft(60000), 60000u);
  const std::stop_token longWork = ProgramEndStopToken();
  EXPECT_FALSE(longWork.stop_requested());
  BeginProgramEnd();
  EXPECT_TRUE(longWork.stop_requested());  // long work (a backup) gives up
  EXPECT_LE(ProgramEndMsLeft(60000), ProgramEndBoundMs);
  EXPECT_EQ(ProgramEndMsLeft(100), 100u);

  TQueueOptions<int> options;
  options.ExitProcessMs = 60000;
  options.ReportDrops = [](const std::string&) {};
  constexpr int kQueued = 100;  // 10 s of work
  EXPECT_LT(HandledAtExit(options, kQueued, std::chrono::milliseconds(100)),
            kQueued * static_cast<int>(ProgramEndBoundMs) / 10000 + 10);
}

struct TBoundCase {
  const char* Name;
  size_t MaxElements;
  size_t MaxBytes;
  std::vector<std::string> Pushed;
  std::vector<std::string> Kept;  // what the worker then handles, in order
  TFullPolicy Full = TFullPolicy::DropOldest;
};

// A queue worker held in its first element ("held") while a test pushes the others; once
// released it records what it handles, in order.
class THeldWorker {
 public:
  THeldWorker(const char* Name, TQueueOptions<std::string> Options)
      : FThread(
            Name,
            [this](std::string& e) {
              while (FBlock) std::this_thread::yield();
              std::lock_guard guard(FLock);
              FHandled.push_back(e);
            },
            TExitMode::DisposeQueued, TWakeMode::OnPush, std::move(Options)) {}

  // Pushes "held"; true once the worker holds it and the queue behind it is empty.
  bool Hold() {
    return FThread.PushElement("held") && WaitFor([&] { return FThread.QueueSize() == 0; });
  }
  // Lets the worker go; what it handled once that is Count elements (fewer when it
  // handles no more within the wait).
  std::vector<std::string> Release(size_t Count) {
    FBlock = false;
    WaitFor([&] {
      std::lock_guard guard(FLock);
      return FHandled.size() >= Count;
    });
    std::lock_guard guard(FLock);
    return FHandled;
  }
  TMessageThread<std::string>& Thread() { return FThread; }

 private:
  std::mutex FLock;  // guards FHandled
  std::vector<std::string> FHandled;
  std::atomic<bool> FBlock{true};
  TMessageThread<std::string> FThread;  // last: its worker uses the fields above
};

class MessageThreadBoundTest : public ::testing::TestWithParam<TBoundCase> {};

// The worker is held in the element "held" while the others are pushed; then it handles
// what the bounds kept. Elements starting with '8' coalesce by their whole text. Dropping
// the oldest keeps every push and reports the drops; refusing keeps the queue and says
// false to each push that does not fit beside the queued elements and the one in hand.
TEST_P(MessageThreadBoundTest, KeepsWhatTheBoundsAndThePolicyKeepAndCountsTheDrops) {
  const TBoundCase& c = GetParam();
  std::mutex lock;  // guards reports
  std::vector<std::string> reports;
  TQueueOptions<std::string> options;
  options.MaxElements = c.MaxElements;
  options.MaxBytes = c.MaxBytes;
  options.Full = c.Full;
  options.SizeOf = [](const std::string& e) { return e.size(); };
  options.CoalesceKey = [](const std::string& e) { return e.starts_with('8') ? e : std::string(); };
  options.ReportDrops = [&](const std::string& Text) {
    std::lock_guard guard(lock);
    reports.push_back(Text);
  };
  THeldWorker worker("TBounded", options);
  TMessageThread<std::string>& thread = worker.Thread();
  ASSERT_TRUE(worker.Hold());
  EXPECT_EQ(thread.Pending(), 1u) << "the element in hand";
  std::vector<std::string> accepted;
  for (const std::string& e : c.Pushed)
    if (thread.PushElement(e)) accepted.push_back(e);
  EXPECT_EQ(accepted, c.Full == TFullPolicy::RefuseNew ? c.Kept : c.Pushed);
  const uint64_t dropped = thread.DroppedCount();
  if (c.Full == TFullPolicy::RefuseNew) EXPECT_EQ(dropped, 0u);
  std::vector<std::string> expected{"held"};
  expected.insert(expected.end(), c.Kept.begin(), c.Kept.end());
  EXPECT_EQ(worker.Release(expected.size()), expected);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    return reports.size() == (dropped ? 1u : 0u);
  }));
  std::lock_guard guard(lock);
  if (dropped) {
    EXPECT_EQ(reports[0], QueueFullText(dropped, c.MaxElements, c.MaxBytes));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, MessageThreadBoundTest,
    ::testing::Values(
        TBoundCase{"ElementsDropOldest", 3, 1000, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}},
        TBoundCase{"BytesDropOldest", 100, 5, {"aa", "bb", "cc", "dd"}, {"cc", "dd"}},
        TBoundCase{"OneElementOverTheBytesIsKeptAlone", 100, 4, {"aa", "bbbbbbbb"}, {"bbbbbbbb"}},
        TBoundCase{"WithinBoundsNothingDrops", 4, 100, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
        // A change of a workstation replaces its queued change and goes behind the newest
        // documents; keyless elements are dropped before any change.
        TBoundCase{"ChangesCoalescePerKey", 100, 1000, {"doc1", "8:1", "doc2", "8:2", "8:1"}, {"doc1", "doc2", "8:2", "8:1"}},
        TBoundCase{"ChangesSurviveAFloodOfDocuments", 3, 1000,
                   {"8:1", "doc1", "8:2", "doc2", "doc3", "doc4", "8:1"}, {"8:2", "doc4", "8:1"}},
        TBoundCase{"OnlyChangesLeftTheOldestGoes", 2, 1000, {"8:1", "8:2", "8:3"}, {"8:2", "8:3"}},
        TBoundCase{"ElementsRefuseNew", 3, 1000, {"a", "b", "c", "d", "e"}, {"a", "b", "c"}, TFullPolicy::RefuseNew},
        // "held" (4 bytes) is in hand: 10 bytes leave room for 6 more.
        TBoundCase{"BytesRefuseNewBesideTheElementInHand", 100, 10, {"aaa", "bbbb", "c", "dd"}, {"aaa", "c", "dd"},
                   TFullPolicy::RefuseNew},
        TBoundCase{"OneElementOverTheBytesIsRefused", 100, 6, {"bbbbbbbb", "a"}, {"a"}, TFullPolicy::RefuseNew}),
    [](const auto& info) { return std::string(info.param.Name); });

// An element that replaces its queued twin can take over what the twin said (Merge), and
// the bytes it counts are those of the merged element.
TEST(MessageThreadTest, AReplacedTwinIsMergedIntoItsSuccessor) {
  TQueueOptions<std::string> options;
  options.MaxBytes = 12;
  options.SizeOf = [](const std::string& e) { return e.size(); };
  options.CoalesceKey = [](const std::string& e) { return e.substr(0, e.find(':')); };
  options.Merge = [](const std::string& Older, std::string& Newer) { Newer += Older.substr(Older.find(':') + 1); };
  THeldWorker worker("TMerging", options);
  TMessageThread<std::string>& thread = worker.Thread();
  ASSERT_TRUE(worker.Hold());
  for (const std::string e : {"a:1", "b:1", "a:2", "a:3"}) thread.PushElement(e);
  EXPECT_EQ(thread.DroppedCount(), 0u) << "within the bytes: a:321 and b:1";
  thread.PushElement("c:1234");  // over the bytes: the oldest, b:1, goes
  EXPECT_EQ(worker.Release(3), (std::vector<std::string>{"held", "a:321", "c:1234"}));
}

// With turns, each producer's elements are handled in its order and the producers in
// rotation; a producer holds at most its share of the room (the queue's bound divided by
// the others waiting plus two), so a newcomer finds room beside a flood.
TEST(MessageThreadTest, TurnsTakeEachProducerInRotationAndGiveEachAFairShare) {
  TQueueOptions<std::string> options;
  options.MaxElements = 12;
  options.Full = TFullPolicy::RefuseNew;
  options.TurnKey = [](const std::string& e) { return e.substr(0, 1); };
  THeldWorker worker("TTurns", options);
  TMessageThread<std::string>& thread = worker.Thread();
  ASSERT_TRUE(worker.Hold());
  const auto push = [&thread](char Producer, int Count) {
    std::vector<std::string> accepted;
    for (int i = 1; i <= Count; ++i)
      if (std::string e = Producer + std::to_string(i); thread.PushElement(e)) accepted.push_back(e);
    return accepted;
  };
  EXPECT_EQ(push('a', 20), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6"})) << "alone: half";
  EXPECT_EQ(push('b', 20), (std::vector<std::string>{"b1", "b2", "b3", "b4"})) << "beside one: a third";
  EXPECT_EQ(push('c', 20), (std::vector<std::string>{"c1", "c2"})) << "what is left of the bound";
  EXPECT_EQ(worker.Release(13), (std::vector<std::string>{"held", "a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3",
                                                          "a4", "b4", "a5", "a6"}));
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
