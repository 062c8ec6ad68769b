// The platform SDK library (libPexalSDK.so): an outside library that the system binds at
// run time (PexalSDK.h) and the interfaces that cross between it and the system.
//
// IPexalSDKv0 keeps the SDK's operations in their declaration order: the system calls only
// the ten named ones, and the comment after each gives its place in that order (counted
// from 1, after the three operations of IInterface). The unnamed OperationNN entries hold
// the places of operations the system never calls. Newer versions of the SDK interface
// (v1 to v4, then IPexalSDK) add operations after these; the system only ever calls
// operations of IPexalSDKv0 through the IPexalSDK reference the factory hands out.
//
// Strings cross as UTF-16 (the SDK's wide strings) in std::u16string; the library is
// built with the same compiler and standard library as the system. Use Utf8ToUtf16 and
// Utf16ToUtf8 at the boundary: the rest of the system holds UTF-8.
//
// The SDK may call the callback interfaces from its own threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/CodePage.h"

#include "common/Interface.h"

namespace korva {

class IPexalChannelCallbacks : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{A01A0709-EB92-47D9-BAC6-293CDEEB189C}");
  // Whether the application takes the channel's content (the system answers true).
  virtual bool AcceptChannel(const std::u16string& ChannelName) = 0;
  // New content of the channel lies in the program's Channels folder.
  virtual void ChannelUpdated(const std::u16string& ChannelName) = 0;

 protected:
  ~IPexalChannelCallbacks() = default;
};

class IPexalBundleSettingsCallbacks : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{E8EFD281-B9EB-43D6-BF0D-3F06E4033AB8}");
  // The texts of GetBundleSettings1 to 3 changed.
  virtual void BundlesettingsChanged() = 0;

 protected:
  ~IPexalBundleSettingsCallbacks() = default;
};

class IPexalServiceCallbacks : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{963F958B-5EC2-47CC-9AEE-8656966C7341}");
  // The platform stops the application.
  virtual void WillStop() = 0;

 protected:
  ~IPexalServiceCallbacks() = default;
};

class IPexalSDKv0 : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{BF040BC3-7D0E-47F5-B201-850569FE90B4}");
  virtual void Operation01() = 0;  // 1
  // Relied on: true when the SDK is ready. The system passes 0 and 1 as the numbers.
  virtual bool InitializeSDK(const std::u16string& AppIdentifier, const std::u16string& AppKey,
                             int32_t Reserved1, int32_t Reserved2) = 0;  // 2
  virtual void Operation03() = 0;                                        // 3
  virtual void Operation04() = 0;                                        // 4
  virtual void Operation05() = 0;                                        // 5
  virtual void Operation06() = 0;                                        // 6
  virtual void Operation07() = 0;                                        // 7
  virtual void Operation08() = 0;                                        // 8
  virtual void Operation09() = 0;                                        // 9
  virtual void Operation10() = 0;                                        // 10
  virtual void Operation11() = 0;                                        // 11
  virtual void Operation12() = 0;                                        // 12
  virtual void Operation13() = 0;                                        // 13
  virtual void Operation14() = 0;                                        // 14
  virtual void Operation15() = 0;                                        // 15
  virtual void Operation16() = 0;                                        // 16
  virtual void Operation17() = 0;                                        // 17
  virtual void Operation18() = 0;                                        // 18
  virtual void Operation19() = 0;                                        // 19
  virtual void Operation20() = 0;                                        // 20
  // The three settings texts: JSON objects of setting overrides.
  virtual std::u16string GetBundleSettings3() = 0;  // 21
  virtual std::u16string GetBundleSettings1() = 0;  // 22
  virtual std::u16string GetBundleSettings2() = 0;  // 23
  virtual void Operation24() = 0;                   // 24
  virtual void Operation25() = 0;                   // 25
  virtual void Operation26() = 0;                   // 26
  virtual void Operation27() = 0;                   // 27
  virtual void Operation28() = 0;                   // 28
  // A text the system hands on unchanged (placed into external process command lines).
  virtual std::u16string ReadCurrentSettings() = 0;  // 29
  virtual void Operation30() = 0;                    // 30
  // The JSON text of one trace event.
  virtual void SendTraceEvent(const std::u16string& EventJson) = 0;  // 31
  virtual void Operation32() = 0;                                    // 32
  // A JSON object whose member StoreDetails holds the store code as member Code.
  virtual std::u16string GetStoreInformation() = 0;  // 33
  virtual void Operation34() = 0;                    // 34
  virtual void Operation35() = 0;                    // 35
  virtual void Operation36() = 0;                    // 36
  virtual void Operation37() = 0;                    // 37
  virtual void Operation38() = 0;                    // 38
  virtual void Operation39() = 0;                    // 39
  virtual void Operation40() = 0;                    // 40
  virtual void Operation41() = 0;                    // 41
  virtual void Operation42() = 0;                    // 42
  virtual void Operation43() = 0;                    // 43
  virtual void Operation44() = 0;                    // 44
  // The SDK adds a reference to the callbacks it is given and keeps it until
  // PexalSDKDestroy (or the next registration of the same kind); nullptr unregisters.
  virtual void RegisterChannelCallbacks(IPexalChannelCallbacks* Callbacks) = 0;                // 45
  virtual void Operation46() = 0;                                                              // 46
  virtual void Operation47() = 0;                                                              // 47
  virtual void Operation48() = 0;                                                              // 48
  virtual void RegisterBundleSettingsCallbacks(IPexalBundleSettingsCallbacks* Callbacks) = 0;  // 49
  virtual void Operation50() = 0;                                                              // 50
  virtual void Operation51() = 0;                                                              // 51
  virtual void Operation52() = 0;                                                              // 52
  virtual void Operation53() = 0;                                                              // 53
  virtual void Operation54() = 0;                                                              // 54
  virtual void Operation55() = 0;                                                              // 55
  virtual void RegisterServiceCallbacks(IPexalServiceCallbacks* Callbacks) = 0;                // 56
  virtual void Operation57() = 0;                                                              // 57
  virtual void Operation58() = 0;                                                              // 58
  virtual void Operation59() = 0;                                                              // 59
  virtual void Operation60() = 0;                                                              // 60
  virtual void Operation61() = 0;                                                              // 61
  virtual void Operation62() = 0;                                                              // 62
  virtual void Operation63() = 0;                                                              // 63
  virtual void Operation64() = 0;                                                              // 64
  virtual void Operation65() = 0;                                                              // 65
  virtual void Operation66() = 0;                                                              // 66
  virtual void Operation67() = 0;                                                              // 67
  virtual void Operation68() = 0;                                                              // 68
  virtual void Operation69() = 0;                                                              // 69
  virtual void Operation70() = 0;                                                              // 70
  virtual void Operation71() = 0;                                                              // 71
  virtual void Operation72() = 0;                                                              // 72
  virtual void Operation73() = 0;                                                              // 73
  virtual void Operation74() = 0;                                                              // 74
  virtual void Operation75() = 0;                                                              // 75
  virtual void Operation76() = 0;                                                              // 76
  virtual void Operation77() = 0;                                                              // 77
  virtual void Operation78() = 0;                                                              // 78
  virtual void Operation79() = 0;                                                              // 79
  virtual void Operation80() = 0;                                                              // 80

 protected:
  ~IPexalSDKv0() = default;
};

// What the factory export hands out.
class IPexalSDK : public IPexalSDKv0 {
 public:
  static constexpr TGUID IID = MakeGUID("{DF38EBD5-D2D6-4D14-83B7-98BB0EF45E84}");

 protected:
  ~IPexalSDK() = default;
};

// The library's file name and its three exports, looked up by name.
inline constexpr char PexalSDKLibraryName[] = "libPexalSDK.so";
inline constexpr char PexalSDKInterfaceExport[] = "PexalSDKInterface";
inline constexpr char PexalSDKDestroyExport[] = "PexalSDKDestroy";
inline constexpr char PexalSDKLogPathExport[] = "PexalSDKLogPath";

extern "C" {
// Stores the SDK interface in *SDK with one reference added for the caller, or nullptr
// when the SDK hands out none (the SDK then counts as absent).
using TPexalSDKInterfaceProc = void (*)(IPexalSDK** SDK);
// Called once at program end.
using TPexalSDKDestroyProc = void (*)();
// Given the folder the SDK writes its logs to (a NUL-terminated UTF-16 text).
using TPexalSDKLogPathProc = void (*)(const char16_t* Path);
}

}  // namespace korva
