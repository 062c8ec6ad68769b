// A shared library loaded at run time (dlopen). Used for the platform SDK library and the
// plug-in modules; a plug-in module is loaded from a private copy (LoadCopy), so that its
// file may be overwritten while it runs.
//
// The object owns the handle and unloads the library in its destructor; whatever was
// obtained from the library (functions, objects whose code lives there) must be released
// before that. Not thread-safe: load, look up and unload on one thread, or guard the
// object.
#pragma once

#include <string>

#include "common/platform/ModuleCopy.h"

namespace korva {

class TLibrary {
 public:
  TLibrary() = default;
  ~TLibrary() { Unload(); }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  // Loads FileName with RTLD_NOW | RTLD_LOCAL, unloading what the object held before. A
  // name without '/' is searched by the dynamic loader; a path is taken as it is, and its
  // file is checked first (ElfModule.h): a file the loader could not map safely (one cut
  // short, say) is refused instead of loaded. On failure returns false and LastError()
  // holds why: the check's text or the loader's message.
  bool Load(const std::string& FileName);
  // Loads the private copy of a module (ModuleCopy.h, made and checked by the caller) and
  // keeps it: writing the module's file afterwards changes nothing of what runs. The
  // loader's list of modules (dladdr, dl_iterate_phdr, a debugger, a sanitizer's report)
  // names the module's file, made absolute, so that its symbols are read from there.
  bool LoadCopy(TModuleCopy Copy);
  // Unloads; the private copy goes with the module once the loader has let go of it.
  void Unload();
  // Lets go of the library without unloading it: it stays in the process to its end (for
  // a module whose code may still run on a thread of its own), with its copy.
  void KeepLoaded() {
    FHandle = nullptr;
    FCopy.KeepOpen();
  }
  bool Loaded() const { return FHandle != nullptr; }
  const std::string& LastError() const { return FLastError; }
  // Loaded by LoadCopy, and the file copied has been written, replaced or removed since.
  bool SourceChanged() const { return FCopy.Made() && FCopy.SourceChanged(); }

  // The address of an exported symbol, nullptr when it is missing or nothing is loaded.
  void* Symbol(const char* Name) const;
  template <class F>
  F Function(const char* Name) const {
    return reinterpret_cast<F>(Symbol(Name));
  }

 private:
  void* FHandle = nullptr;
  std::string FLastError;
  TModuleCopy FCopy;
};

}  // namespace korva
