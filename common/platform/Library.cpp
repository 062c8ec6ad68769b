#include "common/platform/Library.h"

#include <dlfcn.h>

#include "common/platform/ElfModule.h"

namespace korva {

bool TLibrary::Load(const std::string& FileName) {
  Unload();
  if (FileName.find('/') != std::string::npos) {
    FLastError = ElfModuleFileProblem(FileName);
    if (!FLastError.empty()) return false;
  }
  FHandle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (FHandle) {
    FLastError.clear();
    return true;
  }
  const char* message = dlerror();
  FLastError = message ? message : "cannot load " + FileName;
  return false;
}

void TLibrary::Unload() {
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
}

void* TLibrary::Symbol(const char* Name) const { return FHandle ? dlsym(FHandle, Name) : nullptr; }

}  // namespace korva
