/*
 * Drives the server's start and stop. FormCreate takes each component's default controller and
 * refuses to go on when the settings file could not be read; FormShow starts the server when a
 * start switch was given. StartServer and StopServer bring the components up and down in a fixed
 * order while recording which listeners this start tried. Control requests are messages posted to
 * the host loop and run there through Dispatch. Plug-in requests from other threads are relayed
 * into the loop and wait on a deferred answer that a stop or exit abandons. External programs
 * listed in the settings are launched at each start, kept in FPIDList and ended at each stop.
 */
#include "server/frmMain.h"

#include <algorithm>
#include <iostream>


#include "common/DiskFloor.h"
#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/PexalSDK.h"
#include "common/PluginMessages.h"
#include "common/TextUtils.h"
#include "common/platform/Paths.h"
#include "common/platform/ProcessList.h"
#include "intake/NP6Controller.h"
#include "server/CoreDataController.h"
#include "server/DMPluginManager.h"
#include "server/GlobalSensorManager.h"
#include "server/PexalController.h"
#include "server/PexalSettingsController.h"
#include "server/SettingsController.h"
#include "server/TaskSchedulerController.h"
#include "server/WebController.h"

namespace korva {

namespace {

// Given as "-autostart", "/autostart", "-start" or "/start"; either starts the server once.
constexpr const char* kStartSwitches[] = {"autostart", "start"};
constexpr char kStartFailed[] = "Error atarting one or more server components. Reason : ";

std::string BoolText(bool Value) { return Value ? "True" : "False"; }

// Each argument preceded by one blank, as the launch lines show them.
std::string ArgumentsText(const std::vector<std::string>& Arguments) {
  std::string text;
  for (const std::string& argument : Arguments) text += " " + argument;
  return text;
}

// The range is inclusive at both ends, so ltMicros and ltSimphony themselves count.
bool IsListenerType(int Value) {
  return Value >= static_cast<int>(TListenerType::ltMicros) && Value <= static_cast<int>(TListenerType::ltSimphony);
}

// A listener type as the start lines show it: its number and what it reads.
std::string ListenerTypeText(TListenerType Type) {
  // Indexed by the type's number, so the order follows TListenerType's numbering.
  static constexpr const char* names[] = {"Micros",       "NP6",      "generic XML", "external command",
                                          "NP6 extended", "BrainPOS", "eLog",        "Simphony"};
  const int value = static_cast<int>(Type);
  return std::to_string(value) + " (" + (IsListenerType(value) ? names[value] : "unknown") + ")";
}

}  // namespace

TfrmMain::TfrmMain(THostLoop& Loop, std::vector<std::string> Arguments)
    : FLoop(Loop), FArguments(std::move(Arguments)), FLogger(CurrentLoggerManager()) {
  // No plug-in request is relayed before the first start.
  FLoop.SetSendsAccepted(false);
}

TfrmMain::~TfrmMain() = default;

// ---- creation and showing ----

void TfrmMain::FormCreate() {
  FNP6Controller = TNP6Controller::DefaultController();
  FWebController = TWebController::DefaultController();
  FGlobalSensorManager = Supports<IController>(TGlobalSensorManager::DefaultSensorManager());
  FCoreDataController = TCoreDataController::DefaultController();
  FTaskSchedulerController = TTaskSchedulerController::DefaultController();
  // In platform mode the settings are read through the Pexal settings controller, and the start is
  // posted rather than waiting for a switch.
  FPlatformMode = IsSDKAvailable();
  // The settings are needed by every component: without them the program cannot run.
  const IPtr<ISettingsController> settingsController = TSettingsController::DefaultController();
  // The plain settings controller is fetched in both modes, because the unreadable-file check
  // below always uses it.
  if (FPlatformMode) {
    FSettingsController = TPexalSettingsController::DefaultController();
    FPexalController = GetSDKController();
  } else {
    FSettingsController = settingsController;
  }
  // Serving on every default would close the site's ports and keep the service "active".
  if (auto* settings = dynamic_cast<TSettingsController*>(settingsController.get());
      settings && !settings->ReadProblem().empty())
    throw Exception("The settings file " + settings->GetSettingsFileName() + " cannot be read (" +
                    settings->ReadProblem() + "); the server does not start on default settings. Mend the file "
                    "and start the program again.");
  // Posted, so the start runs from the loop after FormCreate returns and only if it did not throw.
  if (FPlatformMode) PostMessage(WM_SERVER_CONTROL, ServerControlStart, 0);
}

void TfrmMain::FormShow() {
  for (const char* name : kStartSwitches) {
    // The loop breaks after the first switch found, so giving both switches still starts the
    // server once.
    if (!HasSwitch(name)) continue;
    actStartServerExecute();
    break;
  }
  PostMessage(WM_REFRESH_PLUGINS, 0, 0);
}

bool TfrmMain::HasSwitch(const std::string& Name) const {
  for (const std::string& argument : FArguments) {
    // The length must be the name plus one, the prefix '-' or '/', and the comparison is
    // case-sensitive. For example, "/start" matches "start", while "-started" and "-Start" do not.
    if (argument.size() == Name.size() + 1 && (argument[0] == '-' || argument[0] == '/') &&
        argument.compare(1, std::string::npos, Name) == 0)
      return true;
  }
  return false;
}

// ---- actions ----

void TfrmMain::actStartServerExecute() {
  if (!FStarted) {
    StartServer();
    return;
  }
  // StartComplete decides between ignoring the request and restarting.
  if (StartComplete()) {
    LogInfo("The server is already running: start request ignored.");
    return;
  }
  LogInfo("The server's last start was incomplete: it is restarted.");
  // Called directly: the stop runs now, and the new start is posted to the loop.
  WMServerControl(ServerControlRestart);
}

void TfrmMain::actStopServerExecute() {
  if (!FStarted) {
    LogInfo("The server is not running: stop request ignored.");
    return;
  }
  StopServer();
}

void TfrmMain::actExitExecute() {
  FLoop.Quit();
  // Waiting plug-in threads are released after the loop is told to quit, so none of them waits out
  // its PluginRelayTimeout.
  AbandonRelays();
}

// ---- the two sequences ----

void TfrmMain::StartServer() {
  // All flags are reset before any component starts. NotRunning then reports only what this start
  // tried, and a failed start still counts as started, so a stop or restart runs.
  FStarted = true;
  FStartFailed = false;
  FOrderListenerStarted = false;
  FWebControllerStarted = false;
  // From here, plug-in requests are relayed into the loop again.
  FLoop.SetSendsAccepted(true);
  try {
    LogInfo("Starting KorvaServer...");
    LogInfo("    * Starting Global sensor manager...");
    FGlobalSensorManager->SetActive(true);
    LogInfo("    * Global sensor manager started");
    // Read before the listeners start, so the floor is set before any component writes.
    ReadDiskFloor();
    StartOrderController();
    StartWebController();
    LogInfo("   * Starting CoreDataController...");
    FCoreDataController->SetActive(true);
    // A store that cannot open now is tried again in the background (CoreData_ log).
    if (FCoreDataController->GetActive())
      LogInfo("   * CoreDataController started.");
    else
      LogError("   * CoreDataController did not start; opening it is tried again in the background.");
    LogInfo("   * Starting PluginManager...");
    FPluginManager->Start();
    LogInfo("   * PluginManager started.");
    LogInfo("   * Starting Task Scheduler Controller...");
    FTaskSchedulerController->SetActive(true);
    LogInfo("   * Task Scheduler Controller started.");
    PostMessage(WM_REFRESH_PLUGINS, 0, 0);
    // Programs are launched after the plug-ins and scheduler, so an exception before this point
    // launches none of them.
    StartExternalProcesses();
    LogStarted();
  } catch (const std::exception& e) {
    // The first exception skips every later step; the components started before it stay running.
    FStartFailed = true;
    LogError(kStartFailed + std::string(e.what()));
  }
}

void TfrmMain::StartOrderController() {
  const std::string config = "OrderAdapter";
  const std::string section = "NP6Adapter";
  ISettingsController& settings = *FSettingsController;
  // A value that is no number takes its default (the settings store reads it so).
  const auto port = static_cast<uint16_t>(settings.ReadInteger(config, section, "ListeningPort", NP6DefaultPort));
  bool enabled = false;
  if (port != 0) {
    FNP6Controller->SetPort(port);
    LogInfo("   * Order controller port set to " + std::to_string(port));
    // For example, SessionTimeout=0 or -5 logs an error and uses NP6DefaultSessionTimeout.
    int timeout = settings.ReadInteger(config, section, "SessionTimeout", static_cast<int>(NP6DefaultSessionTimeout));
    // Below 1 ms every connection would be closed at the first stall pass after its last
    // document.
    if (timeout < 1) {
      LogError("   * Order controller session timeout " + std::to_string(timeout) + " is below 1: the default " +
               std::to_string(NP6DefaultSessionTimeout) + " is taken.");
      timeout = static_cast<int>(NP6DefaultSessionTimeout);
    }
    FNP6Controller->SetSessionTimeout(timeout);
    LogInfo("   * Order controller session timeout set to " + std::to_string(timeout));
    enabled = settings.ReadBool(config, section, "Enabled", true);
  }
  // A type that is none gives type 1, and says so: an unknown type would otherwise read
  // the POS's documents as NP6 without a word.
  constexpr int unreadable = -1;
  // The type is read twice: as a number with -1 for a missing or non-numeric value, and as text,
  // which tells an absent key (silent) from a bad one. For example, "ListenerType=abc" gives -1,
  // becomes ltNewpos6, and logs "abc" as unknown.
  int type = settings.ReadInteger(config, section, "ListenerType", unreadable);
  const std::string typeText = settings.ReadString(config, section, "ListenerType", "");
  if (!IsListenerType(type)) {
    type = static_cast<int>(TListenerType::ltNewpos6);
    if (!typeText.empty())
      LogError("   * Order controller listener type " + typeText + " is unknown: the listener type " +
               ListenerTypeText(TListenerType::ltNewpos6) + " is used.");
  }
  FNP6Controller->SetListenerType(static_cast<TListenerType>(type));
  LogInfo("   * Order controller listener type set to " + ListenerTypeText(static_cast<TListenerType>(type)));
  if (!enabled) {
    // Stops a listener left active by an earlier start; FOrderListenerStarted stays false, so
    // NotRunning does not list it.
    FNP6Controller->SetActive(false);
    return;
  }
  // Set before activation, so a listener that fails or waits for its port is reported by
  // NotRunning.
  FOrderListenerStarted = true;
  try {
    FNP6Controller->SetActive(true);
  } catch (const std::exception& e) {
    // The other components start regardless; a start request tries again.
    LogError(kStartFailed + std::string(e.what()));
    return;
  }
  if (FNP6Controller->GetActive()) return;
  // Another program holds the port: the listener takes it once it is free.
  const auto* controller = dynamic_cast<const TNP6Controller*>(FNP6Controller.get());
  LogError(kStartFailed + (controller ? controller->PortProblem() : std::string("the port cannot be bound")));
  LogInfo("   * Order controller port " + std::to_string(FNP6Controller->GetPort()) +
          " is tried again until it is free.");
}

void TfrmMain::ReadDiskFloor() {
  // The text is trimmed before parsing; a value that does not parse is logged and leaves floor
  // empty.
  const std::string text = FSettingsController->ReadString(DiskFloorConfig, DiskFloorSection, MinFreeBytesKey, "");
  std::optional<uint64_t> floor;
  try {
    floor = ParseMinFreeBytes(Trim(text));
  } catch (const std::exception& e) {
    LogError(std::string("   * ") + e.what() + ": the default is taken.");
  }
  // Always called, so a floor from an earlier start is replaced, by the default when floor is
  // empty.
  SetMinFreeBytes(floor);
  if (floor)
    LogInfo("   * Free-space floor (MinFreeBytes) set to " + std::to_string(*floor) + " bytes");
  else
    LogInfo("   * Free-space floor (MinFreeBytes): the smaller of " + std::to_string(MinFreeBytesMost) + " bytes and " +
            std::to_string(MinFreeBytesPercent) + "% of each disk");
}

void TfrmMain::StartWebController() {
  const std::string config = "SensorManager";
  const std::string section = "SoapSensors";
  const auto port =
      static_cast<uint16_t>(FSettingsController->ReadInteger(config, section, "ListeningPort", SoapDefaultPort));
  bool enabled = false;
  if (port != 0) {
    FWebController->SetPort(port);
    LogInfo("   * SOAP Sensor Listener port set to " + std::to_string(port));
    // A BodyTimeout of 0 or below gives SoapBodyTimeoutMs (10000 ms).
    const int bodyTimeout =
        FSettingsController->ReadInteger(config, section, "BodyTimeout", static_cast<int>(SoapBodyTimeoutMs));
    // Only a controller that answers IWebController takes the timeout.
    if (const IPtr<IWebController> web = Supports<IWebController>(FWebController))
      web->SetBodyTimeout(bodyTimeout > 0 ? static_cast<uint32_t>(bodyTimeout) : SoapBodyTimeoutMs);
    enabled = FSettingsController->ReadBool(config, section, "Enabled", true);
  }
  if (!enabled) {
    LogInfo("   * Sensor WebController on SOAP port " + std::to_string(port) + " will remain unactive.");
    FWebController->SetActive(false);
    return;
  }
  LogInfo("   * Starting WebController on SOAP port " + std::to_string(port) + "...");
  FWebControllerStarted = true;
  FWebController->SetActive(true);
  // The controller logs why it did not start (WebController_); a port in use it takes
  // once free.
  if (FWebController->GetActive())
    LogInfo("   * WebController started.");
  else
    LogError("   * WebController on SOAP port " + std::to_string(port) +
             " did not start; a port in use is tried again until it is free.");
}

std::vector<std::string> TfrmMain::NotRunning() const {
  std::vector<std::string> missing;
  // Before any start, or after a stop, nothing is reported as missing.
  if (!FStarted) return missing;
  if (FOrderListenerStarted && !FNP6Controller->GetActive())
    missing.push_back("POS order listener (port " + std::to_string(FNP6Controller->GetPort()) + ")");
  if (FWebControllerStarted && !FWebController->GetActive())
    missing.push_back("SOAP sensor service (port " + std::to_string(FWebController->GetPort()) + ")");
  const int count = FPluginManager ? FPluginManager->GetPluginCount() : 0;
  for (int i = 0; i < count; ++i) {
    // Only enabled plug-ins whose status is false are listed.
    if (!FPluginManager->GetPluginEnabled(i) || FPluginManager->GetPluginStatus(i)) continue;
    // A plug-in that failed to start (its TLS, say) names its cause: no port wait mends it.
    const std::string id = FPluginManager->GetPluginId(i);
    const std::string failure = FPluginManager->PluginStartFailure(id);
    missing.push_back("plugin " + id + (failure.empty() ? "" : " (" + failure + ")"));
  }
  if (FPluginManager)
    for (const std::string& module : FPluginManager->RefusedModules()) missing.push_back("plugin module " + module);
  return missing;
}

void TfrmMain::LogStarted() {
  const std::vector<std::string> missing = NotRunning();
  if (missing.empty()) return LogInfo("KorvaServer started.");
  std::string names;
  // The names are joined with ", " and no separator before the first.
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  LogError("KorvaServer started. The start is incomplete, not running yet: " + names +
           ". A port in use is tried again until it is free; SIGUSR1 or SIGHUP starts again what did not start "
           "and loads a refused plugin module again.");
}

void TfrmMain::StopServer() {
  // Cleared first, so a stop that throws partway still leaves the server counted as stopped.
  FStarted = false;
  FStartFailed = false;
  // End the plug-in requests waiting for the loop or for their answer before the
  // plug-ins stop.
  FLoop.SetSendsAccepted(false);
  AbandonRelays();
  try {
    LogInfo("Stopping KorvaServer...");
    LogInfo("   * Stopping Task Scheduler Controller...");
    // The scheduler goes first, so no backup starts while the other components stop; backups
    // already running go on.
    FTaskSchedulerController->SetActive(false);
    LogInfo("   * Task Scheduler Controller stopped.");
    LogInfo("   * Killing all external processes...");
    // Runs before the plug-ins stop; a false result is only logged.
    if (KillExternalProcesses())
      LogInfo("   * All external processes were killed.");
    else
      LogInfo("   * Could not kill all external processes. Some of them may be inaccessible or already dead.");
    LogInfo("   * Stopping PluginManager...");
    FPluginManager->Stop();
    LogInfo("   * PluginManager stopped.");
    LogInfo("   * Stopping Order Controller...");
    FNP6Controller->SetActive(false);
    LogInfo("   * Order Controller stopped.");
    LogInfo("   * Stopping SOAP WebController...");
    FWebController->SetActive(false);
    LogInfo("   * SOAP WebController stopped.");
    LogInfo("   * Stopping CoreDataController...");
    FCoreDataController->SetActive(false);
    LogInfo("   * CoreDataController stopped.");
    // The manager stays active (it only reads its settings again), so registered sensors
    // and their last readings survive a stop and the next start.
    LogInfo("   * Stopping Global sensor manager...");
    FGlobalSensorManager->SetActive(true);
    LogInfo("   * Global sensor manager stopped.");
    PostMessage(WM_REFRESH_PLUGINS, 0, 0);
    LogInfo("KorvaServer has stopped.");
  } catch (const std::exception& e) {
    // The first exception skips the components after it in this order.
    LogError(std::string("One or more server server components failed to stop properly. Reason : ") + e.what());
  }
}

// ---- messages ----

void TfrmMain::PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  // Only queued; the message runs later on the loop's thread, after what was already queued.
  FLoop.Post([this, Msg, WParam, LParam] { Dispatch(Msg, WParam, LParam); });
}

intptr_t TfrmMain::SendMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  // A plug-in message that carries a record goes through the relay and waits for its answer; every
  // other message is sent with PluginRelayTimeout. Either way 0 is returned.
  if (Msg == WM_PLUGIN_MESSAGE && LParam != 0)
    RelayPluginRequest(WParam, *reinterpret_cast<TNP6IntegratorTCPMessage*>(LParam));
  else
    FLoop.Send([this, Msg, WParam, LParam] { Dispatch(Msg, WParam, LParam); }, PluginRelayTimeout);
  return 0;
}

void TfrmMain::RelayPluginRequest(uintptr_t WParam, TNP6IntegratorTCPMessage& Record) {
  const auto deferred = std::make_shared<TDeferredResponse>();
  {
    TLockGuard lock(FRelaysLock);
    // Registered before the send, so an AbandonRelays that runs meanwhile can end this wait.
    FRelays.insert(deferred);
  }
  // The handler answers through the record's Deferred; it is cleared below, after the wait, so the
  // record no longer points at the deferred.
  Record.Deferred = deferred;
  const intptr_t address = reinterpret_cast<intptr_t>(&Record);
  // The record's address is carried as an integer into WMPluginMessage, which reads it back as a
  // pointer; the record must live until Send returns.
  const bool relayed = FLoop.Send([this, WParam, address] { WMPluginMessage(WParam, address); }, PluginRelayTimeout);
  // The answer is awaited only when the loop took the request.
  const bool answered = relayed && deferred->Await(Record);
  Record.Deferred.reset();
  {
    TLockGuard lock(FRelaysLock);
    FRelays.erase(deferred);
  }
  if (!relayed)
    FLogger->LogInfo(this, "Plugin request " + std::to_string(WParam) +
                               " not relayed: the server is stopped or stopping.");
  else if (!answered)
    FLogger->LogInfo(this, "Plugin request " + std::to_string(WParam) + " ended without its answer.");
}

// Waiters are copied under the lock and abandoned outside it, because each released waiter erases
// itself under the same lock.
void TfrmMain::AbandonRelays() {
  std::vector<std::shared_ptr<TDeferredResponse>> waiting;
  {
    TLockGuard lock(FRelaysLock);
    waiting.assign(FRelays.begin(), FRelays.end());
  }
  for (const auto& deferred : waiting) deferred->Abandon();
}

void TfrmMain::Dispatch(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  switch (Msg) {
    case WM_SERVER_CONTROL:
      WMServerControl(WParam);
      break;
    case WM_REFRESH_PLUGINS:
      WMRefreshPlugins();
      break;
    case WM_PLUGIN_MESSAGE:
      WMPluginMessage(WParam, LParam);
      break;
    // Any other message is ignored.
    default:
      break;
  }
}

void TfrmMain::TellUnreadableSettingsFile() {
  auto* settings = dynamic_cast<TSettingsController*>(TSettingsController::DefaultController().get());
  const std::string problem = settings ? settings->FileProblem() : std::string();
  // Nothing is logged when the file was read without a problem.
  if (problem.empty()) return;
  std::string text = "The settings file " + settings->GetSettingsFileName() + " cannot be read (" + problem +
                     "): the settings read at the start stay in use";
  // A missing file only keeps the old settings; any other problem also says the program will not
  // start again.
  if (problem != TSettingsController::MissingFileProblem)
    text += "; the program does not start again until it can be read";
  LogError(text + ".");
}

void TfrmMain::WMServerControl(uintptr_t WParam) {
  switch (WParam) {
    case ServerControlRestartReconfigure:
    case ServerControlRestart: {
      // The server's settings are read once, at the program's start; a reload tells at once
      // what a new start would meet.
      if (WParam == ServerControlRestartReconfigure) TellUnreadableSettingsFile();
      // A server whose start failed or is incomplete is running too: it is started again.
      const bool wasRunning = FStarted;
      StopServer();
      // Lets messages already queued run between the stop and the posted start.
      FLoop.ProcessMessages();
      if (WParam == ServerControlRestartReconfigure) {
        TMessageBus::Default().Publish(this, {pnReconfigurePlugins, ""});
        PostMessage(WM_REFRESH_PLUGINS, 0, 0);
      }
      // Posted after the reconfigure messages, so the plug-ins are reconfigured and the grid
      // refreshed before the start runs.
      if (wasRunning) PostMessage(WM_SERVER_CONTROL, ServerControlStart, 0);
      break;
    }
    case ServerControlStart:
      StartServer();
      break;
    default:
      break;
  }
}

void TfrmMain::WMRefreshPlugins() { RefreshPluginGrid(); }

void TfrmMain::RefreshPluginGrid() {
  LogInfo("Plugin grid : ID | Plugin name | Plugin version | Enabled | Started");
  const int count = FPluginManager ? FPluginManager->GetPluginCount() : 0;
  // The header line is logged even when no plug-in is loaded.
  if (count == 0) LogInfo("Plugin grid : no plugins loaded");
  const auto yesNo = [](bool Value) { return std::string(Value ? "Yes" : "No"); };
  for (int i = 0; i < count; ++i)
    LogInfo("Plugin grid : " + std::to_string(i) + " | " + FPluginManager->GetPluginId(i) + " | " +
            FPluginManager->GetPluginFileVersion(i) + " | " + yesNo(FPluginManager->GetPluginEnabled(i)) + " | " +
            yesNo(FPluginManager->GetPluginStatus(i)));
}

void TfrmMain::WMPluginMessage(uintptr_t WParam, intptr_t LParam) {
  const int code = static_cast<int>(WParam);
  // Without a plug-in manager, the message is dropped.
  if (FPluginManager)
    FPluginManager->BroadcastMessage(code, PluginMessageParams(reinterpret_cast<const TNP6IntegratorTCPMessage*>(LParam), code));
}

// ---- external processes ----

void TfrmMain::StartExternalProcesses() {
  LogInfo("   * Starting external applications...");
  try {
    std::vector<std::string> lines;
    FSettingsController->ReadStrings("External", "Processes", "ProcessList", lines);
    // The window state is only logged; it does not reach the launches below.
    const bool windowState = FSettingsController->ReadBool("External", "Processes", "WindowState", false);
    const bool single = FSettingsController->ReadBool("External", "Processes", "Single", true);
    LogInfo("       * Window state (if any) is " + BoolText(windowState) + ".");
    struct TCommand {
      std::string Name;
      std::string Executable;
      std::vector<std::string> Arguments;
    };
    std::vector<TCommand> commands;
    for (const std::string& line : lines) {
      // The name is the text before the first '='; a line without '=' is taken whole as the name.
      TCommand command{line.substr(0, line.find('=')), {}, {}};
      // The command stored for that name: a name listed twice takes its first line's.
      BuildProcessArguments(ReadStringValue(lines, command.Name, ""), command.Executable, command.Arguments);
      // A relative path is resolved against the program's folder, for both the kill pass and the
      // launch.
      if (!command.Executable.empty() && IsRelativePath(command.Executable))
        command.Executable = ExpandFileName(CombinePath(ProgramFolder(), command.Executable));
      commands.push_back(std::move(command));
    }
    // What an earlier run left goes in one pass before the first launch, so a program
    // listed twice (one per lane) keeps both instances this start launches.
    if (single) {
      for (const TCommand& command : commands) {
        if (command.Executable.empty()) continue;
        const TProgramInstances program(command.Executable, command.Arguments, ExtractFilePath(command.Executable));
        // Every instance already running is ended before any launch, so killing never ends a
        // process this start launched.
        if (KillProcessesByName(program))
          LogInfo("Process named " + program.Name() + " was found running and killed.");
      }
    }
    for (const TCommand& command : commands) {
      const std::string& executable = command.Executable;
      const std::string commandText = executable + " " + ArgumentsText(command.Arguments);
      // A missing or empty executable is logged and skipped; the other commands still launch.
      if (executable.empty() || !FileExists(executable)) {
        LogInfo("       * File " + executable + " does not exists. Will skip launch.");
        continue;
      }
      LogInfo("       * Launching process" + command.Name + " with command " + commandText);
      auto process = std::make_unique<TProcess>();
      if (process->Start(executable, command.Arguments, ExtractFilePath(executable))) {
        LogInfo("       * Process" + command.Name + " with command " + commandText + " launched.");
        // Only launched processes are kept, and StopServer's KillExternalProcesses ends them.
        FPIDList.push_back(std::move(process));
      } else {
        LogInfo("       * Could not launch process" + command.Name + " with command " + commandText +
                ". The error message is : " + process->LastError());
      }
    }
  } catch (const std::exception& e) {
    // An exception from the settings or a launch ends the remaining launches, while the processes
    // already launched stay in FPIDList.
    LogError(std::string("Some error occured while starting extarnal drivers. Reason : ") + e.what());
  }
  LogInfo("   * Finished starting the external applications.");
}

void TfrmMain::BuildProcessArguments(const std::string& Command, std::string& Executable,
                                     std::vector<std::string>& Arguments) {
  Executable.clear();
  Arguments.clear();
  const std::vector<std::string> words = SplitCommandLine(Command);
  if (words.empty()) return;
  Executable = words.front();
  for (size_t i = 1; i < words.size(); ++i) {
    // The token is matched without regard to case. With a Pexal controller it becomes the current
    // settings; without one it is dropped. For example, "app -c <token>" gives the arguments "-c"
    // and the settings text.
    if (!SameText(words[i], CurrentSettingsToken)) {
      Arguments.push_back(words[i]);
    } else if (FPexalController) {
      Arguments.push_back(FPexalController->GetCurrentSettings());
    }
  }
}

bool TfrmMain::KillExternalProcesses() {
  bool result = true;
  // Each process is tried even after a failure; any failure or exception makes the result false.
  for (const auto& process : FPIDList) {
    const std::string id = std::to_string(process->Id());
    try {
      LogInfo("       * Killing process with PID " + id + " ...");
      if (KillProcessById(*process)) {
        LogInfo("       * Process with PID " + id + " has been terminated.");
      } else {
        LogInfo("       * Could not terminate process with PID " + id + ". Process may be already dead.");
        result = false;
      }
    } catch (const std::exception& e) {
      LogError(std::string("Error on killing an external processes. reason : ") + e.what());
      result = false;
    }
  }
  // Cleared either way, so a process that could not be ended is no longer tracked.
  FPIDList.clear();
  return result;
}

bool TfrmMain::KillProcessById(TProcess& Process) {
  // What it started goes with it (a script's children); a process that already ended is
  // not counted as terminated, but what it left in its group is ended too.
  return Process.TerminateGroup();
}

bool TfrmMain::KillProcessesByName(const TProgramInstances& Program) {
  bool result = false;
  // Each found instance is terminated, waiting up to ExternalProcessKillWaitMs. The result is that
  // of the last Terminate, or false when none was found.
  for (const pid_t pid : Program.Find()) result = Program.Terminate(pid, ExternalProcessKillWaitMs);
  return result;
}

std::vector<pid_t> TfrmMain::ExternalProcessIds() const {
  std::vector<pid_t> ids;
  for (const auto& process : FPIDList) ids.push_back(process->Id());
  return ids;
}

// ---- helpers ----

void TfrmMain::LogInfo(const std::string& Text) { FLogger->LogInfo(this, Text); }

// Errors also go to standard error, so they are seen on a console even without the log.
void TfrmMain::LogError(const std::string& Text) {
  FLogger->LogError(this, Text);
  std::cerr << "KorvaServer: " << Text << std::endl;
}

}  // namespace korva
