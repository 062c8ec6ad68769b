// TSingleton<T>: a module's one instance of a reference-counted component (the logger,
// the settings controller, the NP6 controller, the message registry...).
//
// Each deliverable (the server program, each plug-in module) links its own copy of the
// common code, so each has its own set of singletons. An instance is made on first use by
// its factory, under the singleton's lock, so two threads that ask at once get one object.
// The module keeps one reference; callers hold theirs as IPtr.
//
// Module clean-up: ReleaseModuleSingletons drops the module's references in a fixed
// order, by TSingletonOrder and, within one order, newest first. The server's main calls
// it at the end of its stop sequence, and each plug-in module calls it from its exit
// (before the host unloads the library), so no singleton is left to static destruction,
// where the order between translation units is unspecified. An object goes when its last
// reference does; a singleton asked for again after the clean-up is made anew.
//
// Locks: a factory runs under its singleton's lock; it may use singletons of a later
// order (a controller's factory takes the logger), never one of an earlier order. The
// module's list of made singletons has a lock of its own, never held while a factory
// runs or an object goes.
#pragma once

#include <functional>
#include <utility>

#include "common/Interface.h"
#include "common/platform/Mutex.h"

namespace korva {

// The order in which ReleaseModuleSingletons lets singletons go.
enum class TSingletonOrder {
  Component = 0,  // controllers and managers: they log, publish and read settings while they stop
  Service = 1,    // the settings controller, the message registry
  Logger = 2,     // last: everything above may log while it goes
};

class TSingletonBase {
 public:
  TSingletonBase(const TSingletonBase&) = delete;
  TSingletonBase& operator=(const TSingletonBase&) = delete;

 protected:
  explicit constexpr TSingletonBase(TSingletonOrder AOrder) : FOrder(AOrder) {}
  ~TSingletonBase();
  // Puts this singleton on the module's list (once); called when an instance is made.
  void Listed();
  // Drops the module's reference.
  virtual void Free() = 0;

 private:
  friend void ReleaseModuleSingletons();
  const TSingletonOrder FOrder;
  TSingletonBase* FNext = nullptr;  // the module's list, newest first
  bool FListed = false;
};

template <class T>
class TSingleton final : public TSingletonBase {
 public:
  using TFactory = IPtr<T> (*)();

  constexpr TSingleton(TSingletonOrder AOrder, TFactory AFactory) : TSingletonBase(AOrder), FFactory(AFactory) {}
  ~TSingleton() { Free(); }

  // The instance, made on first use (and on first use after Free). A factory that throws
  // leaves no instance; the exception passes to the caller and the next call tries again.
  IPtr<T> Get() EXCLUDES(FLock) {
    TLockGuard lock(FLock);
    if (!FInstance) {
      FInstance = FFactory();
      Listed();
    }
    return FInstance;
  }

  // The instance if there is one; never makes one.
  IPtr<T> Current() EXCLUDES(FLock) {
    TLockGuard lock(FLock);
    return FInstance;
  }

  // Drops the module's reference, outside the lock (the object may log or stop threads as
  // it goes).
  void Free() override EXCLUDES(FLock) {
    IPtr<T> dropped;
    TLockGuard lock(FLock);
    dropped = std::exchange(FInstance, nullptr);
  }

 private:
  const TFactory FFactory;
  TMutex FLock;  // guards FInstance
  IPtr<T> FInstance GUARDED_BY(FLock);
};

// Drops every singleton reference of this module in TSingletonOrder; see above.
void ReleaseModuleSingletons();

}  // namespace korva
