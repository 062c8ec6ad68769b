// A point where a test holds another thread, as a thread busy elsewhere or preempted would
// stand: while the gate is closed, a thread that comes to Pass waits there until the test
// opens it, and the test can wait until one stands there. The gate opens when it goes, so
// a test that ends early leaves no thread waiting at it. Thread-safe.
//
//   THoldGate gate;             // open
//   hook = [&] { gate.Pass(); };
//   gate.Close();
//   ... set the thread off ...
//   ASSERT_TRUE(gate.WaitHeld());
//   gate.Open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/TempFolder.h"

namespace korva::test {

class THoldGate {
 public:
  explicit THoldGate(bool Closed = false) : FClosed(Closed) {}
  ~THoldGate() { Open(); }
  THoldGate(const THoldGate&) = delete;
  THoldGate& operator=(const THoldGate&) = delete;

  void Close() {
    std::lock_guard lock(FLock);
    FClosed = true;
  }
  void Open() {
    {
      std::lock_guard lock(FLock);
      FClosed = false;
    }
    FChanged.notify_all();
  }
  // True once a thread waits at the closed gate; false when none came within
  // kExpectedWithin.
  bool WaitHeld() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kExpectedWithin, [this] { return FWaiting > 0; });
  }

  // Called by the thread held: returns once the gate is open, or after Most (by default
  // a day: in effect, once it is open).
  void Pass(std::chrono::milliseconds Most = std::chrono::hours(24)) {
    std::unique_lock lock(FLock);
    ++FWaiting;
    FChanged.notify_all();
    FChanged.wait_for(lock, Most, [this] { return !FClosed; });
    --FWaiting;
  }

 private:
  std::mutex FLock;  // guards FClosed, FWaiting
  std::condition_variable FChanged;
  bool FClosed;
  int FWaiting = 0;  // threads waiting in Pass
};

}  // namespace korva::test
