// TMessageThread<T>: the system's generic queue worker. Any thread pushes elements; one
// worker thread handles them one at a time, first in first out.
//
// The work is handed in, not inherited: the constructor takes the handler of one element,
// either a callable or an object with `ProcessElement(T&)` and `ClassName()`. Elements are
// held by value: a record is copied in, an owned object travels as `std::unique_ptr`, a
// counted interface as `IPtr`. Disposing of an element is destroying it, right after it
// was handled (or unhandled, at exit).
//
// Ownership: a component holds its TMessageThread as its last member (or as the last member
// it destroys), so the worker is joined before anything the handler uses goes. The
// destructor stops and joins the worker; there is no shutdown rule for the owner.
//
// Threads: PushElement and QueueSize from any thread, also from inside the handler and
// after Shutdown. The handler runs on the worker only, never two elements at once.
//
// The worker drains the queue back to back, then waits up to 100 ms; a push wakes it at
// once. A thread made with TWakeMode::Batched (the logger) is not woken per push: it looks
// at its queue every 10 ms, or at once when 1024 elements wait or Wake is called, so a
// producer never hands its processor to the worker for one element. An exception
// escaping the handler is written to the thread's error file in the program folder's
// Logs ("<ClassName>_yymmdd.log") and the next element is handled.
//
// Shutdown (also run by the destructor): the worker finishes its current drain, then
// disposes of what is still queued (or processes it first, with ProcessOnExit) for at most
// 5000 ms; the rest is destroyed unhandled. Elements pushed after the end stay queued,
// unhandled, until the thread object goes.
//
// Locking: FSync guards FMessageQueue and FTerminated only. No element is handled or
// destroyed while it is held, at exit neither: a slow element never blocks a producer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"

namespace korva {

// Appends one line to the error file of a queue thread of class `className`; failures
// (missing Logs folder, unwritable file) are swallowed.
void WriteQueueThreadError(const std::string& className, const std::string& message);

constexpr auto QueueThreadIdleWait = std::chrono::milliseconds(100);
constexpr uint32_t QueueThreadExitBoundMs = 5000;
constexpr auto QueueThreadBatchWait = std::chrono::milliseconds(10);
constexpr size_t QueueThreadBatchSize = 1024;

// What happens at exit to the elements still queued.
enum class TExitMode {
  DisposeQueued,  // destroyed unprocessed
  ProcessQueued,  // processed first (the logger: no line is lost)
};

// When the worker learns of a push.
enum class TWakeMode {
  OnPush,   // at once
  Batched,  // within QueueThreadBatchWait, at once when QueueThreadBatchSize elements wait
};

template <class T>
class TMessageThread {
 public:
  using TElementHandler = std::function<void(T&)>;

  // `AClassName` names the error file; `AProcessElement` handles one element.
  TMessageThread(std::string AClassName, TElementHandler AProcessElement,
                 TExitMode AExitMode = TExitMode::DisposeQueued, TWakeMode AWakeMode = TWakeMode::OnPush)
      : TMessageThread(std::move(AClassName), std::move(AProcessElement), nullptr, AExitMode, AWakeMode) {}

  // A handler object: `AHandler.ProcessElement(T&)` handles one element and
  // `AHandler.ClassName()` names the error file; an optional `AHandler.QueueEmptied()`
  // runs on the worker each time it has handled what was queued (the logger closes its
  // file there). The handler must outlive the thread.
  template <class THandler>
    requires requires(THandler& h, T& e) {
      h.ProcessElement(e);
      { h.ClassName() } -> std::convertible_to<std::string>;
    }
  explicit TMessageThread(THandler& AHandler, TExitMode AExitMode = TExitMode::DisposeQueued,
                          TWakeMode AWakeMode = TWakeMode::OnPush)
      : TMessageThread(AHandler.ClassName(), [&AHandler](T& e) { AHandler.ProcessElement(e); },
                       QueueEmptiedOf(AHandler), AExitMode, AWakeMode) {}

  ~TMessageThread() { Shutdown(); }

  TMessageThread(const TMessageThread&) = delete;
  TMessageThread& operator=(const TMessageThread&) = delete;

  // Never blocks beyond the lock; the queue grows without limit. Only a push to an empty
  // queue wakes the worker: with elements waiting it is draining already (it looks at the
  // queue again before it waits), so a burst of pushes costs one wake-up.
  void PushElement(T Element) EXCLUDES(FSync) {
    size_t size = 0;
    {
      TLockGuard lock(FSync);
      FMessageQueue.push_back(std::move(Element));
      size = FMessageQueue.size();
    }
    if (size == (FWakeMode == TWakeMode::OnPush ? 1 : QueueThreadBatchSize)) FWake.notify_one();
  }

  // Has the worker look at its queue now (a batched thread's waiting elements are wanted).
  void Wake() { FWake.notify_one(); }

  int QueueSize() const EXCLUDES(FSync) {
    TLockGuard lock(FSync);
    return static_cast<int>(FMessageQueue.size());
  }

  // Ends the worker after its current drain and its exit clean-up, and waits for it;
  // idempotent. Must not be called from the handler.
  void Shutdown() EXCLUDES(FSync) {
    {
      TLockGuard lock(FSync);
      FTerminated = true;
    }
    FWake.notify_one();
    if (FThread.joinable()) FThread.join();
  }

  const std::string& ClassName() const { return FClassName; }

 private:
  TMessageThread(std::string AClassName, TElementHandler AProcessElement, std::function<void()> AQueueEmptied,
                 TExitMode AExitMode, TWakeMode AWakeMode)
      : FClassName(std::move(AClassName)),
        FProcessElement(std::move(AProcessElement)),
        FQueueEmptied(std::move(AQueueEmptied)),
        FExitMode(AExitMode),
        FWakeMode(AWakeMode),
        FThread([this] { Execute(); }) {}

  template <class THandler>
  static std::function<void()> QueueEmptiedOf(THandler& AHandler) {
    if constexpr (requires { AHandler.QueueEmptied(); })
      return [&AHandler] { AHandler.QueueEmptied(); };
    else
      return nullptr;
  }

  void Execute() EXCLUDES(FSync) {
    while (!Terminated()) {
      if (Drain()) QueueEmptied();
      TUniqueLock lock(FSync);
      FWake.wait_for(lock.native(), FWakeMode == TWakeMode::OnPush ? QueueThreadIdleWait : QueueThreadBatchWait,
                     [this]() NO_THREAD_SAFETY_ANALYSIS { return FTerminated || !FMessageQueue.empty(); });
    }
    ExitCleanup();
  }

  bool Terminated() const EXCLUDES(FSync) {
    TLockGuard lock(FSync);
    return FTerminated;
  }

  // True when it handled anything.
  bool Drain() EXCLUDES(FSync) {
    for (bool handled = false;; handled = true) {
      std::deque<T> taken;
      {
        TLockGuard lock(FSync);
        if (FMessageQueue.empty()) return handled;
        taken.push_back(std::move(FMessageQueue.front()));
        FMessageQueue.pop_front();
      }
      Handle(taken.front());
      // No yield between elements: on Linux a yield on a busy machine can give the
      // processor away for a whole time slice, a delay added to every element queued
      // behind (an order's change notification waits behind its document's).
      taken.clear();  // disposes outside the lock
    }
  }

  void QueueEmptied() {
    if (!FQueueEmptied) return;
    try {
      FQueueEmptied();
    } catch (const std::exception& e) {
      WriteQueueThreadError(FClassName, e.what());
    } catch (...) {
      WriteQueueThreadError(FClassName, "Unknown exception");
    }
  }

  void Handle(T& element) {
    try {
      FProcessElement(element);
    } catch (const std::exception& e) {
      WriteQueueThreadError(FClassName, e.what());
    } catch (...) {
      WriteQueueThreadError(FClassName, "Unknown exception");
    }
  }

  // Takes what is queued in batches, so producers wait for no element.
  void ExitCleanup() EXCLUDES(FSync) {
    const uint32_t start = GetTickCount();
    bool inTime = true;
    for (;;) {
      std::deque<T> batch;
      {
        TLockGuard lock(FSync);
        batch.swap(FMessageQueue);
      }
      if (batch.empty()) return QueueEmptied();
      while (!batch.empty()) {
        if (inTime && FExitMode == TExitMode::ProcessQueued) Handle(batch.front());
        batch.pop_front();
        inTime = inTime && TicksSince(start) <= QueueThreadExitBoundMs;
      }
      if (!inTime) return QueueEmptied();  // later pushes stay queued until the object goes
    }
  }

  const std::string FClassName;
  const TElementHandler FProcessElement;
  const std::function<void()> FQueueEmptied;  // may be empty
  const TExitMode FExitMode;
  const TWakeMode FWakeMode;
  mutable TMutex FSync;  // guards FMessageQueue, FTerminated
  std::condition_variable FWake;
  std::deque<T> FMessageQueue GUARDED_BY(FSync);
  bool FTerminated GUARDED_BY(FSync) = false;
  std::thread FThread;  // last: starts once the fields above exist
};

}  // namespace korva
