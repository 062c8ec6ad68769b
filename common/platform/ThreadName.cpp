#include "common/platform/ThreadName.h"

#include <pthread.h>

#include <atomic>

namespace korva {

namespace {

std::atomic<size_t> gNamedThreads{0};

// Counts its thread from its naming to its end (the thread's exit destroys it).
struct TNamedThread {
  TNamedThread() { gNamedThreads.fetch_add(1); }
  ~TNamedThread() { gNamedThreads.fetch_sub(1); }
};

}  // namespace

void SetCurrentThreadName(std::string_view Name) {
  thread_local TNamedThread counted;
  const std::string name(Name.substr(0, ThreadNameMaxBytes));
  pthread_setname_np(pthread_self(), name.c_str());
}

size_t NamedThreadsRunning() { return gNamedThreads.load(); }

std::string CurrentThreadName() {
  char name[ThreadNameMaxBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace korva
