/*
 * Loads the platform SDK library at most once, first from the given folder and then by bare name,
 * and keeps its three exports. The interface comes from the factory export only when first asked
 * for, and is then cached. Every public method first calls LoadSDKLibrary, so any of them can be
 * the first call. The free functions at the end all forward to one function-local static binding
 * that looks in the program folder.
 */
#include "common/PexalSDK.h"

#include <utility>

#include "common/platform/Paths.h"

namespace korva {

TPexalSDKBinding::TPexalSDKBinding(std::string FirstFolder)
    : FFirstFolder(std::move(FirstFolder)) {}

TPexalSDKBinding::~TPexalSDKBinding() {
  // Order matters: the interface is released while the library that supplies it is still loaded.
  FSDK.reset();
  FLibrary.Unload();
}

void TPexalSDKBinding::LoadSDKLibrary() {
  // Returns once loaded, or once a failed load has set sbsNoLibrary, so the search runs at most
  // once.
  if (FLoaded || FState != TSDKBindingState::sbsUntried) return;
  ++FLoadAttempts;
  const std::string beside =
      FFirstFolder.empty() ? std::string() : CombinePath(FFirstFolder, PexalSDKLibraryName);
  if (!beside.empty() && FLibrary.Load(beside)) {
    FLibraryFileName = beside;
  } else if (FLibrary.Load(PexalSDKLibraryName)) {
    FLibraryFileName = PexalSDKLibraryName;
  } else {
    FState = TSDKBindingState::sbsNoLibrary;
    return;
  }
  FInterfaceProc = FLibrary.Function<TPexalSDKInterfaceProc>(PexalSDKInterfaceExport);
  FDestroyProc = FLibrary.Function<TPexalSDKDestroyProc>(PexalSDKDestroyExport);
  FLogPathProc = FLibrary.Function<TPexalSDKLogPathProc>(PexalSDKLogPathExport);
  FLoaded = true;
}

IPtr<IPexalSDK> TPexalSDKBinding::GetSDKInterface() {
  LoadSDKLibrary();
  // A cached interface is returned without asking the factory again; after a failed load FSDK is
  // still empty.
  if (FSDK || !FLoaded) return FSDK;
  if (!FInterfaceProc) {
    FState = TSDKBindingState::sbsNoFactory;
    return FSDK;
  }
  IPexalSDK* sdk = nullptr;
  FInterfaceProc(&sdk);
  // A factory that hands out null leaves the state at sbsUntried, so the next call asks it again.
  if (sdk) {
    FSDK = IPtr<IPexalSDK>::Adopt(sdk);
    FState = TSDKBindingState::sbsInterface;
  }
  return FSDK;
}

bool TPexalSDKBinding::IsSDKAvailable() {
  // While the state is still sbsUntried this tries to obtain the interface; after that only the
  // cache is checked.
  if (FState == TSDKBindingState::sbsUntried) return static_cast<bool>(GetSDKInterface());
  return static_cast<bool>(FSDK);
}

void TPexalSDKBinding::DestroySDK() {
  LoadSDKLibrary();
  if (FDestroyProc) FDestroyProc();
}

void TPexalSDKBinding::SetSDKLogPath(const std::string& Path) {
  LoadSDKLibrary();
  if (FLogPathProc) FLogPathProc(Utf8ToUtf16(Path).c_str());
}

TPexalSDKBinding& SDKBinding() {
  static TPexalSDKBinding binding(ProgramFolder());
  return binding;
}

void LoadSDKLibrary() { SDKBinding().LoadSDKLibrary(); }
IPtr<IPexalSDK> GetSDKInterface() { return SDKBinding().GetSDKInterface(); }
bool IsSDKAvailable() { return SDKBinding().IsSDKAvailable(); }
void DestroySDK() { SDKBinding().DestroySDK(); }
void SetSDKLogPath(const std::string& Path) { SDKBinding().SetSDKLogPath(Path); }

}  // namespace korva
