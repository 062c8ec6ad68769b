// TPexalController: the server's platform side, present only when the platform SDK
// library hands out its interface (platform mode).
//
// At start-up (CreateSDKController, on the main thread, before the main window and before
// any component reads its settings) it reads its own settings (Settings/Velto: AppKey,
// AppIdentifier, VeltoChannelName), starts its trace thread, registers the server's
// callbacks with the SDK (service, bundle settings, channel), gives the SDK the data
// folder's Logs as its log folder, initialises the SDK with the application id and key,
// writes the SDK's setting overrides into the settings document and saves it as
// Config/settings_override.xml of the data folder, and processes every configured
// channel's content package (ProcessChannelData; ChannelContent.cpp).
//
// While the server runs the SDK calls back on its own threads: BundlesettingsChanged
// applies the overrides again and asks the main window for a restart with the plug-ins
// configured again; ChannelUpdated processes every configured channel again (restart as
// the package's manifest says); WillStop writes what the logger holds and ends the
// process with exit code 0 at once.
//
// Every log line goes to the prefix "SettingsLog_".
//
// Ownership: reference counted: the module keeps one reference (GetSDKController), the
// SDK one per registered callback kind until it is destroyed. The controller holds the SDK
// interface and the platform settings controller.
// Threads: FLock guards the main window's control routine; FPassLock lets one channel
// pass run at a time; FOverrideLock lets one override run at a time (the settings
// document guards each of its keys itself). The locks are the annotated types of
// common/platform/Mutex.h, so clang checks them. The trace thread is the last member.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/Interface.h"
#include "common/MessageThread.h"
#include "common/PexalInterfaces.h"
#include "common/interfaces/IPexalServices.h"
#include "common/platform/Mutex.h"

namespace korva {

class TXMLINIGroup;

// The settings the service reads (configuration "Settings", section "Velto").
inline constexpr char VeltoDefaultAppKey[] = "5f0c2a9e7d3b4e61a8c9f2d04b7e1a36";
inline constexpr char VeltoDefaultAppIdentifier[] = "com.talvane.zumibackend26";
inline constexpr char VeltoDefaultChannelName[] = "KORVA";
inline constexpr char SettingsOverrideFileName[] = "settings_override.xml";
inline constexpr char SettingsLogPrefix[] = "SettingsLog_";
inline constexpr char ManifestFileName[] = "manifest.xml";
// A manifest larger than this is refused unread.
inline constexpr uintmax_t MaxManifestBytes = 16u * 1024 * 1024;
// How long the platform's stop waits for the logger to write what it holds.
inline constexpr uint32_t WillStopLogFlushMs = 5000;

class TPexalController final
    : public TInterfacedObject<Answers<IPexalController, IPexalControllerV0, IPexalChannelCallbacks,
                                       IPexalBundleSettingsCallbacks, IPexalServiceCallbacks>,
                               IPexalController, IPexalChannelCallbacks, IPexalBundleSettingsCallbacks,
                               IPexalServiceCallbacks> {
 public:
  // The main window's restart request: posts WM_SERVER_CONTROL with this wParam.
  using TServerControl = std::function<void(uintptr_t WParam)>;
  // What WillStop does after the log is written (tests replace the process's end).
  using TExit = std::function<void(int ExitCode)>;

  // Reads the service's settings and starts the trace thread. ProgramFolder holds the
  // Channels folder and receives the server's files; DataFolder holds Config and Data.
  TPexalController(IPtr<IPexalSDK> SDK, IPtr<IPexalSettingController> Settings, std::string ProgramFolder,
                   std::string DataFolder);
  ~TPexalController() override;
  TPexalController(const TPexalController&) = delete;
  TPexalController& operator=(const TPexalController&) = delete;

  // The steps after construction: callbacks registered, log folder given (LogPath is
  // called with it), SDK initialised, overrides applied and saved, start-up channel pass.
  // False when the SDK refused initialisation (logged); nothing after it then ran.
  bool Start(const std::function<void(const std::string&)>& LogPath);

  // Applies GetBundleSettings1, 2 and 3 in this order and saves the whole settings
  // document as the data folder's Config/XmlFileName. Never throws (failures logged).
  void OverrideSettings(const std::string& XmlFileName) EXCLUDES(FOverrideLock, FLock);
  // Writes the members of one JSON object of overrides into the settings document.
  void TransformVeltoSettings(const std::string& EnvSettingsJson);

  // One channel's content package (ChannelContent.cpp). Never throws.
  void ProcessChannelData(const std::string& ChannelName, bool AtStartup) EXCLUDES(FPassLock, FLock);
  // Whether the manifest's storecode admits the SDK's store. Never throws.
  bool CheckStoreCode(const pugi::xml_document* Manifest);
  // Copies one file element's file below DestinationBase (and unzips it when asked);
  // throws with the reason on failure.
  void ProcessManifestFile(const pugi::xml_node& FileElement, const std::string& DestinationBase,
                           const std::string& ChannelFolder, bool AutoRemove);

  // The main window's restart request; empty before the window exists and after it went.
  void SetServerControl(TServerControl Control) EXCLUDES(FLock);
  void SetExit(TExit Exit) { FExit = std::move(Exit); }

  const std::vector<std::string>& Channels() const { return FAppChannels; }
  const std::string& AppKey() const { return FAppKey; }
  const std::string& AppIdentifier() const { return FAppIdentifier; }

  // IPexalController
  void TraceEvent(const std::string& ModuleName, const std::string& EventData) override;
  std::string GetCurrentSettings() override;
  void DoNothing() override {}

  // Callbacks (called by the SDK on its threads; none lets an exception out).
  bool AcceptChannel(const std::u16string& ChannelName) override;
  void ChannelUpdated(const std::u16string& ChannelName) override EXCLUDES(FPassLock, FLock);
  void BundlesettingsChanged() override EXCLUDES(FOverrideLock, FLock);
  void WillStop() override;

 private:
  void ProcessConfiguredChannels(bool AtStartup) EXCLUDES(FPassLock, FLock);
  // Calls the control routine under FLock, so SetServerControl(nullptr) waits for a
  // request in progress.
  void RequestServerControl(uintptr_t WParam) EXCLUDES(FLock);
  void SendTrace(nlohmann::ordered_json& Event);
  std::string ChannelFolder(const std::string& ChannelName) const;

  std::string FAppKey;
  std::string FAppIdentifier;
  std::vector<std::string> FAppChannels;
  IPtr<IPexalSDK> FSDK;
  IPtr<IPexalSettingController> FSettings;
  TXMLINIGroup* FConfigFile = nullptr;  // FSettings' settings file object
  const std::string FProgramFolder;
  const std::string FDataFolder;
  TExit FExit;
  TMutex FLock;  // guards FServerControl
  TServerControl FServerControl GUARDED_BY(FLock);
  // Held for a whole pass or override, so each is taken before FLock (a pass may ask for
  // a restart).
  TMutex FPassLock ACQUIRED_BEFORE(FLock);      // one channel pass at a time
  TMutex FOverrideLock ACQUIRED_BEFORE(FLock);  // one override at a time
  // Last: stopped before anything it uses goes.
  TMessageThread<nlohmann::ordered_json> FTraceEventsThread;
};

// Lines of the platform service and its channel passes (prefix "SettingsLog_"); a failing
// logger is ignored.
void LogSettingsInfo(const std::string& Text);
void LogSettingsError(const std::string& Text);

// Splits a list as the platform writes it: entries separated by commas or blanks, an
// entry in double quotes kept whole (a doubled quote inside stands for one).
std::vector<std::string> SplitDelimitedText(const std::string& Text);

// The module's service: made by CreateSDKController when the SDK is available.
// CreateSDKController returns false when the SDK refused initialisation (logged); true
// when the service runs or the SDK is absent.
bool CreateSDKController();
// The module's service; empty without the SDK.
IPtr<IPexalController> GetSDKController();
// The module's service object (platform mode), or null.
TPexalController* SDKControllerObject();
// The program's end in platform mode: drops the module's reference and destroys the SDK
// (which drops the callbacks' references). Nothing without the SDK.
void FinalizeSDKController();

}  // namespace korva
