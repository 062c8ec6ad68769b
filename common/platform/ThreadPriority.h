// Thread priorities: work that may run long and can wait (the scheduled backups) runs at
// the lowest CPU and disk priority, so the order road, the displays and the sensors always
// go first on a busy machine.
//
// Threads: acts on the calling thread only; may be called from any.
#pragma once

namespace korva {

// The nice value and the disk priority (best-effort class, 0 highest .. 7 lowest) of
// background work.
constexpr int BackgroundNice = 19;
constexpr int BackgroundIoLevel = 7;

// Gives the calling thread the background priorities. A thread cannot raise them again
// without privileges, so this is for threads that only do background work (the scheduler's
// pool). Failures are ignored: the work runs all the same.
void LowerCurrentThreadPriority();

}  // namespace korva
