// TfrmMain: the server's main window without a window. It is the object behind the main
// loop: it starts and stops the server's components in their fixed order (StartServer,
// StopServer), handles the main window's messages (WM_SERVER_CONTROL, WM_REFRESH_PLUGINS,
// WM_PLUGIN_MESSAGE) posted or sent to it through IHostApplication, runs the three
// actions (start, stop, exit) that the command line and the signals trigger, and starts
// and ends the external processes of the settings group External/Processes/ProcessList.
//
// The server counts as running from a start sequence until the next stop sequence (its
// own flag; the SOAP server's state does not decide it), also when that start was
// incomplete: when a step failed, or while a component it started does not run yet (the
// order listener, the SOAP service or an enabled plug-in, such as one whose port another
// program holds). A restart request restarts a running server; a start request restarts
// one whose start is incomplete and is ignored by one that runs completely.
//
// A port held by another program does not end the start sequence: each listener waits
// for its port and takes it once free (TIoRuntime's port retry), the failure of the order
// listener is logged as a failed start, the other components start, and the start line
// names what does not run yet.
//
// Ownership: the program owns the window and the loop; the window keeps references to
// the component singletons and the processes it started (TProcess handles).
// Threads: everything runs on the main loop's thread, except PostMessage and
// SendMessage, which any thread may call. A relayed plug-in request (WM_PLUGIN_MESSAGE)
// waits for the loop, and then, on the requester's thread, for the answer that the plug-in
// performing it gives from a thread of its own (TDeferredResponse): the loop only hands
// requests over. The stop sequence and the exit first end every such request still
// waiting, in either wait (its record's Response stays empty), and none is accepted until
// the next start, so a plug-in stopping its threads never waits for a request that waits
// for the loop or for another plug-in. FRelaysLock guards FRelays.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Interface.h"
#include "common/Object.h"
#include "common/interfaces/IController.h"
#include "common/interfaces/IDBController.h"
#include "common/interfaces/IHostApplication.h"
#include "common/interfaces/ILogger.h"
#include "common/interfaces/INP6Controller.h"
#include "common/interfaces/IPexalServices.h"
#include "common/interfaces/ISettings.h"
#include "common/interfaces/ITaskScheduler.h"
#include "common/interfaces/DeferredResponse.h"
#include "common/platform/HostLoop.h"
#include "common/platform/Mutex.h"
#include "common/platform/Process.h"
#include "common/platform/ProcessList.h"

namespace korva {

class TDMPluginManager;

// How long a relayed plug-in request may wait for the main loop to take it (a start or
// stop sequence may be running); once taken, the plug-in that performs it bounds it (the
// bound it names when it takes the request over, TDeferredResponse).
constexpr std::chrono::milliseconds PluginRelayTimeout{60000};
// How long ending an external process may wait for it to go.
constexpr unsigned ExternalProcessKillWaitMs = 5000;
// The command-line token replaced by the platform's current settings.
constexpr char CurrentSettingsToken[] = "__CURRENT_Velto_SETTINGS__";

class TfrmMain final : public TObject, public IHostApplication {
 public:
  // Arguments: the command line without the program name.
  TfrmMain(THostLoop& Loop, std::vector<std::string> Arguments);
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // Takes the components and the settings controller. Throws when the settings cannot
  // be loaded (the program cannot run).
  void FormCreate();
  // Outside platform mode: starts the server when the command line holds "-autostart",
  // "/autostart", "-start" or "/start" (exact, case-sensitive); then posts
  // WM_REFRESH_PLUGINS.
  void FormShow();

  // The actions. Start starts a stopped server, restarts one whose start was incomplete
  // and is ignored by one that started completely; Stop runs only after a start
  // (complete or not) and before the next stop; Exit ends the main loop without the stop
  // sequence.
  void actStartServerExecute();
  void actStopServerExecute();
  void actExitExecute();

  void StartServer();
  void StopServer();

  void WMServerControl(uintptr_t WParam);
  void WMRefreshPlugins();
  // Broadcasts the request to every plug-in, on the loop thread.
  void WMPluginMessage(uintptr_t WParam, intptr_t LParam);

  // IHostApplication
  void PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) override;
  intptr_t SendMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) override;

  // External processes.
  void StartExternalProcesses();
  // Ends every process the server started, through its own handle, with the processes
  // of its group (what it started: a script's children); true when each was still
  // running and was ended. The list is empty afterwards.
  bool KillExternalProcesses();
  // Ends the user's running instances of Program (ProcessList.h: the same program by its
  // full path, or the same script run by the same interpreter), whatever their other
  // arguments, each with its group. True when the last one found was ended.
  bool KillProcessesByName(const TProgramInstances& Program);
  // Splits a command into the program and its arguments; the settings token is replaced
  // by the platform's current settings, or dropped without the platform service.
  void BuildProcessArguments(const std::string& Command, std::string& Executable,
                             std::vector<std::string>& Arguments);

  // The plug-in manager, made by the program after the window; it must outlive every
  // message the window handles.
  void SetPluginManager(TDMPluginManager* Value) { FPluginManager = Value; }

  // A start sequence ran since the last stop (complete or not).
  bool Running() const { return FStarted; }
  // Running, its start sequence ran to its end and every component it started runs (no
  // listener waits for its port).
  bool StartComplete() const { return FStarted && !FStartFailed && NotRunning().empty(); }
  // The components the last start sequence started that do not run (yet), for the log.
  std::vector<std::string> NotRunning() const;
  bool PlatformMode() const { return FPlatformMode; }
  // The ids of the external processes started and not yet ended.
  std::vector<pid_t> ExternalProcessIds() const;

 private:
  void RefreshPluginGrid();
  void Dispatch(uint32_t Msg, uintptr_t WParam, intptr_t LParam);
  bool HasSwitch(const std::string& Name) const;
  void LogInfo(const std::string& Text);
  // Error lines also go to stderr, so that an operator sees them at once.
  void LogError(const std::string& Text);
  // The free-space floor of copies, readings and logs (DiskFloor.h) from the settings.
  void ReadDiskFloor();
  // At a reload: an error line (also on stderr) when Config/settings.xml on disk cannot be
  // read now; the settings in use stay as they are.
  void TellUnreadableSettingsFile();
  void StartOrderController();
  void StartWebController();
  // "KorvaServer started.", or what did not start (an error line, also on stderr).
  void LogStarted();
  bool KillProcessById(TProcess& Process);
  // Relays a plug-in request and waits for its answer (see Threads above).
  void RelayPluginRequest(uintptr_t WParam, TNP6IntegratorTCPMessage& Record) EXCLUDES(FRelaysLock);
  // Ends every relayed request still waiting with an empty response.
  void AbandonRelays() EXCLUDES(FRelaysLock);

  THostLoop& FLoop;
  std::vector<std::string> FArguments;
  IPtr<ILogger> FLogger;
  IPtr<INP6Controller> FNP6Controller;
  IPtr<INetController> FWebController;
  IPtr<IController> FGlobalSensorManager;
  IPtr<ICoreDataController> FCoreDataController;
  IPtr<ITaskSchedulerController> FTaskSchedulerController;
  IPtr<ISettingsController> FSettingsController;
  IPtr<IPexalController> FPexalController;  // the platform service; empty without it
  TDMPluginManager* FPluginManager = nullptr;
  std::vector<std::unique_ptr<TProcess>> FPIDList;
  bool FPlatformMode = false;
  bool FStarted = false;      // a start sequence ran since the last stop
  bool FStartFailed = false;  // that sequence ended at a failure
  // What that sequence started: the order listener, the SOAP service.
  bool FOrderListenerStarted = false;
  bool FWebControllerStarted = false;
  TMutex FRelaysLock;  // guards FRelays
  std::unordered_set<std::shared_ptr<TDeferredResponse>> FRelays GUARDED_BY(FRelaysLock);  // waiting requests
};

}  // namespace korva
