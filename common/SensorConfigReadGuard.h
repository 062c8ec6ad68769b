// TSensorConfigReadGuard: reads a registered sensor configuration through
// IGlobalSensorManager and ends the read exactly once, on the same thread, when it goes
// out of scope. The configuration stays the manager's and is valid only while the guard
// lives; it is null when the key is not registered.
#pragma once

#include <string>

#include "common/SensorConfig.h"
#include "common/interfaces/ISensorManager.h"

namespace korva {

class TSensorConfigReadGuard {
 public:
  // Throws what BeginReadSensorConfig throws (nothing is held then).
  TSensorConfigReadGuard(IGlobalSensorManager& Manager, const std::string& SensorKey)
      : FManager(Manager), FConfig(Manager.BeginReadSensorConfig(SensorKey)) {}
  ~TSensorConfigReadGuard() { FManager.EndReadSensorConfig(); }
  TSensorConfigReadGuard(const TSensorConfigReadGuard&) = delete;
  TSensorConfigReadGuard& operator=(const TSensorConfigReadGuard&) = delete;

  const TSensorConfig* get() const { return FConfig; }
  const TSensorConfig* operator->() const { return FConfig; }
  explicit operator bool() const { return FConfig != nullptr; }

 private:
  IGlobalSensorManager& FManager;
  TSensorConfig* FConfig;
};

}  // namespace korva
