#include "common/platform/HostLoop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// Runs the loop on this thread while Body runs on another; Body quits the loop.
void RunWhile(THostLoop& Loop, const std::function<void()>& Body) {
  std::thread other([&] {
    Body();
    Loop.Quit();
  });
  Loop.Run();
  other.join();
}

TEST(HostLoopTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  THostLoop loop;
  std::string order;
  loop.Post([&] { order += "a"; });
  loop.Post([&] { order += loop.InLoopThread() ? "b" : "?"; });
  loop.Post([&] { loop.Quit(); });
  loop.Post([&] { order += "never"; });
  loop.Run();
  EXPECT_EQ(order, "ab");
  // After the end of the loop nothing runs and Send refuses.
  loop.Post([&] { order += "late"; });
  std::thread other([&] { EXPECT_FALSE(loop.Send([&] { order += "late"; }, 1s)); });
  other.join();
  EXPECT_EQ(order, "ab");
}

TEST(HostLoopTest, SendWaitsForTheWorkAndRethrowsItsException) {
  THostLoop loop;
  RunWhile(loop, [&] {
    bool onLoop = false;
    EXPECT_TRUE(loop.Send([&] { onLoop = loop.InLoopThread(); }, 5s));
    EXPECT_TRUE(onLoop);
    EXPECT_THROW(loop.Send([] { throw std::runtime_error("boom"); }, 5s), std::runtime_error);
  });
  // On the loop thread itself Send runs the work at once.
  bool ran = false;
  EXPECT_TRUE(loop.Send([&] { ran = true; }, 0ms));
  EXPECT_TRUE(ran);
}

// A send waiting behind busy work is withdrawn when sends are refused: it returns false
// at once and its work never runs, even when the loop gets to it later.
TEST(HostLoopTest, RefusingSendsWithdrawsThoseStillWaiting) {
  THostLoop loop;
  std::promise<void> busy;
  std::atomic<bool> sendReturned{false};
  std::atomic<bool> workRan{false};
  std::thread sender;
  loop.Post([&] {
    sender = std::thread([&] {
      EXPECT_FALSE(loop.Send([&] { workRan = true; }, 60s));
      sendReturned = true;
    });
    // The loop is busy here (a stop sequence): refusing must free the sender now.
    ASSERT_TRUE(WaitFor([&] { return loop.PendingSends() == 1; }));  // the sender's work is queued
    loop.SetSendsAccepted(false);
    EXPECT_TRUE(WaitFor([&] { return sendReturned.load(); }));
    sender.join();
    loop.Quit();
  });
  loop.Run();
  EXPECT_FALSE(workRan);
}

TEST(HostLoopTest, SendGivesUpWhenTheLoopDoesNotTakeItInTime) {
  THostLoop loop;
  std::atomic<bool> workRan{false};
  loop.Post([&] {
    std::thread sender([&] { EXPECT_FALSE(loop.Send([&] { workRan = true; }, 50ms)); });
    sender.join();  // the loop is held here longer than the send waits
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  EXPECT_FALSE(workRan);
}

TEST(HostLoopTest, ProcessMessagesRunsOnlyWhatWaitedBefore) {
  THostLoop loop;
  std::string order;
  loop.Post([&] {
    loop.Post([&] { order += "1"; });
    loop.Post([&] {
      order += "2";
      loop.Post([&] { order += "4"; });
    });
    loop.ProcessMessages();  // runs 1 and 2, not 4, posted meanwhile
    order += "3";
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  EXPECT_EQ(order, "1234");
}

// Delayed work joins the queue once its time has come, behind what was posted before;
// delayed work whose time has not come when the loop ends never runs.
TEST(HostLoopTest, PostAfterQueuesTheWorkOnceItsDelayHasPassed) {
  THostLoop loop;
  std::string order;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  loop.PostAfter(50ms, [&] {
    waited = std::chrono::steady_clock::now() - start;
    order += loop.InLoopThread() ? "b" : "?";
    loop.Post([&] { loop.Quit(); });
  });
  loop.PostAfter(1h, [&] { order += "never"; });
  loop.Post([&] { order += "a"; });
  loop.Run();
  EXPECT_EQ(order, "ab");
  EXPECT_GE(waited, 50ms);
}

TEST(HostLoopTest, ExceptionsOfPostedWorkDoNotEndTheLoop) {
  THostLoop loop;
  std::string seen;
  loop.SetExceptionHandler([&](const std::exception& e) { seen = e.what(); });
  loop.Post([] { throw std::runtime_error("bad work"); });
  loop.Post([&] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(seen, "bad work");
}

TEST(HostLoopTest, SignalsBecomeWorkOnTheLoop) {
  THostLoop loop;
  int received = 0;
  bool onLoop = false;
  loop.HandleSignals({SIGUSR2}, [&](int Signal) {
    received = Signal;
    onLoop = loop.InLoopThread();
    loop.Quit();
  });
  loop.Post([] { raise(SIGUSR2); });
  loop.Run();
  EXPECT_EQ(received, SIGUSR2);
  EXPECT_TRUE(onLoop);
}

// A handled signal that lands on another thread while it waits in a system call (a file
// or pipe read, a write of a document copy) must not fail that call with EINTR.
TEST(HostLoopTest, AHandledSignalInterruptsNoSystemCallOfAnotherThread) {
  THostLoop loop;
  loop.HandleSignals({SIGUSR2}, [](int) {});
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::atomic<pid_t> reading{0};
  ssize_t result = 0;
  int error = 0;
  std::thread reader([&] {
    char byte = 0;
    reading = gettid();
    result = read(pipeEnds[0], &byte, 1);
    error = errno;
  });
  ASSERT_TRUE(WaitFor([&] { return reading != 0; }));
  // Asleep in its read: the state letter after the command's closing parenthesis.
  const std::string stat = "/proc/self/task/" + std::to_string(reading.load()) + "/stat";
  const auto asleep = [&] {
    const std::string text = test::ReadFile(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(WaitFor(asleep));
    pthread_kill(reader.native_handle(), SIGUSR2);
  }
  ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
  reader.join();
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(result, 1) << "read failed: " << strerror(error);
}

}  // namespace
}  // namespace korva
