#include "plugins/screenfeed/ScreenFeedHost.h"

#include <mutex>

namespace korva {

namespace {
std::mutex gHostLock;  // guards gHost
IPtr<IPluginManager> gHost;
}  // namespace

IPtr<IPluginManager> HostPluginManager() {
  std::lock_guard lock(gHostLock);
  return gHost;
}

void SetHostPluginManager(IPtr<IPluginManager> Manager) {
  std::lock_guard lock(gHostLock);
  gHost = std::move(Manager);
}

std::string SanitizeFileNamePart(const std::string& Text) {
  std::string result;
  result.reserve(Text.size());
  for (const char c : Text) {
    const bool fit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !(!result.empty() && result.back() == '.'));
    result += fit ? c : '_';
  }
  return result;
}

}  // namespace korva
