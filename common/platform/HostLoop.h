// THostLoop: the program's main loop, run on the main thread. It takes the place of a
// window's message loop: work posted from any thread runs on the loop thread one item at
// a time, in the order it was posted; PostAfter posts once a delay has passed; Send posts
// and waits; signals delivered to the process become posted work.
//
//   THostLoop loop;
//   loop.HandleSignals({SIGTERM, SIGINT}, [&](int) { loop.Quit(); });
//   loop.Post([] { ... });
//   loop.Run();  // until Quit
//
// Ownership: the program owns the loop; it must outlive every thread that posts to it.
// Threads: Run and ProcessMessages on the main thread only; Post, PostAfter, Send, Quit
// and SetSendsAccepted from any thread. FLock guards FQueue, FDrainScheduled, FEnded,
// FSendsAccepted and FPending; no work runs under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/platform/IoRuntime.h"
#include "common/platform/Mutex.h"

namespace korva {

class THostLoop {
 public:
  using TWork = std::function<void()>;

  THostLoop();
  ~THostLoop();
  THostLoop(const THostLoop&) = delete;
  THostLoop& operator=(const THostLoop&) = delete;

  // Queues Work for the loop. Work posted after the loop ended is dropped unrun.
  void Post(TWork Work);

  // Queues Work for the loop once Delay has passed (a timer of the loop's own; nothing
  // waits). Work whose time comes after the loop ended is dropped unrun; work that must
  // not run after a change of state checks that state itself.
  void PostAfter(std::chrono::milliseconds Delay, TWork Work);

  // Runs Work on the loop thread and waits until it has run; on the loop thread it runs
  // at once. False when Work was withdrawn before it started: by SetSendsAccepted(false),
  // by the end of the loop, or because it was still queued when Timeout passed; withdrawn
  // work never runs. Once Work has started, Send waits for its end (the work bounds
  // itself). An exception of Work is rethrown to the caller. While sends are not
  // accepted, Send returns false at once.
  bool Send(TWork Work, std::chrono::milliseconds Timeout);

  // The Sends whose callers wait for them now (queued or running).
  size_t PendingSends() const;

  // Accepted by default. Refusing withdraws every Send still queued (their callers return
  // false at once) and refuses new ones until sends are accepted again.
  void SetSendsAccepted(bool Value);

  // Runs queued work and signal handlers until Quit. Afterwards every pending Send is
  // withdrawn, queued work is dropped and later Posts and Sends do nothing.
  void Run();
  // Ends Run after the work item that is running now.
  void Quit();
  // On the loop thread: runs the work that was queued before this call (the messages
  // already waiting), then returns.
  void ProcessMessages();
  bool InLoopThread() const { return std::this_thread::get_id() == FLoopThread.load(std::memory_order_acquire); }

  // From the next Run on, each of Signals delivered to the process posts Handler(signal)
  // to the loop. Signals are caught through the loop's own descriptor, so handlers never
  // run in signal context; system calls they interrupt on other threads restart. Call
  // before other threads start.
  void HandleSignals(const std::vector<int>& Signals, std::function<void(int)> Handler);

  // Exceptions that escape posted work go here (the default writes them to stderr); the
  // loop goes on.
  void SetExceptionHandler(std::function<void(const std::exception&)> Handler);

 private:
  struct TSendState;

  void ScheduleDrainLocked() REQUIRES(FLock);
  void Drain();
  // Pops and runs at most Count items; stops early when the loop is quitting.
  void RunQueued(size_t Count);
  void RunGuarded(const TWork& Work);
  void WithdrawPending();
  void WaitForSignal();

  TIoContext FContext;
  boost::asio::executor_work_guard<TIoExecutor> FWorkGuard;
  boost::asio::signal_set FSignals;
  std::function<void(int)> FSignalHandler;
  std::function<void(const std::exception&)> FExceptionHandler;
  // Set by the constructor and again by Run, read by Send on any thread.
  std::atomic<std::thread::id> FLoopThread;
  std::atomic<bool> FQuitting{false};

  mutable TMutex FLock;  // guards the five fields below
  std::deque<TWork> FQueue GUARDED_BY(FLock);
  bool FDrainScheduled GUARDED_BY(FLock) = false;
  bool FEnded GUARDED_BY(FLock) = false;
  bool FSendsAccepted GUARDED_BY(FLock) = true;
  std::unordered_set<std::shared_ptr<TSendState>> FPending GUARDED_BY(FLock);
};

// Makes system calls that Signal interrupts restart instead of failing with EINTR, keeping
// the handler installed for it. glibc's fwrite and libstdc++'s file copies do not retry
// an interrupted call, so a signal caught without this flag can fail a file write.
void RestartCallsInterruptedBy(int Signal);

}  // namespace korva
