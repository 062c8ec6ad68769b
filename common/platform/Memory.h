// Giving memory back to the system after a large document or a burst.
//
// A document of several MiB becomes many times its size while it is parsed, imported and
// announced, on whichever thread handed it over (an I/O thread of the POS listener, or a
// handler thread). The C library keeps what was freed in that thread's arena for later
// use, so without help the server's resident memory stays at its highest. After a
// document of LargeDocumentBytes or more, after a burst of connections, after a backup,
// the road that freed the memory calls ReturnFreeMemory.
//
// Giving memory back (malloc_trim) walks the whole heap and holds each arena's lock while
// it walks it: every thread allocating from that arena waits meanwhile, longer the more
// fragmented the heap of a server that has run a while is. So it happens in one place
// only, the give-back thread ("mem-return", normal priority), at most once in
// MemoryGiveBackPause: ReturnFreeMemory only asks for it and returns at once, and the
// requests made during the pause after a give-back are all served by one give-back at its
// end. A plug-in module's copy of this code hands its requests to the server program's
// (KorvaReturnFreeMemory, which the program exports), so the process has one such place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/platform/Clock.h"

namespace korva {

constexpr size_t LargeDocumentBytes = 1024 * 1024;

// Has the C library serve every block of LargeBlockBytes or more from memory of its own,
// given back to the system as soon as it is freed (instead of a threshold that grows
// with the largest block freed so far). The server program calls it first thing.
constexpr size_t LargeBlockBytes = 256 * 1024;
void KeepLargeBlocksApart();

// Has the C library keep at most MallocArenasMost arenas. By default it makes one per
// thread that allocates while the others' are busy, up to eight per core, and each keeps
// what its thread freed: a burst over many threads then leaves the memory of each behind.
// The server program calls it first thing.
constexpr int MallocArenasMost = 4;
void BoundMallocArenas();

// The least time between two give-backs.
constexpr std::chrono::milliseconds MemoryGiveBackPause{1000};

// Asks for the free memory of every arena to go back to the system, and returns at once
// (it takes a lock for a moment, and starts the give-back thread when none runs). The
// give-back follows at once when the last one is MemoryGiveBackPause or more ago, otherwise
// when that pause is over. Thread-safe; may be called from any thread, at any priority.
void ReturnFreeMemory();

// The give-back place: a thread of its own, started by the first request and ending once
// a pause has passed without one, that runs GiveBack for the requests, at most once in
// MemoryGiveBackPause of Clock. The process's one (ReturnFreeMemory) gives memory back with
// malloc_trim on the real clock; tests make their own.
//
// Threads: Request from any thread. FLock guards the fields below it; GiveBack runs
// outside it. The destructor ends the thread (at once, also during a pause) and joins it.
class TMemoryGiveBack {
 public:
  TMemoryGiveBack(IClock& Clock, std::function<void()> GiveBack);
  ~TMemoryGiveBack();
  TMemoryGiveBack(const TMemoryGiveBack&) = delete;
  TMemoryGiveBack& operator=(const TMemoryGiveBack&) = delete;

  void Request();
  // Whether the give-back thread runs (it ends a pause after its last give-back when no
  // request came meanwhile).
  bool Running() const;

 private:
  void Run();

  IClock& FClock;
  const std::function<void()> FGiveBack;
  mutable std::mutex FLock;  // guards every field below but FThread's object, and FThread's start and join
  std::condition_variable FWake;  // the end
  bool FRequested = false;  // a request not served yet
  bool FRunning = false;    // the thread runs
  bool FEnding = false;     // the destructor runs
  bool FGaveBack = false;   // FLastGiveBack holds a give-back's moment
  uint32_t FLastGiveBack = 0;  // Clock's ticks at the end of the last give-back
  std::thread FThread;
};

}  // namespace korva
