/*
 * Implements the main loop on an Asio context. Post appends to a locked deque and keeps at most
 * one drain handler pending on the context; the drain runs items one at a time outside the lock.
 * Send wraps its work in a queued item tied to a shared TSendState, whose own lock decides whether
 * the loop runs the work or the waiting caller withdraws it. Run records the loop thread, arms
 * signal waiting and runs the context until Quit. It then marks the loop ended, drops the queue
 * and withdraws every pending Send.
 */
#include "common/platform/HostLoop.h"

#include <signal.h>

#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korva {

// One Send on its way: queued, then running, then done; or withdrawn while queued.
struct THostLoop::TSendState {
  enum class TPhase { Queued, Running, Done, Withdrawn };
  std::mutex Lock;  // guards Phase and Failure
  std::condition_variable Changed;
  TPhase Phase = TPhase::Queued;
  std::exception_ptr Failure;

  // Queued -> Withdrawn; false when the work already started.
  bool Withdraw() {
    std::lock_guard lock(Lock);
    // Already withdrawn counts as success; Running or Done means the work started, so the answer
    // is false.
    if (Phase != TPhase::Queued) return Phase == TPhase::Withdrawn;
    Phase = TPhase::Withdrawn;
    Changed.notify_all();
    return true;
  }
};

THostLoop::THostLoop()
    : FWorkGuard(boost::asio::make_work_guard(FContext)),
      FSignals(FContext),
      FLoopThread(std::this_thread::get_id()) {}

THostLoop::~THostLoop() {
  {
    TLockGuard lock(FLock);
    FEnded = true;
    FQueue.clear();
  }
  // Wakes callers still waiting in Send, which would otherwise wait on a state nothing will
  // settle.
  WithdrawPending();
}

void THostLoop::Post(TWork Work) {
  TLockGuard lock(FLock);
  if (FEnded) return;
  FQueue.push_back(std::move(Work));
  ScheduleDrainLocked();
}

void THostLoop::PostAfter(std::chrono::milliseconds Delay, TWork Work) {
  // The timer lives in its own handler: it goes when the handler has run, or with the
  // context when the loop goes first.
  auto timer = std::make_shared<boost::asio::steady_timer>(FContext, Delay);
  // A wait that ends with an error, such as a cancelled timer, posts nothing.
  timer->async_wait([this, timer, work = std::move(Work)](const boost::system::error_code& Error) mutable {
    if (!Error) Post(std::move(work));
  });
}

void THostLoop::ScheduleDrainLocked() {
  // However many Posts arrive before the drain runs, only one drain handler is queued on the
  // context.
  if (FDrainScheduled) return;
  FDrainScheduled = true;
  boost::asio::post(FContext, [this] { Drain(); });
}

void THostLoop::Drain() {
  {
    TLockGuard lock(FLock);
    // Cleared before running, so a Post made during this drain schedules another.
    FDrainScheduled = false;
  }
  RunQueued(SIZE_MAX);
}

void THostLoop::RunQueued(size_t Count) {
  for (; Count > 0 && !FQuitting; --Count) {
    TWork work;
    {
      TLockGuard lock(FLock);
      if (FQueue.empty()) return;
      work = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // Run outside FLock, so the work may itself Post or Send.
    RunGuarded(work);
  }
  // Quitting, or the count ran out with work left: let the next drain take the rest.
  TLockGuard lock(FLock);
  // Example: ProcessMessages takes 3 items, and the first of them posts a fourth. The count runs
  // out with that item queued, so a drain is scheduled for it.
  if (!FQueue.empty() && !FQuitting) ScheduleDrainLocked();
}

void THostLoop::RunGuarded(const TWork& Work) {
  try {
    Work();
  } catch (const std::exception& e) {
    if (FExceptionHandler)
      FExceptionHandler(e);
    else
      std::cerr << "Unhandled exception in the main loop: " << e.what() << std::endl;
  }
}

void THostLoop::ProcessMessages() {
  size_t count = 0;
  {
    TLockGuard lock(FLock);
    // Only the items queued now are run; work they post waits for a later drain, so
    // ProcessMessages always returns.
    count = FQueue.size();
  }
  RunQueued(count);
}

bool THostLoop::Send(TWork Work, std::chrono::milliseconds Timeout) {
  // Waiting here would deadlock, since only this thread drains the queue.
  if (InLoopThread()) {
    Work();
    return true;
  }
  auto state = std::make_shared<TSendState>();
  {
    TLockGuard lock(FLock);
    if (FEnded || !FSendsAccepted) return false;
    FPending.insert(state);
    FQueue.push_back([state, work = std::move(Work)] {
      {
        std::lock_guard lock(state->Lock);
        // The phase is checked and set under the state's lock, so exactly one of loop and waiter
        // wins the race against the timeout.
        if (state->Phase != TSendState::TPhase::Queued) return;
        state->Phase = TSendState::TPhase::Running;
      }
      try {
        work();
      } catch (...) {
        state->Failure = std::current_exception();
      }
      std::lock_guard lock(state->Lock);
      state->Phase = TSendState::TPhase::Done;
      state->Changed.notify_all();
    });
    ScheduleDrainLocked();
  }

  bool ran = false;
  {
    std::unique_lock lock(state->Lock);
    using TPhase = TSendState::TPhase;
    const auto settled = [&] { return state->Phase == TPhase::Done || state->Phase == TPhase::Withdrawn; };
    // Example: with Timeout 100 ms, work still queued at 100 ms is withdrawn. Work started at 80
    // ms that takes 2 s keeps Send waiting the full 2 s.
    if (!state->Changed.wait_for(lock, Timeout, settled) && state->Phase == TPhase::Queued) {
      state->Phase = TPhase::Withdrawn;
    } else {
      // Started in time: the work bounds its own duration.
      state->Changed.wait(lock, settled);
    }
    ran = state->Phase == TPhase::Done;
  }
  {
    TLockGuard lock(FLock);
    FPending.erase(state);
  }
  // Failure is written before Done is set under the state's lock, so reading it here after Done is
  // seen is ordered.
  if (ran && state->Failure) std::rethrow_exception(state->Failure);
  return ran;
}

void THostLoop::SetSendsAccepted(bool Value) {
  {
    TLockGuard lock(FLock);
    FSendsAccepted = Value;
  }
  if (!Value) WithdrawPending();
}

void THostLoop::WithdrawPending() {
  std::vector<std::shared_ptr<TSendState>> pending;
  {
    TLockGuard lock(FLock);
    // Copied so that no state's lock is taken while FLock is held.
    pending.assign(FPending.begin(), FPending.end());
  }
  for (const auto& state : pending) state->Withdraw();
}

void THostLoop::Run() {
  // The release store pairs with InLoopThread's acquire load, since Run may start on another
  // thread than the constructor's.
  FLoopThread.store(std::this_thread::get_id(), std::memory_order_release);
  if (FSignalHandler) WaitForSignal();
  if (!FQuitting) FContext.run();
  {
    TLockGuard lock(FLock);
    FEnded = true;
    FQueue.clear();
  }
  WithdrawPending();
  boost::system::error_code ignored;
  FSignals.cancel(ignored);
}

void THostLoop::Quit() {
  FQuitting = true;
  FContext.stop();
}

void THostLoop::HandleSignals(const std::vector<int>& Signals, std::function<void(int)> Handler) {
  for (const int signal : Signals) {
    FSignals.add(signal);
    // Asio installs its catcher without SA_RESTART: the write of a document copy on
    // another thread would fail when the signal lands on it.
    RestartCallsInterruptedBy(signal);
  }
  FSignalHandler = std::move(Handler);
}

void THostLoop::WaitForSignal() {
  FSignals.async_wait([this](const boost::system::error_code& error, int signal) {
    if (error) return;
    Post([this, signal] { FSignalHandler(signal); });
    // Re-armed after each signal, since one async_wait completes once.
    WaitForSignal();
  });
}

size_t THostLoop::PendingSends() const {
  TLockGuard lock(FLock);
  return FPending.size();
}

void THostLoop::SetExceptionHandler(std::function<void(const std::exception&)> Handler) {
  FExceptionHandler = std::move(Handler);
}

void RestartCallsInterruptedBy(int Signal) {
  struct sigaction action {};
  // An unreadable or already restarting action is left alone; otherwise the action read back keeps
  // its handler.
  if (sigaction(Signal, nullptr, &action) != 0 || (action.sa_flags & SA_RESTART)) return;
  action.sa_flags |= SA_RESTART;
  sigaction(Signal, &action, nullptr);
}

}  // namespace korva
