// TMessageThread<T>: the system's generic queue worker. Any thread pushes elements under
// a lock; the worker handles them one at a time, first in first out, on its own thread.
// Subclasses say what handling one element means (ProcessElement) and what releasing it
// means (DisposeElement). TObjectMessageThread<T> queues owned T* and frees each one
// after use when it owns its elements.
//
// The worker drains the queue back to back, then waits up to 100 ms; a push wakes it at
// once. A failing element is written to the thread's error file in the program folder's
// Logs ("<ClassName>_yymmdd.log") and the next element is handled.
//
// Shutdown (also run by the destructor): the worker finishes its current drain and ends,
// then what is still queued is disposed (or processed first, where the subclass asks for
// it) for at most 5000 ms. A subclass whose ProcessElement touches its own fields calls Shutdown()
// first thing in its destructor, so no element is handled while it is being destroyed.
//
// Locking: FSync guards FMessageQueue and FTerminated only; elements are handled outside
// it, so producers never wait for a slow element.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/Object.h"
#include "common/platform/Clock.h"

namespace korva {

// Appends one line to the error file of a queue thread of class `className`; failures
// (missing Logs folder, unwritable file) are swallowed.
void WriteQueueThreadError(const std::string& className, const std::string& message);

constexpr auto QueueThreadIdleWait = std::chrono::milliseconds(100);
constexpr uint32_t QueueThreadExitBoundMs = 5000;

template <class T>
class TMessageThread : public TObject {
 public:
  explicit TMessageThread(TObject* AOwner) : FOwner(AOwner), FThread([this] { Execute(); }) {}
  ~TMessageThread() override { Shutdown(); }

  TMessageThread(const TMessageThread&) = delete;
  TMessageThread& operator=(const TMessageThread&) = delete;

  // Never blocks beyond the lock; the queue grows without limit. After the worker has
  // ended the element stays queued, unhandled.
  void PushElement(T Element) {
    {
      std::lock_guard lock(FSync);
      FMessageQueue.push_back(std::move(Element));
    }
    FWake.notify_one();
  }

  int QueueSize() const {
    std::lock_guard lock(FSync);
    return static_cast<int>(FMessageQueue.size());
  }

  // Ends the worker, waits for it, then disposes what is still queued (elements pushed
  // after the end included); idempotent. Must not be called by the worker.
  void Shutdown() {
    {
      std::lock_guard lock(FSync);
      FTerminated = true;
    }
    FWake.notify_one();
    if (FThread.joinable()) FThread.join();
    ExitCleanup();
  }

 protected:
  virtual void DisposeElement(T& /*Element*/) {}
  virtual void ProcessElement(T& /*Element*/) {}
  // When true, what is still queued at shutdown is processed before it is disposed
  // (within the same 5000 ms bound). The logger uses it so no line is lost.
  void SetProcessOnExit(bool value) { FProcessOnExit = value; }
  TObject* Owner() const { return FOwner; }

 private:
  void Execute() {
    for (;;) {
      {
        std::unique_lock lock(FSync);
        if (FTerminated) break;
      }
      Drain();
      std::unique_lock lock(FSync);
      FWake.wait_for(lock, QueueThreadIdleWait,
                     [this] { return FTerminated || !FMessageQueue.empty(); });
    }
  }

  void Drain() {
    for (;;) {
      T element;
      {
        std::lock_guard lock(FSync);
        if (FMessageQueue.empty()) return;
        element = std::move(FMessageQueue.front());
        FMessageQueue.pop_front();
      }
      Handle(element, true);
      std::this_thread::yield();
    }
  }

  void Handle(T& element, bool process) {
    try {
      if (process) ProcessElement(element);
    } catch (const std::exception& e) {
      WriteQueueThreadError(ClassName(), e.what());
    } catch (...) {
      WriteQueueThreadError(ClassName(), "Unknown exception");
    }
    try {
      DisposeElement(element);
    } catch (const std::exception& e) {
      WriteQueueThreadError(ClassName(), e.what());
    } catch (...) {
      WriteQueueThreadError(ClassName(), "Unknown exception");
    }
  }

  void ExitCleanup() {
    const uint32_t start = GetTickCount();
    std::lock_guard lock(FSync);
    while (!FMessageQueue.empty()) {
      T element = std::move(FMessageQueue.front());
      FMessageQueue.pop_front();
      Handle(element, FProcessOnExit);
      if (TicksSince(start) > QueueThreadExitBoundMs) break;
    }
  }

  TObject* FOwner;
  bool FProcessOnExit = false;
  mutable std::mutex FSync;  // guards FMessageQueue, FTerminated
  std::condition_variable FWake;
  std::deque<T> FMessageQueue;
  bool FTerminated = false;
  std::thread FThread;  // last: starts once the fields above exist
};

// A queue of owned objects: each element is freed after it was handled when the thread
// owns its elements.
template <class T>
class TObjectMessageThread : public TMessageThread<T*> {
 public:
  TObjectMessageThread(TObject* AOwner, bool OwnsElements)
      : TMessageThread<T*>(AOwner), FOwnsEelements(OwnsElements) {}
  ~TObjectMessageThread() override { this->Shutdown(); }

 protected:
  void DisposeElement(T*& Element) override {
    if (FOwnsEelements) delete Element;
    Element = nullptr;
  }

 private:
  const bool FOwnsEelements;
};

}  // namespace korva
