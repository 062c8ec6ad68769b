/*
 * Counts every malloc_trim call, and those made from a thread with a nice value above 0, then
 * forwards to the next definition dlsym finds.
 */
#include "support/MallocTrims.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace {
std::atomic<int> gTrims{0}, gTrimsAtLoweredPriority{0};
}  // namespace

extern "C" int malloc_trim(size_t Pad) {
  ++gTrims;
  if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) > 0) ++gTrimsAtLoweredPriority;
  using TTrim = int (*)(size_t);
  // Looked up once; if none is found, the call returns 0.
  static const TTrim library = reinterpret_cast<TTrim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return library ? library(Pad) : 0;
}

namespace korva::test {

int MallocTrims() { return gTrims; }
int MallocTrimsAtLoweredPriority() { return gTrimsAtLoweredPriority; }

}  // namespace korva::test
