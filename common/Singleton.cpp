#include "common/Singleton.h"

#include <algorithm>
#include <vector>

namespace korva {

namespace {

// The module's list of singletons that made an instance. Both are constant-initialised
// and never destroyed before the singletons of any translation unit.
constinit TMutex gListLock;  // guards gNewest and the FNext/FListed of every singleton
constinit TSingletonBase* gNewest = nullptr;

}  // namespace

void TSingletonBase::Listed() {
  TLockGuard lock(gListLock);
  if (FListed) return;
  FListed = true;
  FNext = gNewest;
  gNewest = this;
}

TSingletonBase::~TSingletonBase() {
  TLockGuard lock(gListLock);
  for (TSingletonBase** link = &gNewest; *link; link = &(*link)->FNext) {
    if (*link != this) continue;
    *link = FNext;
    break;
  }
}

void ReleaseModuleSingletons() {
  std::vector<TSingletonBase*> listed;
  {
    TLockGuard lock(gListLock);
    for (TSingletonBase* s = gNewest; s; s = s->FNext) listed.push_back(s);
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TSingletonBase* a, const TSingletonBase* b) { return a->FOrder < b->FOrder; });
  for (TSingletonBase* singleton : listed) singleton->Free();
}

}  // namespace korva
