#include "common/platform/Memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>

// The process's give-back: defined by every deliverable's copy of this code, exported by
// the server program only (server/CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) void KorvaReturnFreeMemory();

namespace korva {

namespace {

// The deliverable's own give-back place and whether it is gone (after the program's or
// the module's static objects were destroyed a request does nothing: the memory goes
// with the process or the module).
std::atomic<bool> gGiveBackGone{false};
struct TProcessGiveBack {
  TMemoryGiveBack GiveBack{SystemClock(), [] { malloc_trim(0); }};
  ~TProcessGiveBack() { gGiveBackGone = true; }
} gProcessGiveBack;

}  // namespace

void KeepLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(LargeBlockBytes)); }

void BoundMallocArenas() { mallopt(M_ARENA_MAX, MallocArenasMost); }

void ReturnFreeMemory() {
  // The server program's, when this code runs in a plug-in module the program loaded;
  // otherwise (the program itself, a test program) this deliverable's own.
  using TGiveBack = void (*)();
  static const auto process = reinterpret_cast<TGiveBack>(::dlsym(RTLD_DEFAULT, "KorvaReturnFreeMemory"));
  (process ? process : &KorvaReturnFreeMemory)();
}

TMemoryGiveBack::TMemoryGiveBack(IClock& Clock, std::function<void()> GiveBack)
    : FClock(Clock), FGiveBack(std::move(GiveBack)) {}

TMemoryGiveBack::~TMemoryGiveBack() {
  std::unique_lock lock(FLock);
  FEnding = true;
  FWake.notify_all();
  if (FThread.joinable()) {
    std::thread thread = std::move(FThread);
    lock.unlock();
    thread.join();
  }
}

void TMemoryGiveBack::Request() {
  std::lock_guard lock(FLock);
  FRequested = true;
  if (FRunning || FEnding) return;  // the running thread serves it
  // A thread that ended has set FRunning last thing, so this join is at most that long.
  if (FThread.joinable()) FThread.join();
  FRunning = true;
  try {
    FThread = std::thread([this] { Run(); });
  } catch (...) {
    FRunning = false;  // no thread now: the next request tries again
  }
}

bool TMemoryGiveBack::Running() const {
  std::lock_guard lock(FLock);
  return FRunning;
}

void TMemoryGiveBack::Run() {
  // Named without counting among the module's threads (SetCurrentThreadName): a module's
  // copy is joined by its own static object when the module is unloaded, so it never
  // keeps a module loaded.
  pthread_setname_np(pthread_self(), "mem-return");
  std::unique_lock lock(FLock);
  while (!FEnding) {
    if (FGaveBack) {
      const auto since = std::chrono::milliseconds(FClock.TicksSince(FLastGiveBack));
      if (since < MemoryGiveBackPause) {
        FClock.WaitFor(lock, FWake, MemoryGiveBackPause - since, [this] { return FEnding; });
        continue;
      }
    }
    if (!FRequested) break;  // a pause without a request: the thread ends
    FRequested = false;
    lock.unlock();
    FGiveBack();
    lock.lock();
    FGaveBack = true;
    FLastGiveBack = FClock.Ticks();
  }
  FRunning = false;
}

}  // namespace korva

extern "C" __attribute__((visibility("default"))) void KorvaReturnFreeMemory() {
  if (!korva::gGiveBackGone) korva::gProcessGiveBack.GiveBack.Request();
}
