#include "common/platform/ThreadName.h"

#include <pthread.h>

namespace korva {

void SetCurrentThreadName(std::string_view Name) {
  const std::string name(Name.substr(0, ThreadNameMaxBytes));
  pthread_setname_np(pthread_self(), name.c_str());
}

std::string CurrentThreadName() {
  char name[ThreadNameMaxBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace korva
