/*
 * Keeps the module-wide host plug-in manager and host application behind one mutex. It reaches the
 * host's order controller and global sensor manager through that manager, throwing when either is
 * absent. It also turns arbitrary text into a file-name part.
 */
#include "plugins/screenfeed/ScreenFeedHost.h"

#include <algorithm>

#include "common/platform/Mutex.h"

namespace korva {

namespace {
// The host the module object registered (not made here, so no TSingleton).
TMutex gHostLock;  // guards gHost, gHostApplication
IPtr<IPluginManager> gHost GUARDED_BY(gHostLock);
IHostApplication* gHostApplication GUARDED_BY(gHostLock) = nullptr;
}  // namespace

// Gets the manager through HostPluginManager, so gHostLock is released before the host is called.
// A null manager and a null controller both end in the same exception.
IPtr<INP6Controller> HostNP6Controller() {
  const IPtr<IPluginManager> manager = HostPluginManager();
  IPtr<INP6Controller> controller = manager ? manager->GetNP6Controller() : nullptr;
  if (!controller) throw Exception("The host's order controller is not available");
  return controller;
}

// A sensor manager that Supports does not answer for IGlobalSensorManager is treated like a
// missing one and throws.
IPtr<IGlobalSensorManager> HostSensorManager() {
  const IPtr<IPluginManager> manager = HostPluginManager();
  IPtr<IGlobalSensorManager> sensors =
      manager ? Supports<IGlobalSensorManager>(manager->GetSensorManager()) : IPtr<IGlobalSensorManager>();
  if (!sensors) throw Exception("The host's sensor manager is not available");
  return sensors;
}

IHostApplication* ScreenFeedHostApplication() {
  TLockGuard lock(gHostLock);
  return gHostApplication;
}

void SetScreenFeedHostApplication(IHostApplication* Application) {
  TLockGuard lock(gHostLock);
  gHostApplication = Application;
}

IPtr<IPluginManager> HostPluginManager() {
  TLockGuard lock(gHostLock);
  return gHost;
}

void SetHostPluginManager(IPtr<IPluginManager> Manager) {
  TLockGuard lock(gHostLock);
  gHost = std::move(Manager);
}

// Cuts to MaxFileNamePart characters first, then maps each character. A '.' is kept only when the
// previous output character is not '.', so "a..b" becomes "a._b" and "../x" becomes ".__x". An
// empty input gives an empty result.
std::string SanitizeFileNamePart(const std::string& Text) {
  std::string result;
  result.reserve(std::min(Text.size(), MaxFileNamePart));
  for (const char c : Text.substr(0, MaxFileNamePart)) {
    const bool fit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !(!result.empty() && result.back() == '.'));
    result += fit ? c : '_';
  }
  return result;
}

}  // namespace korva
