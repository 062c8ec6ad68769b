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
// after Shutdown. The handler runs on the worker only, never two elements at once. The
// worker names itself with the options' ThreadName ("notify", "log"; by default the class
// name without its leading 'T'), cut to 15 bytes, as `top -H` shows it.
//
// Waking: an idle worker sleeps until an element is pushed or the thread is stopped; it
// never polls. With TWakeMode::Batched (the logger) a push to an empty queue wakes it, and
// it then lets elements gather for up to QueueThreadBatchWait (less when
// QueueThreadBatchSize elements wait or Wake is called) before it handles them, so a
// producer that pushes ten elements in a row hands its processor to the worker once. An
// exception escaping the handler is written to the thread's error file in the program
// folder's Logs ("<ClassName>_yymmdd.log") and the next element is handled.
//
// Bounds (TQueueOptions): the queue holds at most MaxElements elements and MaxBytes bytes
// (as the options' SizeOf counts them). What a push beyond either does is the options'
// Full policy. DropOldest (the default): the oldest elements are dropped until both hold
// again; the element just pushed is kept. An element with a coalescing key replaces the
// queued element of the same key (which leaves its place; the new one goes to the tail),
// and is dropped for room only when nothing without a key is left to drop. Drops are
// counted and reported by the worker as one error line at most once a second while they go
// on, and once more when the queue has emptied. RefuseNew (a producer that can answer
// "full", as TillGate's routes answer 503): the push is refused and PushElement returns
// false, when MaxElements elements wait or when the element's bytes with those waiting and
// those of the element being handled would pass MaxBytes; nothing queued is dropped.
//
// Turns (TQueueOptions::TurnKey, for RefuseNew queues without coalescing): elements carry
// the key of their producer (a peer's address), and the worker takes them in turns by key
// (TTurnQueue, common/TurnQueue.h: one of each waiting key in a round, a key back from a
// pause first), so that one producer's burst never makes another's element wait behind it. A key holds at most a fair share of the bounds: MaxElements and MaxBytes
// divided by the number of other keys with elements waiting plus two, so a newcomer always
// finds room beside those that fill the queue (a lone producer has half of it). Elements of
// no producer (an empty key) take their turn too, bounded by the queue's bounds only.
//
// Shutdown (also run by the destructor): the worker finishes the element it is handling
// and stops; what is still queued is disposed of unhandled (with TExitMode::ProcessQueued
// handled first, for at most the options' ExitProcessMs), all within QueueThreadExitBoundMs;
// the number of elements not handled is reported. Elements pushed after the end stay
// queued, unhandled, until the thread object goes.
//
// Locking: FSync guards the queue, its byte counts, the drop count and the flags. No
// element is handled or destroyed while it is held, at exit neither: a slow element never
// blocks a producer.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/TurnQueue.h"
#include "common/platform/Clock.h"
#include "common/platform/Mutex.h"
#include "common/platform/ThreadName.h"

namespace korva {

// Appends one line to the error file of a queue thread of class `className`; failures
// (missing Logs folder, unwritable file) are swallowed.
void WriteQueueThreadError(const std::string& className, const std::string& message);
// The default report of dropped elements: an error line of the process's (module's) logger
// under the class name without its leading 'T'.
void LogQueueThreadDrops(const std::string& className, const std::string& text);
// The texts of the two reports.
std::string QueueFullText(uint64_t Dropped, size_t MaxElements, size_t MaxBytes);
std::string QueueStoppedText(uint64_t Dropped);
// A worker's thread name: Name, or ClassName without its leading 'T' when Name is empty.
std::string ThreadNameOf(const std::string& Name, const std::string& ClassName);

constexpr auto QueueThreadBatchWait = std::chrono::milliseconds(10);
constexpr size_t QueueThreadBatchSize = 1024;
// The exit: queued elements are handled (ProcessQueued) for at most this long by default...
constexpr uint32_t QueueThreadExitProcessMs = 1000;
// ...and the whole clean-up ends after this long; what is left is destroyed with the object.
constexpr uint32_t QueueThreadExitBoundMs = 5000;
// The default bounds of a queue.
constexpr size_t QueueThreadMaxElements = 4096;
constexpr size_t QueueThreadMaxBytes = 32u << 20;
// How often a worker reports drops while they go on.
constexpr uint32_t QueueThreadDropReportMs = 1000;

// The end of the program is bounded as a whole, not wait by wait: once it begins
// (BeginProgramEnd), every bounded wait of the end (queue threads handling what is queued,
// copies still to be written) takes at most what is left of ProgramEndBoundMs.
constexpr uint32_t ProgramEndBoundMs = 4500;
void BeginProgramEnd();
// Bound, or what is left of the program's end when that is less (0 once it has passed).
uint32_t ProgramEndMsLeft(uint32_t Bound);
// Stop is requested on it when the program's end begins: work that may run long (the
// scheduled backups) gives up then instead of holding up the end.
std::stop_token ProgramEndStopToken();

// Holds back, on the thread that creates it, the wake-ups that pushes to idle queue
// workers would give, until it ends; then it wakes those workers in the order of their
// first push. Elements are queued at once and keep their order; only the workers' start
// waits. A road that hands one element to the worker that matters and others to
// bookkeepers (a log line, a file copy) holds the bookkeepers back, so that none of them
// costs the road the system call that wakes it before the road is through; a scope of
// TWakes::AtOnce inside lets the pushes that matter wake their worker as usual. Scopes
// nest; the innermost decides, and its end wakes what it held. Wake and Shutdown are never
// held back, so a wait for a worker (a logger's Flush) still ends.
enum class TWakes { Held, AtOnce };

class TDeferredWakes {
 public:
  explicit TDeferredWakes(TWakes AMode = TWakes::Held) noexcept;
  ~TDeferredWakes();
  TDeferredWakes(const TDeferredWakes&) = delete;
  TDeferredWakes& operator=(const TDeferredWakes&) = delete;

  // Wakes one waiter of Wake now, or at the end of this thread's innermost scope.
  static void WakeOne(const std::shared_ptr<std::condition_variable>& Wake);

 private:
  TDeferredWakes* FOuter;
  TWakes FMode;
  std::vector<std::shared_ptr<std::condition_variable>> FWakes;
};

// What a push does when the queue is full (see the bounds above).
enum class TFullPolicy {
  DropOldest,  // room is made by dropping the oldest elements
  RefuseNew,   // the new element is refused
};

// What happens at exit to the elements still queued.
enum class TExitMode {
  DisposeQueued,  // destroyed unprocessed
  ProcessQueued,  // processed first, within QueueThreadExitProcessMs (the logger)
};

// When the worker learns of a push.
enum class TWakeMode {
  OnPush,   // at once
  Batched,  // woken by the first element, handles after QueueThreadBatchWait or at QueueThreadBatchSize
};

template <class T>
struct TQueueOptions {
  size_t MaxElements = QueueThreadMaxElements;
  size_t MaxBytes = QueueThreadMaxBytes;
  // The bytes an element holds; sizeof(T) when empty.
  std::function<size_t(const T&)> SizeOf;
  // Non-empty for an element that replaces a queued one of the same key; may be empty.
  std::function<std::string(const T&)> CoalesceKey;
  // Called when Newer replaces the queued Older of the same key, to carry into Newer what
  // Older says that Newer does not; may be empty. Runs under the queue's lock: keep it short.
  std::function<void(const T& Older, T& Newer)> Merge;
  // The producer whose turn an element takes (see Turns above); may be empty. Only with
  // RefuseNew and without CoalesceKey.
  std::function<std::string(const T&)> TurnKey;
  TFullPolicy Full = TFullPolicy::DropOldest;
  // The worker's thread name (at most 15 bytes are kept); the class name without its
  // leading 'T' when empty.
  std::string ThreadName;
  // How long a ProcessQueued thread handles what is queued at exit.
  uint32_t ExitProcessMs = QueueThreadExitProcessMs;
  // Writes one report of dropped elements (called on the worker, no lock held); the
  // process logger's error line when empty.
  std::function<void(const std::string&)> ReportDrops;
};

// The default options with the worker's thread name.
template <class T>
TQueueOptions<T> QueueOptionsNamed(std::string ThreadName) {
  TQueueOptions<T> options;
  options.ThreadName = std::move(ThreadName);
  return options;
}

template <class T>
class TMessageThread {
 public:
  using TElementHandler = std::function<void(T&)>;

  // `AClassName` names the error file; `AProcessElement` handles one element.
  TMessageThread(std::string AClassName, TElementHandler AProcessElement,
                 TExitMode AExitMode = TExitMode::DisposeQueued, TWakeMode AWakeMode = TWakeMode::OnPush,
                 TQueueOptions<T> AOptions = {})
      : TMessageThread(std::move(AClassName), std::move(AProcessElement), nullptr, AExitMode, AWakeMode,
                       std::move(AOptions)) {}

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
                          TWakeMode AWakeMode = TWakeMode::OnPush, TQueueOptions<T> AOptions = {})
      : TMessageThread(AHandler.ClassName(), [&AHandler](T& e) { AHandler.ProcessElement(e); },
                       QueueEmptiedOf(AHandler), AExitMode, AWakeMode, std::move(AOptions)) {}

  ~TMessageThread() { Shutdown(); }

  TMessageThread(const TMessageThread&) = delete;
  TMessageThread& operator=(const TMessageThread&) = delete;

  // Never blocks beyond the lock. Beyond the bounds the oldest elements go, or the element
  // is refused (false), as the options' Full policy says (see above). Only a push to an
  // empty queue wakes the worker (and, batched, the push that fills a batch): with
  // elements waiting it is draining already.
  bool PushElement(T Element) EXCLUDES(FSync) {
    TEntry entry{std::move(Element), 0, {}, {}};
    entry.Bytes = FOptions.SizeOf ? FOptions.SizeOf(entry.Value) : sizeof(T);
    if (FOptions.CoalesceKey) entry.Key = FOptions.CoalesceKey(entry.Value);
    if (FOptions.TurnKey) entry.Turn = FOptions.TurnKey(entry.Value);
    std::deque<TEntry> dropped;  // destroyed after the lock is released
    size_t size = 0;
    {
      TLockGuard lock(FSync);
      if (FOptions.Full == TFullPolicy::RefuseNew && !Fits(entry)) return false;
      if (FOptions.TurnKey) {
        if (!FairShare(entry)) return false;
        FBytes += entry.Bytes;
        AppendTurn(std::move(entry));
      } else {
        if (!entry.Key.empty() && Unqueue(entry.Key, dropped) && FOptions.Merge) {
          FOptions.Merge(dropped.back().Value, entry.Value);
          entry.Bytes = FOptions.SizeOf ? FOptions.SizeOf(entry.Value) : sizeof(T);
        }
        FBytes += entry.Bytes;
        FMessageQueue.push_back(std::move(entry));
        MakeRoom(dropped);
      }
      size = Queued();
    }
    if (size == 1 || (FWakeMode == TWakeMode::Batched && size == QueueThreadBatchSize))
      TDeferredWakes::WakeOne(FWake);
    return true;
  }

  // Has the worker look at its queue now (a batched thread's waiting elements are wanted).
  void Wake() EXCLUDES(FSync) {
    {
      TLockGuard lock(FSync);
      FWakeRequested = true;
    }
    FWake->notify_one();
  }

  int QueueSize() const EXCLUDES(FSync) {
    TLockGuard lock(FSync);
    return static_cast<int>(Queued());
  }

  // The elements queued and the one being handled.
  size_t Pending() const EXCLUDES(FSync) {
    TLockGuard lock(FSync);
    return Queued() + (FInHand ? 1 : 0);
  }

  // Elements dropped for room since the thread began (reported or not).
  uint64_t DroppedCount() const EXCLUDES(FSync) {
    TLockGuard lock(FSync);
    return FDroppedTotal;
  }

  // Asks the worker to stop after the element it is handling, without waiting for it.
  void RequestShutdown() EXCLUDES(FSync) {
    {
      TLockGuard lock(FSync);
      FTerminated = true;
    }
    FWake->notify_one();
  }

  // RequestShutdown, then waits for the worker's end (its exit clean-up included);
  // idempotent. Must not be called from the handler.
  void Shutdown() EXCLUDES(FSync) {
    RequestShutdown();
    if (FThread.joinable()) FThread.join();
  }

  const std::string& ClassName() const { return FClassName; }

 private:
  struct TEntry {
    T Value;
    size_t Bytes;
    std::string Key;  // empty: never coalesced
    std::string Turn;  // the producer's, with TurnKey
  };

  TMessageThread(std::string AClassName, TElementHandler AProcessElement, std::function<void()> AQueueEmptied,
                 TExitMode AExitMode, TWakeMode AWakeMode, TQueueOptions<T> AOptions)
      : FClassName(std::move(AClassName)),
        FProcessElement(std::move(AProcessElement)),
        FQueueEmptied(std::move(AQueueEmptied)),
        FExitMode(AExitMode),
        FWakeMode(AWakeMode),
        FOptions(std::move(AOptions)),
        FThread([this] { Execute(); }) {}

  template <class THandler>
  static std::function<void()> QueueEmptiedOf(THandler& AHandler) {
    if constexpr (requires { AHandler.QueueEmptied(); })
      return [&AHandler] { AHandler.QueueEmptied(); };
    else
      return nullptr;
  }

  // Takes the queued element of Key out (there is at most one).
  // Moves the queued element of Key to the back of Dropped; false when there is none.
  bool Unqueue(const std::string& Key, std::deque<TEntry>& Dropped) REQUIRES(FSync) {
    for (auto it = FMessageQueue.begin(); it != FMessageQueue.end(); ++it) {
      if (it->Key != Key) continue;
      FBytes -= it->Bytes;
      Dropped.push_back(std::move(*it));
      FMessageQueue.erase(it);
      return true;
    }
    return false;
  }

  // RefuseNew: the element fits beside those waiting and the one in hand.
  bool Fits(const TEntry& Entry) const REQUIRES(FSync) {
    const size_t held = FBytes + FInHandBytes;
    return Queued() < FOptions.MaxElements && held <= FOptions.MaxBytes &&
           Entry.Bytes <= FOptions.MaxBytes - held;
  }

  // With turns: the element's producer stays within its fair share (see Turns above).
  bool FairShare(const TEntry& Entry) const REQUIRES(FSync) {
    if (Entry.Turn.empty()) return true;
    const std::deque<TEntry>* waiting = FTurns.Of(Entry.Turn);
    const size_t parts = FTurns.Keys() - (waiting ? 1 : 0) + 2;
    const size_t elements = waiting ? waiting->size() : 0;
    const size_t bytes = waiting ? FTurnBytes.at(Entry.Turn) : 0;
    return elements < FOptions.MaxElements / parts && Entry.Bytes <= FOptions.MaxBytes / parts &&
           bytes <= FOptions.MaxBytes / parts - Entry.Bytes;
  }

  void AppendTurn(TEntry Entry) REQUIRES(FSync) {
    FTurnBytes[Entry.Turn] += Entry.Bytes;
    const std::string turn = Entry.Turn;
    FTurns.Push(turn, std::move(Entry));
  }

  size_t Queued() const REQUIRES(FSync) { return FMessageQueue.size() + FTurns.Size(); }

  // The next element to handle: the oldest, or with turns the oldest of the producer whose
  // turn it is. The queue is not empty.
  TEntry TakeNext() REQUIRES(FSync) {
    if (FTurns.Empty()) {
      TEntry next = std::move(FMessageQueue.front());
      FMessageQueue.pop_front();
      return next;
    }
    TEntry next = FTurns.Pop();
    const auto bytes = FTurnBytes.find(next.Turn);
    bytes->second -= next.Bytes;
    if (!FTurns.Of(next.Turn)) FTurnBytes.erase(bytes);
    return next;
  }

  // Everything queued, in the order it would have been handled.
  std::deque<TEntry> TakeAll() REQUIRES(FSync) {
    std::deque<TEntry> all;
    all.swap(FMessageQueue);
    while (!FTurns.Empty()) all.push_back(TakeNext());
    return all;
  }

  bool OverBounds() const REQUIRES(FSync) {
    return FMessageQueue.size() > FOptions.MaxElements || FBytes > FOptions.MaxBytes;
  }

  // Drops the oldest elements, those without a key first, until the bounds hold again;
  // never the newest element.
  void MakeRoom(std::deque<TEntry>& Dropped) REQUIRES(FSync) {
    while (OverBounds() && FMessageQueue.size() > 1) {
      auto victim = std::find_if(FMessageQueue.begin(), std::prev(FMessageQueue.end()),
                                 [](const TEntry& e) { return e.Key.empty(); });
      if (victim == std::prev(FMessageQueue.end())) victim = FMessageQueue.begin();
      FBytes -= victim->Bytes;
      Dropped.push_back(std::move(*victim));
      FMessageQueue.erase(victim);
      ++FDropped;
      ++FDroppedTotal;
    }
  }

  void Execute() EXCLUDES(FSync) {
    SetCurrentThreadName(ThreadNameOf(FOptions.ThreadName, FClassName));
    while (WaitForWork()) {
      if (Drain()) QueueEmptied();
    }
    ExitCleanup();
  }

  // Sleeps until there is work; false when the thread is to stop.
  bool WaitForWork() EXCLUDES(FSync) {
    TUniqueLock lock(FSync);
    FWake->wait(lock.native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return FTerminated || Queued() > 0; });
    if (FWakeMode == TWakeMode::Batched)
      FWake->wait_for(lock.native(), QueueThreadBatchWait, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return FTerminated || FWakeRequested || Queued() >= QueueThreadBatchSize;
      });
    FWakeRequested = false;
    return !FTerminated;
  }

  // Handles elements until the queue is empty (true when it handled any) or the thread is
  // to stop (false).
  bool Drain() EXCLUDES(FSync) {
    for (bool handled = false;; handled = true) {
      std::deque<TEntry> taken;  // a deque: gcc sees through an optional and warns
      {
        TUniqueLock lock(FSync);
        FInHand = false;
        FInHandBytes = 0;
        if (FTerminated) return false;
        if (Queued() == 0) {
          ReportDropsIfDue(lock, true);
          return handled;
        }
        taken.push_back(TakeNext());
        FBytes -= taken.front().Bytes;
        FInHand = true;
        FInHandBytes = taken.front().Bytes;
        ReportDropsIfDue(lock, false);
      }
      Handle(taken.front().Value);
      // No yield between elements: on Linux a yield on a busy machine can give the
      // processor away for a whole time slice, a delay added to every element queued
      // behind (an order's change notification waits behind its document's).
      taken.clear();  // disposes outside the lock; the next pass clears the in-hand count
    }
  }

  // Reports the drops counted so far when a second has passed since the last report or
  // the queue has emptied. Releases the lock for the report and takes it again.
  void ReportDropsIfDue(TUniqueLock& Lock, bool Emptied) REQUIRES(FSync) NO_THREAD_SAFETY_ANALYSIS {
    if (FDropped == 0 || (!Emptied && TicksSince(FLastDropReport) < QueueThreadDropReportMs)) return;
    const uint64_t dropped = std::exchange(FDropped, 0);
    FLastDropReport = GetTickCount();
    Lock.native().unlock();
    Report(QueueFullText(dropped, FOptions.MaxElements, FOptions.MaxBytes));
    Lock.native().lock();
  }

  void Report(const std::string& Text) {
    try {
      if (FOptions.ReportDrops)
        FOptions.ReportDrops(Text);
      else
        LogQueueThreadDrops(FClassName, Text);
    } catch (...) {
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

  // Takes what is queued in batches, so producers wait for no element: handles it while
  // the processing time lasts (ProcessQueued), disposes of the rest, and reports what was
  // not handled.
  void ExitCleanup() EXCLUDES(FSync) {
    const uint32_t start = GetTickCount();
    const uint32_t processMs = ProgramEndMsLeft(FOptions.ExitProcessMs);
    const uint32_t boundMs = ProgramEndMsLeft(QueueThreadExitBoundMs);
    uint64_t unhandled = 0;
    for (bool inTime = true; inTime;) {
      std::deque<TEntry> batch;
      {
        TLockGuard lock(FSync);
        batch = TakeAll();
        FBytes = 0;
        unhandled += std::exchange(FDropped, 0);
      }
      if (batch.empty()) break;
      for (; !batch.empty(); batch.pop_front()) {
        const bool process =
            FExitMode == TExitMode::ProcessQueued && TicksSince(start) <= processMs;
        if (process)
          Handle(batch.front().Value);
        else
          ++unhandled;
      }
      inTime = TicksSince(start) <= boundMs;
    }
    QueueEmptied();
    if (unhandled > 0) Report(QueueStoppedText(unhandled));
  }

  const std::string FClassName;
  const TElementHandler FProcessElement;
  const std::function<void()> FQueueEmptied;  // may be empty
  const TExitMode FExitMode;
  const TWakeMode FWakeMode;
  const TQueueOptions<T> FOptions;
  uint32_t FLastDropReport = 0;  // the worker's only
  mutable TMutex FSync;  // guards the eleven fields below
  // Shared with the wake-ups a TDeferredWakes holds back, which may end after this object.
  const std::shared_ptr<std::condition_variable> FWake = std::make_shared<std::condition_variable>();
  std::deque<TEntry> FMessageQueue GUARDED_BY(FSync);  // without turns
  TTurnQueue<TEntry> FTurns GUARDED_BY(FSync);  // with turns: the producers' elements
  std::unordered_map<std::string, size_t> FTurnBytes GUARDED_BY(FSync);  // the bytes of each key of FTurns
  size_t FBytes GUARDED_BY(FSync) = 0;  // of the queued elements
  bool FInHand GUARDED_BY(FSync) = false;  // an element is being handled
  size_t FInHandBytes GUARDED_BY(FSync) = 0;
  uint64_t FDropped GUARDED_BY(FSync) = 0;  // not yet reported
  uint64_t FDroppedTotal GUARDED_BY(FSync) = 0;
  bool FTerminated GUARDED_BY(FSync) = false;
  bool FWakeRequested GUARDED_BY(FSync) = false;
  std::thread FThread;  // last: starts once the fields above exist
};

}  // namespace korva
