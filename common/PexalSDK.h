// The binding of the platform SDK library (libPexalSDK.so, PexalInterfaces.h).
//
// The library is looked for once per deliverable: beside the program first, then by the
// dynamic loader's search. Whether an SDK interface can be obtained decides how the whole
// server runs (hidden main window, platform settings, the platform SDK service, the
// Shared data folder). Each deliverable links its own copy of this binding with its own
// state; a plug-in binding loads the library the host already loaded and obtains its own
// interface through the factory export.
//
// Threads: no lock. The binding is decided by the first call, which every deliverable
// makes on its main thread during start-up; afterwards its state is only read.
#pragma once

#include <string>

#include "common/PexalInterfaces.h"
#include "common/platform/Library.h"

namespace korva {

// How far binding got.
enum class TSDKBindingState : int {
  sbsUntried = -1,   // nothing decided yet (also: the factory handed out no interface)
  sbsInterface = 0,  // an interface is cached
  sbsNoLibrary = 1,  // the library could not be loaded; never tried again
  sbsNoFactory = 2,  // the library has no factory export
};

class TPexalSDKBinding {
 public:
  // Looks for the library in FirstFolder (with trailing delimiter), then by name.
  explicit TPexalSDKBinding(std::string FirstFolder);
  // Releases the cached interface first, then unloads the library.
  ~TPexalSDKBinding();
  TPexalSDKBinding(const TPexalSDKBinding&) = delete;
  TPexalSDKBinding& operator=(const TPexalSDKBinding&) = delete;

  // At most once per binding: loads the library and looks up its three exports. A failed
  // load sets sbsNoLibrary and is never retried; no error is reported.
  void LoadSDKLibrary();
  // The cached interface; obtains it from the factory while none is cached (a factory
  // that hands out nothing is asked again on the next call). Empty when the SDK is absent.
  IPtr<IPexalSDK> GetSDKInterface();
  // True exactly when an interface is (or, on the first calls, can be) obtained.
  bool IsSDKAvailable();
  // Call the destroy and log-path exports when the library has them; otherwise nothing.
  void DestroySDK();
  void SetSDKLogPath(const std::string& Path);

  TSDKBindingState State() const { return FState; }
  // How many times the library was looked for (0 or 1).
  int LoadAttempts() const { return FLoadAttempts; }
  // The file that was loaded; empty when none.
  const std::string& LibraryFileName() const { return FLibraryFileName; }

 private:
  std::string FFirstFolder;
  TLibrary FLibrary;
  std::string FLibraryFileName;
  bool FLoaded = false;
  int FLoadAttempts = 0;
  TSDKBindingState FState = TSDKBindingState::sbsUntried;
  TPexalSDKInterfaceProc FInterfaceProc = nullptr;
  TPexalSDKDestroyProc FDestroyProc = nullptr;
  TPexalSDKLogPathProc FLogPathProc = nullptr;
  IPtr<IPexalSDK> FSDK;  // released before the library unloads
};

// The deliverable's binding, looking beside the running program first. Created on first
// use, destroyed when the program ends.
TPexalSDKBinding& SDKBinding();

// The routines of the deliverable's binding.
void LoadSDKLibrary();
IPtr<IPexalSDK> GetSDKInterface();
bool IsSDKAvailable();
void DestroySDK();
void SetSDKLogPath(const std::string& Path);

}  // namespace korva
