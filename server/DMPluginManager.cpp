/*
 * Loads plug-in modules from a folder through a TJvPluginManager, configures them, starts them in
 * dependency order, and passes bus notifications to them on a worker thread. The constructor wires
 * the loader's callbacks, then DataModuleCreate removes leftover temporary files, loads and
 * configures the modules, and subscribes to the bus. Bus notifications are queued only while the
 * thread made by Start exists; at other times they are dropped. Start reloads changed modules
 * after a Stop, starts each plug-in after its configured dependencies, and records failures by id.
 * Stop closes the queue, stops the enabled plug-ins, then destroys the thread.
 */
#include "server/DMPluginManager.h"

#include <algorithm>
#include <utility>

#include "common/platform/Memory.h"
#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/PluginMessages.h"
#include "common/PluginModule.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

constexpr char PluginsFolderName[] = "Plugins";
// Config, section and key under which GetPluginDependencies reads each plug-in's dependency list.
constexpr char PluginsConfig[] = "PluginsAdapter";
constexpr char PluginsSection[] = "Plugins";
constexpr char DependencyListKey[] = "DependencyList";

// The sensor key of a sensor notification's text; empty when it names none.
std::string SensorKeyOf(const std::string& Text) {
  nlohmann::ordered_json message;
  // Text that is not JSON, is not an object, or has a non-string sensorkey gives an empty key, the
  // same result CoalesceKey returns for messages it never coalesces.
  if (!ParseJsonText(Text, message) || !message.is_object()) return {};
  const auto key = message.find("sensorkey");
  return key != message.end() && key->is_string() ? key->get<std::string>() : std::string();
}

// Newer's text with the channels of Older added to its own, each once: a coalesced sensor
// notification names every channel written since the plug-ins last heard of the sensor.
void MergeSensorChannels(const TPluginNotification& Older, TPluginNotification& Newer) {
  nlohmann::ordered_json older, newer;
  // On any parse failure, non-object text or missing array, Newer keeps its own text unchanged.
  if (!ParseJsonText(Older.PluginParams, older) || !ParseJsonText(Newer.PluginParams, newer)) return;
  if (!older.is_object() || !newer.is_object()) return;
  const auto olderChannels = older.find("channels");
  const auto newerChannels = newer.find("channels");
  if (olderChannels == older.end() || newerChannels == newer.end() || !olderChannels->is_array() ||
      !newerChannels->is_array())
    return;
  // Only unsigned ids up to 65535 are checked against this table; any other entry is copied every
  // time it appears. Example: older [3,5] and newer [5,7] give [3,5,7], with the older ids first.
  std::vector<bool> seen(65536, false);
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto* list : {&*olderChannels, &*newerChannels})
    for (const auto& id : *list) {
      if (id.is_number_unsigned() && id.get<uint64_t>() <= 65535) {
        if (seen[id.get<uint64_t>()]) continue;
        seen[id.get<uint64_t>()] = true;
      }
      channels.push_back(id);
    }
  *newerChannels = std::move(channels);
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing out of the merge.
  Newer.PluginParams = newer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The parts of a dependency list: split at ',' and ';', blanks skipped at the start of each
// part (a blank at its end stays part of the name), empty parts left out.
std::vector<std::string> SplitDependencyList(const std::string& Text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Example "A, B;;C " gives "A", "B" and "C ": the empty part between the two ';' is skipped. An
  // empty text runs once and yields no parts.
  while (start <= Text.size()) {
    const size_t end = std::min(Text.find_first_of(",;", start), Text.size());
    const size_t first = std::min(Text.find_first_not_of(' ', start), end);
    std::string part = Text.substr(first, end - first);
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Lists the chain from the first appearance of Closing and ends with Closing again: chain [A,B,C]
// closed by B gives "Dependency cycle: B -> C -> B".
std::string CycleText(const std::vector<TJvPlugIn*>& Chain, const TJvPlugIn* Closing) {
  auto from = std::find(Chain.begin(), Chain.end(), Closing);
  std::string text = "Dependency cycle: ";
  for (auto it = from; it != Chain.end(); ++it) text += (*it)->PluginID() + " -> ";
  return text + Closing->PluginID();
}

}  // namespace

TDMPluginManager::TDMPluginManager(IHostApplication* HostApplication, TPluginManagerServices Services,
                                   std::string PluginFolder, TMessageBus& Bus)
    : FServices(std::move(Services)),
      FBus(Bus),
      JvPluginManager(std::make_unique<TJvPluginManager>(static_cast<IPluginManager*>(this))) {
  JvPluginManager->SetHostApplication(HostApplication);
  JvPluginManager->SetBuildStamp(FServices.BuildStamp);
  // Just before a module is unloaded, its exported release functions are called.
  JvPluginManager->SetOnBeforeUnload(
      [this](TObject*, const std::string&, const TLibrary* ALibHandle) { JvPluginManagerBeforeUnload(ALibHandle); });
  JvPluginManager->SetOnPluginSkipped([this](TObject*, const std::string& FileName, const std::string& Reason) {
    // A module not loaded leaves displays dark or orders unseen: the journal hears of it.
    const std::string text = "Plugin file " + FileName + " not loaded. Reason : " + Reason;
    // Keyed by file name, so a second refusal of the same file replaces the earlier reason.
    FRefused[FileName] = Reason;
    LogError(text);
    TellJournalOnce(text, text);
  });
  JvPluginManager->SetOnPluginHandlerError([this](TJvPlugIn* PlugIn, int Code, const std::string& Reason) {
    LogError("Plugin " + PlugIn->PluginID() + " failed to handle message " + std::to_string(Code) +
             ". Reason : " + Reason);
  });
  // The NP6 connection is optional; the settings factory serves as both Settings and
  // LocaleSettings, and a throw is logged so construction goes on.
  if (FServices.ConnectNP6Controller) {
    TNP6ControllerServices np6;
    np6.Settings = FServices.SettingsController;
    np6.LocaleSettings = FServices.SettingsController;
    np6.MessageRegistry = FServices.MessageRegistry;
    try {
      FServices.ConnectNP6Controller(std::move(np6));
    } catch (const std::exception& e) {
      LogError(e.what());
    }
  }
  // An empty folder argument means the "Plugins" folder under the program folder.
  DataModuleCreate(PluginFolder.empty() ? ProgramFolder() + PluginsFolderName : PluginFolder);
}

TDMPluginManager::~TDMPluginManager() {
  // A throw from Stop is logged so the rest of the destructor still runs.
  try {
    LogInfo("Destroying plugin manager...Stopping all plugins.");
    Stop();
    LogInfo("Destroying plugin manager...All plugins has been stopped.");
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  // Unsubscribing first means the bus can no longer call into this object while the plug-ins are
  // unloaded.
  if (FSubscription) FBus.Unsubscribe(FSubscription);
  JvPluginManager.reset();  // unloads the plug-ins while this object is whole
}

void TDMPluginManager::DataModuleCreate(const std::string& PluginFolder) {
  // One try covers every step: if loading throws, configuration and the subscription are skipped
  // and FSubscription stays empty.
  try {
    JvPluginManager->SetPluginFolder(PluginFolder);
    LogInfo("Plugin folder : " + PluginFolder);
    // A delivery cut short leaves its temporary file beside the module it was to replace
    // (the module is the old file or the new one); nothing delivers while the server starts.
    if (const int removed = RemoveTemporaryFiles(PluginFolder); removed > 0)
      LogInfo("Removed " + std::to_string(removed) + " temporary files of interrupted deliveries from " + PluginFolder);
    LogInfo("Start loading plugins...");
    // A missing folder is only logged; LoadPlugins still runs.
    if (!DirectoryExists(PluginFolder))
      LogError("Plugin folder " + PluginFolder + " does not exist: no plugin is loaded.");
    // Cleared so RefusedModules reports only the refusals of this load.
    FRefused.clear();
    JvPluginManager->LoadPlugins();
    LogInfo("All plugins loaded");
    ConfigurePlugins();
    LogInfo("Starting notification system");
    // Subscribed last, so no notification arrives before the plug-ins are configured.
    FSubscription = FBus.Subscribe(
        [this](const TObject*, const TPluginNotification& Notification) { PluginNotificationHandler(Notification); });
    LogInfo("Notification system started.");
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

// Each getter returns null when the host gave no factory for that service; callers must check.
IPtr<INP6Controller> TDMPluginManager::GetNP6Controller() {
  return FServices.NP6Controller ? FServices.NP6Controller() : nullptr;
}
IPtr<ISensorManager> TDMPluginManager::GetSensorManager() {
  return FServices.SensorManager ? FServices.SensorManager() : nullptr;
}
IPtr<ICoreDataController> TDMPluginManager::GetCoreDataController() {
  return FServices.CoreDataController ? FServices.CoreDataController() : nullptr;
}
IPtr<ISettingsController> TDMPluginManager::GetSettingsController() {
  return FServices.SettingsController ? FServices.SettingsController() : nullptr;
}
IPtr<IMessageRegistry> TDMPluginManager::GetMessageRegistry() {
  return FServices.MessageRegistry ? FServices.MessageRegistry() : nullptr;
}
// False when no availability callback was given.
bool TDMPluginManager::IsSDKAvailable() { return FServices.SDKAvailable && FServices.SDKAvailable(); }
IPtr<IPexalController> TDMPluginManager::GetSDKController() {
  return FServices.SDKController ? FServices.SDKController() : nullptr;
}

void TDMPluginManager::ConfigurePlugins() {
  // Runs at creation and on each pnReconfigurePlugins; a plug-in that throws does not keep the
  // others from being configured.
  for (int i = 0; i < JvPluginManager->PluginCount(); ++i) ConfigurePlugin(JvPluginManager->GetPlugin(i));
}

void TDMPluginManager::ConfigurePlugin(TJvPlugIn* PlugIn) {
  try {
    LogInfo("Configuring plugin : " + PlugIn->PluginID());
    PlugIn->Configure();
    LogInfo("Plugin " + PlugIn->PluginID() + " configured");
  } catch (...) {
    LogError(ExceptionReason(std::current_exception()));
  }
}

void TDMPluginManager::LoadChangedPlugins() {
  try {
    LogInfo("Loading the changed plugin files and those not loaded...");
    FRefused.clear();
    // Only the plug-ins added by this pass are configured; those already loaded keep their
    // configuration.
    const std::vector<TJvPlugIn*> added = JvPluginManager->LoadChangedPlugins();
    for (TJvPlugIn* plugIn : added) {
      LogInfo("Plugin " + plugIn->PluginID() + " loaded from " + plugIn->FileName());
      ConfigurePlugin(plugIn);
    }
    LogInfo("Plugin files loaded: " + std::to_string(added.size()));
  } catch (...) {
    LogError(ExceptionReason(std::current_exception()));
  }
}

std::string TDMPluginManager::PluginStartFailure(const std::string& PluginId) const {
  const auto found = FStartFailures.find(PluginId);
  // Empty when the id had no failure in the last Start, since Start clears this map first.
  return found == FStartFailures.end() ? std::string() : found->second;
}

std::vector<std::string> TDMPluginManager::RefusedModules() const {
  std::vector<std::string> refused;
  // Each entry reads as "file (reason)".
  for (const auto& [file, reason] : FRefused) refused.push_back(file + " (" + reason + ")");
  return refused;
}

void TDMPluginManager::PluginNotificationHandler(const TPluginNotification& Notification) {
  // Reconfiguration runs at once on the caller's thread instead of going through the queue.
  if (Notification.PluginMessage == pnReconfigurePlugins) {
    ConfigurePlugins();
    return;
  }
  // The plug-ins' lines about it count against the peer whose work made it.
  TPluginNotification queued = Notification;
  if (queued.Peer.empty()) queued.Peer = CurrentLogPeer();
  // The lock keeps Stop from moving the thread out between the check and the push; with no thread
  // the notification is dropped.
  TLockGuard lock(FThreadLock);
  if (FNotificationThread) FNotificationThread->PushElement(std::move(queued));
}

void TDMPluginManager::BroadcastMessage(int PluginMessage, const std::string& PluginParams, const std::string& Peer) {
  JvPluginManager->BroadcastMessage(PluginMessage, PluginParams, Peer);
}

void TDMPluginManager::Start() {
  // The first start follows the load at creation; later ones come after a stop.
  if (std::exchange(FStartedOnce, true) && !NotificationsRunning()) LoadChangedPlugins();
  FStartFailures.clear();
  for (int i = 0; i < JvPluginManager->PluginCount(); ++i) {
    TJvPlugIn* plugIn = JvPluginManager->GetPlugin(i);
    try {
      // A fresh chain per top-level plug-in; a plug-in already started returns early, so a
      // dependency shared by several starts once.
      std::vector<TJvPlugIn*> chain;
      StartPluginWithDependencies(plugIn, chain);
    } catch (...) {
      const std::string reason = ExceptionReason(std::current_exception());
      // The failure is recorded under the top-level plug-in's id even when one of its dependencies
      // was the cause.
      FStartFailures[plugIn->PluginID()] = reason;
      LogError("Could not start plugin " + plugIn->PluginID() + ". Reason: " + reason);
    }
  }
  LogInfo("Starting notification thread.");
  {
    TLockGuard lock(FThreadLock);
    // A second Start without a Stop keeps the running thread and its queue.
    if (!FNotificationThread)
      FNotificationThread = std::make_unique<TPluginNotificationThread>(
          "TPluginNotificationThread",
          [this](TPluginNotification& Notification) {
            BroadcastMessage(Notification.PluginMessage, Notification.PluginParams, Notification.Peer);
            // A large document's announcement: its text goes, and with it the memory.
            if (Notification.PluginParams.size() >= LargeDocumentBytes) {
              std::string().swap(Notification.PluginParams);
              ReturnFreeMemory();
            }
          },
          TExitMode::DisposeQueued, TWakeMode::OnPush, NotificationQueueOptions());
  }
  LogInfo("Notification thread started.");
}

// Depth-first: every dependency is started before the plug-in itself, and a disabled dependency
// makes its dependent fail too.
void TDMPluginManager::StartPluginWithDependencies(TJvPlugIn* PlugIn, std::vector<TJvPlugIn*>& Chain) {
  const auto plugin = Supports<IPlugin>(PlugIn);
  if (!plugin)
    throw Exception("Plugin " + PlugIn->Name() + " does not support IPlugin interface. Cannot start plugin.");
  const std::string& id = PlugIn->PluginID();
  if (!plugin->IsEnabled()) throw Exception("Cannot start plugin " + id + " because is not enabled.");
  if (plugin->IsStarted()) {
    LogInfo("Plugin " + id + " is already started. Skipping plugin start.");
    return;
  }

  // Chain holds the plug-ins whose start is under way above this call. Example: A needs B and B
  // needs A; starting A puts [A,B] on the chain, B then finds A on it and throws "Dependency
  // cycle: A -> B -> A", and each level wraps the error as it rethrows.
  Chain.push_back(PlugIn);
  for (TJvPlugIn* dependency : GetPluginDependencies(PlugIn)) {
    const std::string& dependencyId = dependency->PluginID();
    try {
      if (std::find(Chain.begin(), Chain.end(), dependency) != Chain.end())
        throw Exception(CycleText(Chain, dependency));
      LogInfo("Starting Plugin " + dependencyId + " in dependency list of " + id);
      StartPluginWithDependencies(dependency, Chain);
      LogInfo("Plugin " + dependencyId + " in dependency list of " + id + " has started.");
    } catch (...) {
      LogError("Plugin " + dependencyId + " in dependency list of " + id + " failed to start. Reason : " +
               ExceptionReason(std::current_exception()));
      throw Exception("Failed to start plugin " + dependencyId + " in the dependency list of " + id);
    }
  }
  // Reached only when every dependency started; after a throw the chain is left as is, and Start
  // discards it.
  Chain.pop_back();

  LogInfo("Starting plugin : " + id);
  plugin->StartPlugin();
  LogInfo("Plugin " + id + " started");
}

std::vector<TJvPlugIn*> TDMPluginManager::GetPluginDependencies(TJvPlugIn* PlugIn) {
  std::vector<TJvPlugIn*> dependencies;
  const auto settings = GetSettingsController();
  // Without a settings controller a plug-in has no dependencies.
  if (!settings) return dependencies;
  std::vector<std::string> group;
  settings->ReadStrings(PluginsConfig, PluginsSection, PlugIn->PluginID(), group);
  for (const std::string& name : SplitDependencyList(ReadStringValue(group, DependencyListKey, ""))) {
    // Names that match no loaded plug-in are ignored; the list's order is kept, and a plug-in
    // named twice is added once.
    for (int i = 0; i < JvPluginManager->PluginCount(); ++i) {
      TJvPlugIn* candidate = JvPluginManager->GetPlugin(i);
      if (!SameText(candidate->PluginID(), name)) continue;
      if (std::find(dependencies.begin(), dependencies.end(), candidate) == dependencies.end())
        dependencies.push_back(candidate);
    }
  }
  return dependencies;
}

TQueueOptions<TPluginNotification> TDMPluginManager::NotificationQueueOptions() {
  TQueueOptions<TPluginNotification> options;
  options.MaxElements = NotificationQueueMaxElements;
  options.MaxBytes = NotificationQueueMaxBytes;
  // The text's length counts toward MaxBytes, so large texts fill the byte limit sooner than the
  // element limit.
  options.SizeOf = [](const TPluginNotification& N) { return sizeof(N) + N.PluginParams.size(); };
  // The text of 8 names the workstation; the plug-ins read its current order when it
  // arrives, so one queued change per workstation says all the later ones say. Likewise a
  // sensor's written data (4): the plug-ins read its current values, so one queued
  // notification per sensor, naming every channel written, stands for all (a sensor that
  // writes often cannot make the plug-ins read it once per write behind a slow one).
  options.CoalesceKey = [](const TPluginNotification& N) {
    // The whole text is the key, so order-entry notifications coalesce only when their texts are
    // identical.
    if (N.PluginMessage == pnOrderEntryChanged) return N.PluginParams;
    if (N.PluginMessage != pnSensorStatus) return std::string();
    const std::string key = SensorKeyOf(N.PluginParams);
    // The prefix keeps a sensor key from equalling an order-entry text used as a key.
    return key.empty() ? key : "sensor " + key;
  };
  // Only sensor notifications are merged; for order entries the newer one replaces the older as it
  // stands.
  options.Merge = [](const TPluginNotification& Older, TPluginNotification& Newer) {
    if (Newer.PluginMessage == pnSensorStatus) MergeSensorChannels(Older, Newer);
  };
  options.ReportDrops = [this](const std::string& Text) { LogError("Notification thread : " + Text); };
  options.ThreadName = "notify";
  return options;
}

void TDMPluginManager::Stop() {
  // No queued notification reaches a plug-in that is stopping: only the one being
  // delivered now ends.
  {
    TLockGuard lock(FThreadLock);
    if (FNotificationThread) FNotificationThread->RequestShutdown();
  }
  for (int i = 0; i < JvPluginManager->PluginCount(); ++i) {
    TJvPlugIn* plugIn = JvPluginManager->GetPlugin(i);
    const auto plugin = Supports<IPlugin>(plugIn);
    // Plug-ins without IPlugin are skipped; each failure is logged and the loop goes on.
    if (!plugin) continue;
    const std::string& id = plugIn->PluginID();
    try {
      if (plugin->IsEnabled()) {
        LogInfo("Stopping plugin : " + id);
        plugin->StopPlugin();
        LogInfo("Plugin " + id + " stopped");
      } else {
        LogInfo("Plugin : " + id + " is not stopped because it is not enabled.");
      }
    } catch (...) {
      LogError("Could not stop plugin " + id + ". Reason : " + ExceptionReason(std::current_exception()));
    }
  }

  LogInfo("Stopping notification thread.");
  try {
    std::unique_ptr<TPluginNotificationThread> thread;
    {
      TLockGuard lock(FThreadLock);
      // Moved out under the lock and destroyed outside it, so the lock is not held while the
      // thread ends; pushes made meanwhile find no thread and are dropped.
      thread = std::move(FNotificationThread);
    }
    thread.reset();  // ends after its current notification; the rest is dropped
  } catch (...) {
    LogError("Could not stop notification thread. Reason : " + ExceptionReason(std::current_exception()));
  }
  LogInfo("Notification thread stopped.");
}

// Start uses this to tell that a Stop came before it.
bool TDMPluginManager::NotificationsRunning() const {
  TLockGuard lock(FThreadLock);
  return FNotificationThread != nullptr;
}

int TDMPluginManager::GetPluginCount() const { return JvPluginManager->PluginCount(); }

// Index must lie within 0 to GetPluginCount() - 1; it is passed on unchecked.
std::string TDMPluginManager::GetPluginId(int Index) const { return JvPluginManager->GetPlugin(Index)->PluginID(); }

std::string TDMPluginManager::GetPluginFileVersion(int Index) const {
  return GetFileVersionString(JvPluginManager->GetPlugin(Index)->FileName());
}

bool TDMPluginManager::GetPluginEnabled(int Index) const {
  // False when the plug-in does not support IPlugin.
  const auto plugin = Supports<IPlugin>(JvPluginManager->GetPlugin(Index));
  return plugin && plugin->IsEnabled();
}

bool TDMPluginManager::GetPluginStatus(int Index) const {
  const auto plugin = Supports<IPlugin>(JvPluginManager->GetPlugin(Index));
  return plugin && plugin->IsStarted();
}

void TDMPluginManager::JvPluginManagerBeforeUnload(const TLibrary* ALibHandle) {
  // A null handle is ignored; a missing export is skipped, and a throwing release is logged
  // without keeping the other from being called.
  if (!ALibHandle) return;
  for (const char* name : {ReleaseLoggerManagerExport, ReleaseThreadPoolExport}) {
    const auto release = ALibHandle->Function<TReleaseProc>(name);
    if (!release) continue;
    try {
      release();
    } catch (...) {
      LogError(std::string(name) + " failed. Reason : " + ExceptionReason(std::current_exception()));
    }
  }
}

// Logged with this object as the sender.
void TDMPluginManager::LogInfo(const std::string& Text) { CurrentLoggerManager()->LogInfo(this, Text); }

void TDMPluginManager::LogError(const std::string& Text) { CurrentLoggerManager()->LogError(this, Text); }

}  // namespace korva
