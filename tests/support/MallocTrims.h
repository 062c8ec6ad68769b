// The C library's malloc_trim, counted: a test program that asks for the count has this
// definition of malloc_trim come before the library's, which it then calls.
#pragma once

namespace korva::test {

// How often malloc_trim was called in this process so far.
int MallocTrims();
// Of those, the calls from a thread of lowered priority (a nice value above 0).
int MallocTrimsAtLoweredPriority();

}  // namespace korva::test
