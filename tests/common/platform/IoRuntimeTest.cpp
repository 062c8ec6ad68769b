#include "common/platform/IoRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/platform/ThreadName.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

using test::WaitFor;

// Each thread carries its owner's prefix, so four runtimes do not give four "io-1".
TEST(IoRuntimeTest, IoAndHandlerThreadsCarryTheirOwnersNames) {
  std::mutex lock;
  std::set<std::string> names;
  std::atomic<int> seen{0};
  TIoRuntime runtime({.ThreadPrefix = "pos", .IoThreads = 2, .HandlerThreads = 1});
  for (int i = 0; i < 50; ++i)
    boost::asio::post(runtime.Executor(), [&] {
      std::lock_guard guard(lock);
      names.insert(CurrentThreadName());
      ++seen;
    });
  std::promise<std::string> handler;
  runtime.PostHandler([&] { handler.set_value(CurrentThreadName()); });
  EXPECT_EQ(handler.get_future().get(), "pos-work-1");
  ASSERT_TRUE(WaitFor([&] { return seen == 50; }));
  std::lock_guard guard(lock);
  for (const std::string& name : names) EXPECT_TRUE(name == "pos-io-1" || name == "pos-io-2") << name;
}

// A bounded pool queues what finds every thread busy; an unbounded one starts another
// thread, so no handler waits for another.
TEST(IoRuntimeTest, HandlerPoolQueuesAtItsBoundAndGrowsWithout) {
  struct TCase {
    size_t Most;
    int RunningAtOnce;
  };
  for (const TCase& test : {TCase{2, 2}, TCase{0, 4}}) {
    TIoRuntime runtime({.IoThreads = 1, .HandlerThreads = 1, .HandlerThreadsMost = test.Most});
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 4; ++i)
      runtime.PostHandler([&] {
        ++running;
        WaitFor([&] { return release.load(); });
        ++done;
      });
    EXPECT_TRUE(WaitFor([&] { return running == test.RunningAtOnce; })) << "most " << test.Most;
    // The rest wait for a thread instead of starting while the first ones block.
    EXPECT_TRUE(WaitFor([&] { return runtime.QueuedHandlers() == 4u - test.RunningAtOnce; })) << "most " << test.Most;
    EXPECT_EQ(running, test.RunningAtOnce) << "most " << test.Most;
    release = true;
    runtime.Stop();  // runs what is queued first
    EXPECT_EQ(done, 4) << "most " << test.Most;
  }
}

// A handler posted nearby runs on the I/O thread that posts it while another I/O thread
// stays free; the next one, posted while it blocks, goes to the handler pool.
TEST(IoRuntimeTest, NearbyHandlersLeaveOneIoThreadFree) {
  std::atomic<bool> release{false};
  std::promise<std::string> first, second;
  TIoRuntime runtime({.IoThreads = 2, .HandlerThreads = 1});  // last: it stops before what its handlers use
  boost::asio::post(runtime.Executor(), [&] {
    runtime.PostHandlerNearby([&] {
      first.set_value(CurrentThreadName());
      WaitFor([&] { return release.load(); });
    });
  });
  const std::string firstThread = first.get_future().get();
  EXPECT_EQ(firstThread.rfind("io-", 0), 0u) << firstThread;
  boost::asio::post(runtime.Executor(), [&] { runtime.PostHandlerNearby([&] { second.set_value(CurrentThreadName()); }); });
  EXPECT_EQ(second.get_future().get(), "work-1");
  release = true;
}

// A handler that does not return within the stop's bound: Stop ends at its bound, drops
// the handler still queued behind it and leaves the busy thread to end on its own, with
// the I/O context it still posts to (under the sanitizers a use after free fails here).
TEST(IoRuntimeTest, StopEndsAtItsBoundAndLeavesABusyHandlerWhatItUses) {
  std::atomic<bool> release{false}, ended{false}, queuedRan{false};
  std::promise<void> began;
  auto runtime = std::make_unique<TIoRuntime>(
      TIoRuntimeOptions{.IoThreads = 1, .HandlerThreads = 1, .HandlerThreadsMost = 1, .StopWait = 100ms});
  const TIoExecutor executor = runtime->Executor();
  runtime->PostHandler([&, executor] {
    began.set_value();
    WaitFor([&] { return release.load(); }, 20s);
    boost::asio::post(executor, [] {});  // the context is still there, though stopped
    ended = true;
  });
  runtime->PostHandler([&] { queuedRan = true; });
  began.get_future().wait();
  // The busy handler's thread at least (the I/O thread too when the machine is too busy to
  // let it end within what is left of the bound).
  EXPECT_GE(runtime->Stop(), 1u);
  runtime.reset();
  release = true;
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  EXPECT_FALSE(queuedRan) << "a handler not yet begun when the bound passed is dropped";
}

// The accept loop refuses beyond the cap on all connections and beyond the cap per
// address, and counts a connection until its admission goes.
TEST(IoRuntimeTest, AcceptLoopAdmitsWithinItsCaps) {
  struct TCase {
    size_t Most;
    size_t MostPerAddress;
    bool PerAddress;
  };
  for (const TCase& test : {TCase{2, 5, false}, TCase{5, 2, true}}) {
    std::mutex lock;
    std::vector<TAdmission> admitted;
    std::vector<TConnectionTable::TRefusal> refused;
    TIoRuntime runtime({.IoThreads = 2});  // after what its events use, so it stops first
    runtime.Connections().SetMost(test.Most);
    runtime.Connections().SetMostPerAddress(test.MostPerAddress);
    TAcceptEvents events;
    events.Accepted = [&](tcp::socket&&, const std::string& Address, uint16_t, TAdmission&& Admission) {
      EXPECT_EQ(Address, "127.0.0.1");
      std::lock_guard guard(lock);
      admitted.push_back(std::move(Admission));
    };
    events.Refused = [&](const std::string&, uint16_t, const TConnectionTable::TRefusal& Refusal) {
      std::lock_guard guard(lock);
      refused.push_back(Refusal);
    };
    ASSERT_FALSE(runtime.Listen({.DualStack = true}, std::move(events)));
    ASSERT_NE(runtime.Port(), 0);
    TIoContext client;
    std::vector<tcp::socket> sockets;
    const auto connect = [&] {
      sockets.emplace_back(client);
      sockets.back().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), runtime.Port()));
    };
    for (int i = 0; i < 3; ++i) connect();
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard guard(lock);
      return admitted.size() + refused.size() == 3;
    }));
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(admitted.size(), 2u);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].PerAddress, test.PerAddress);
      EXPECT_EQ(refused[0].Open, 2u);
      EXPECT_EQ(runtime.Connections().Open(), 2u);
      admitted.clear();  // the admissions go: the connections no longer count
    }
    EXPECT_EQ(runtime.Connections().Open(), 0u);
    EXPECT_TRUE(runtime.Connections().WaitUntilNone(0ms));
    connect();
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard guard(lock);
      return admitted.size() == 1;
    }));
    runtime.StopListening();
    EXPECT_FALSE(runtime.Listening());
    std::lock_guard guard(lock);
    admitted.clear();
  }
}

}  // namespace
}  // namespace korva
