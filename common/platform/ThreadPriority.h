// Thread priorities: work that may run long and can wait (the scheduled backups) reads and
// writes the disk at the lowest disk priority, so the order road's copies and the logs go
// first on a busy disk.
//
// Its CPU priority stays the normal one, on purpose. A thread of lowered CPU priority that
// loses the processor while it holds a lock (one of the C library's malloc arenas, which it
// shares with the I/O threads; the logger's queue) keeps every thread that needs that lock
// waiting until the machine's other work lets it run again, for hundreds of milliseconds on
// a busy machine. The disk priority applies only to the thread's own disk requests, which
// hold no lock of the process while they wait.
//
// Threads: acts on the calling thread only; may be called from any.
#pragma once

namespace korva {

// The disk priority (best-effort class, 0 highest .. 7 lowest) of background work.
constexpr int BackgroundIoLevel = 7;

// Gives the calling thread the background disk priority. A thread cannot raise it again
// without privileges, so this is for threads that only do background work (the scheduler's
// pool). Failures are ignored: the work runs all the same.
void LowerCurrentThreadIoPriority();

}  // namespace korva
