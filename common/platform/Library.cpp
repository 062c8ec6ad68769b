#include "common/platform/Library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/platform/ElfModule.h"

namespace korva {

namespace {

// The loader names the module by the path it was opened from (/proc/self/fd/N of its
// copy); debuggers and sanitizers read symbols from the file of that name. It is named
// after its own file instead. The loader frees the name when it unloads the module; the
// name it held is left as it is (another thread may be reading the list), a few bytes.
void NameAfter(void* Handle, const std::string& FileName) {
  link_map* map = nullptr;
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
  std::error_code error;
  const std::string absolute = std::filesystem::absolute(FileName, error).lexically_normal().string();
  if (char* name = strdup(error ? FileName.c_str() : absolute.c_str())) map->l_name = name;
}

}  // namespace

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

bool TLibrary::LoadCopy(TModuleCopy Copy) {
  Unload();
  if (!Copy.Made()) {
    FLastError = Copy.Problem().empty() ? "no copy of the module was made" : Copy.Problem();
    return false;
  }
  FCopy = std::move(Copy);
  FHandle = dlopen(FCopy.Path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (FHandle) {
    NameAfter(FHandle, FCopy.Source());
    FLastError.clear();
    return true;
  }
  const char* message = dlerror();
  FLastError = message ? message : "cannot load " + FCopy.Source();
  // The loader names the copy; the reader knows the file.
  if (const size_t at = FLastError.find(FCopy.Path()); at != std::string::npos)
    FLastError.replace(at, FCopy.Path().size(), FCopy.Source());
  FCopy.Close();
  return false;
}

void TLibrary::Unload() {
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
  if (!FCopy.Made()) return;
  // The loader keeps a module whose thread-local objects still wait for their threads'
  // end: it still knows the copy by its path, which must then name no other file.
  if (void* still = dlopen(FCopy.Path().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    FCopy.KeepOpen();
  } else {
    FCopy.Close();
  }
}

void* TLibrary::Symbol(const char* Name) const { return FHandle ? dlsym(FHandle, Name) : nullptr; }

}  // namespace korva
