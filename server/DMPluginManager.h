// TDMPluginManager: the server's plug-in host. It owns the plug-in library manager, loads
// and configures the plug-ins from the Plugins folder beside the program when it is
// created, starts them in dependency order with the server and stops them with it, hands
// them the server's services through IPluginManager, and carries the server's
// notifications to them.
//
// Notifications: it listens on the message bus. Code 256 (pnReconfigurePlugins) configures
// every plug-in at once on the publisher's thread. Every other notification is queued to
// the notification thread, which broadcasts it to all plug-ins in load order, one
// notification at a time, in publication order. Without a running thread (before Start,
// after Stop) they are dropped. A plug-in whose handler throws is logged and skipped; the
// others still get the notification. The queue is bounded (NotificationQueueMax...): a
// slow plug-in loses the oldest notifications, never a workstation's latest order change,
// and the drops are logged. A workstation's order change (8) and a sensor's written data
// (4) are queued once per workstation and per sensor: a new one replaces its queued twin
// (a sensor's then names the channels of both). Stop delivers nothing more once it begins, besides the
// notification being delivered then.
//
// Ownership: the server program makes one and keeps it to the end (plug-ins hold raw
// references to it through their Manager's owner); interface references do not count.
// The destructor stops the plug-ins, leaves the bus and unloads the plug-ins in load order,
// calling each module's ReleaseLoggerManager, then ReleaseThreadPool, while it is loaded.
//
// Threads: creation, Start, Stop, ConfigurePlugins, BroadcastMessage (the main loop's
// relay of plug-in send requests) and destruction run on the main thread; the plug-in list
// changes only at creation, at a Start while the plug-ins are stopped (no notification
// thread runs) and at destruction. The bus handler runs on any publishing thread
// and only copies and queues under FThreadLock, which guards FNotificationThread; the
// thread is ended outside that lock, so a publisher never waits for a plug-in.
//
// Logs go to the server's logger under "DMPluginManager_": progress as information
// lines, failures as error lines. Every module file of the folder that is not loaded
// gets an error line with the reason ("Plugin file F not loaded. Reason : ..."), and so
// does a missing folder; the server's start line names such a module (RefusedModules).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Interface.h"
#include "common/JvPluginManager.h"
#include "common/MessageBus.h"
#include "common/MessageThread.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "common/platform/Mutex.h"
#include "server/PluginManagerServices.h"

namespace korva {

// The notification queue's bounds: beyond them the oldest notifications are dropped (a
// workstation's order change, 8, is kept: it replaces the one queued before it).
constexpr size_t NotificationQueueMaxElements = 4096;
constexpr size_t NotificationQueueMaxBytes = 32u << 20;

class TDMPluginManager final
    : public TComponentObject<Answers<IPluginManager, IPluginManagerV1, IPluginManagerV0>, IPluginManager> {
 public:
  // Removes the temporary files of interrupted deliveries from PluginFolder
  // ("<program folder>Plugins" when empty), loads and configures its plug-ins, hands the
  // NP6 controller its services and subscribes to Bus. HostApplication
  // is what the plug-ins receive as their host application (may be nullptr). Failures are
  // logged; the manager is then usable with what was loaded.
  TDMPluginManager(IHostApplication* HostApplication, TPluginManagerServices Services,
                   std::string PluginFolder = {}, TMessageBus& Bus = TMessageBus::Default());
  ~TDMPluginManager() override;
  TDMPluginManager(const TDMPluginManager&) = delete;
  TDMPluginManager& operator=(const TDMPluginManager&) = delete;

  // IPluginManager: each call asks its provider anew.
  IPtr<INP6Controller> GetNP6Controller() override;
  IPtr<ISensorManager> GetSensorManager() override;
  IPtr<ICoreDataController> GetCoreDataController() override;
  IPtr<ISettingsController> GetSettingsController() override;
  IPtr<IMessageRegistry> GetMessageRegistry() override;
  bool IsSDKAvailable() override;
  IPtr<IPexalController> GetSDKController() override;

  // Starts every enabled plug-in after those in its DependencyList, then the notification
  // thread (kept when it already runs). A plug-in that fails is logged; Start goes on.
  // Every start but the first, while the plug-ins are stopped, first brings the modules in
  // line with the folder (TJvPluginManager::LoadChangedPlugins): a module file written or
  // replaced since it was loaded is loaded anew, a module refused before is tried again,
  // and the plug-ins so loaded are configured.
  void Start();
  // Stops every enabled plug-in (started or not) and ends the notification thread; what
  // it still had queued is dropped (and counted in an error line).
  void Stop();
  // Configure on every plug-in in load order; a failing one is logged.
  void ConfigurePlugins();
  // Delivers a message to every plug-in on the calling thread (the main loop's relay of a
  // plug-in's send request, see IHostApplication) and returns when all have handled it.
  void BroadcastMessage(int PluginMessage, const std::string& PluginParams, const std::string& Peer = {});

  // The plug-in list, for the server's plug-in grid. Index in load order.
  int GetPluginCount() const;
  std::string GetPluginId(int Index) const;
  std::string GetPluginFileVersion(int Index) const;
  bool GetPluginEnabled(int Index) const;
  bool GetPluginStatus(int Index) const;
  // True while the notification thread runs (between Start and Stop).
  bool NotificationsRunning() const;
  // The module files of the folder that the last load left unloaded, each with the reason
  // ("<file> (<reason>)"), in file-name order.
  std::vector<std::string> RefusedModules() const;
  // Why the last Start could not start the plug-in PluginId (the reason of its "Could not
  // start plugin" line); empty when it started, or waits only for its port.
  std::string PluginStartFailure(const std::string& PluginId) const;

 private:
  using TPluginNotificationThread = TMessageThread<TPluginNotification>;
  TQueueOptions<TPluginNotification> NotificationQueueOptions();

  void DataModuleCreate(const std::string& PluginFolder);
  void PluginNotificationHandler(const TPluginNotification& Notification) EXCLUDES(FThreadLock);
  // The changed and refused modules loaded again (see Start), and configured.
  void LoadChangedPlugins();
  void ConfigurePlugin(TJvPlugIn* PlugIn);
  void StartPluginWithDependencies(TJvPlugIn* PlugIn, std::vector<TJvPlugIn*>& Chain);
  std::vector<TJvPlugIn*> GetPluginDependencies(TJvPlugIn* PlugIn);
  void JvPluginManagerBeforeUnload(const TLibrary* ALibHandle);
  void LogInfo(const std::string& Text);
  void LogError(const std::string& Text);

  TPluginManagerServices FServices;
  TMessageBus& FBus;
  uint64_t FSubscription = 0;
  std::unique_ptr<TJvPluginManager> JvPluginManager;
  std::map<std::string, std::string> FRefused;  // module file -> why the last load left it unloaded
  bool FStartedOnce = false;
  std::map<std::string, std::string> FStartFailures;  // plug-in id -> why the last Start could not start it
  mutable TMutex FThreadLock;  // guards FNotificationThread (the pointer, not the thread)
  std::unique_ptr<TPluginNotificationThread> FNotificationThread GUARDED_BY(FThreadLock);
};

}  // namespace korva
