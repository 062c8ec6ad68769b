// TJvPluginManager: the server-side keeper of the plug-in modules. It finds the module
// files of a folder, loads each one, obtains its module object through the module's
// RegisterPlugin export (PluginModule.h), keeps the loaded plug-ins in load order,
// delivers plug-in messages to all of them, relays what one plug-in broadcasts to the
// others and to the host, and unloads them.
//
// Ownership: each entry owns its plug-in object and its library; unloading frees the
// object first (its own code runs), then unloads the library. The manager is owned by the
// server's plug-in manager (its Owner, which plug-ins ask for IPluginManager).
//
// Errors raised while loading (LoadPlugin, AddCustomPlugin, SetExtension) go to
// OnPlugInError when it is assigned, otherwise to the caller. LoadPlugins drops them
// (ShowLoadPluginErrors logs them) and goes on with the next file; it tells
// OnPluginSkipped of every file it leaves unloaded, and why.
//
// A plug-in whose message handler throws is reported (OnPluginHandlerError, or the
// manager's log when it is not assigned) and skipped: the message still reaches the
// plug-ins after it.
//
// Each module runs from a private copy of its file (common/platform/ModuleCopy.h): a file
// written in place while the module runs changes nothing of it; LoadChangedPlugins loads
// the new file in its place.
//
// Threads: no lock. The list changes only on the main thread, when loading at start-up,
// reloading while the plug-ins are stopped and unloading at the end, while no other
// thread delivers messages. BroadcastMessage and
// the broadcast relays run on the calling thread (the notification thread, the main
// thread, a plug-in's own thread) and call the handlers there, possibly at the same time.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Component.h"
#include "common/JvPlugin.h"
#include "common/Object.h"
#include "common/platform/Library.h"
#include "common/platform/ModuleCopy.h"

namespace korva {

enum class TPluginKind { plgDLL, plgPackage, plgCustom };

// "so" for shared-library modules, "bpl" and "xxx" for the other kinds.
std::string DefaultPluginExtension(TPluginKind Kind);

class EJvPlugInError : public Exception {
 public:
  using Exception::Exception;
};
class EJvLoadPluginError : public EJvPlugInError {
 public:
  using EJvPlugInError::EJvPlugInError;
};
class EJvCantRegisterPlugInError : public EJvPlugInError {
 public:
  using EJvPlugInError::EJvPlugInError;
};

// One loaded plug-in. Members go in reverse order: the object before its library.
struct TPluginInfo {
  TPluginKind PluginKind = TPluginKind::plgCustom;
  std::unique_ptr<TLibrary> Handle;  // empty for a custom plug-in
  std::unique_ptr<TJvPlugIn> PlugIn;
};

using TJvBeforeLoadEvent = std::function<void(TObject* Sender, const std::string& FileName, bool& AllowLoad)>;
using TJvAfterLoadEvent = std::function<void(TObject* Sender, const std::string& FileName,
                                             const TLibrary* ALibHandle, bool& AllowLoad)>;
using TJvBeforeUnloadEvent =
    std::function<void(TObject* Sender, const std::string& FileName, const TLibrary* ALibHandle)>;
using TJvAfterUnloadEvent = std::function<void(TObject* Sender, const std::string& FileName)>;
using TNewCommandEvent =
    std::function<void(TObject* Sender, const std::string& ACaption, const std::string& AHint,
                       const std::string& AData, TShortCut AShortCut, const TNotifyEvent& AEvent)>;
using TJvCommandsEvent = std::function<void(TObject* Sender, TJvPlugIn* APlugIn)>;
using TJvPlgInErrorEvent = std::function<void(TObject* Sender, const std::exception& AError)>;
using TJvPluginSkippedEvent =
    std::function<void(TObject* Sender, const std::string& FileName, const std::string& Reason)>;
using TJvHandlerErrorEvent =
    std::function<void(TJvPlugIn* APlugIn, int APluginMessage, const std::string& AReason)>;

class TJvPluginManager : public TComponent {
 public:
  explicit TJvPluginManager(IInterface* AOwner = nullptr);
  // Unloads the plug-ins in load order.
  ~TJvPluginManager() override;
  TJvPluginManager(const TJvPluginManager&) = delete;
  TJvPluginManager& operator=(const TJvPluginManager&) = delete;

  // Loads every "*.<Extension>" file of PluginFolder (the program's folder when empty),
  // in file-name order. Each file that leaves no plug-in goes to OnPluginSkipped with
  // the reason: the loader's (a file that is no module, or one cut short, which is
  // refused before the loader maps it), the load error, or the refusal (the instance
  // limit, the module's Initialize, OnBeforeLoad or OnAfterLoad).
  void LoadPlugins();
  // Brings the loaded modules in line with the folder: unloads each module whose file was
  // written, replaced or removed since it was loaded, then loads every file of the folder
  // that is not loaded now (a new file, a changed one, one refused before), as LoadPlugins
  // does, in file-name order among the modules. A changed file that the checks before
  // loading refuse (no module, cut short, another build) leaves the module loaded from it
  // before running; OnPluginSkipped hears of it ("...; the module loaded before runs on").
  // Returns the plug-ins it loaded. The plug-ins must not be in use meanwhile (no message
  // delivered, no thread of theirs running).
  std::vector<TJvPlugIn*> LoadChangedPlugins();
  // Loads one module: OnBeforeLoad, a private copy of its file (common/platform/
  // ModuleCopy.h), the build stamp, dlopen of the copy, RegisterPlugin, instance limit,
  // Initialize, OnAfterLoad. A module whose instance limit is reached or whose Initialize refuses is
  // freed and unloaded again without an error. Failures: EJvLoadPluginError (no library,
  // no RegisterPlugin export), EJvCantRegisterPlugInError (RegisterPlugin gave nothing),
  // or what Initialize raised; nothing of the module stays loaded.
  void LoadPlugin(const std::string& FileName, TPluginKind PlgKind);
  // Initialises a plug-in object that comes from no library and registers it (the manager
  // then owns it). An empty FileName is "CustomPlugin". False when Initialize refused (the
  // object is freed) or failed while OnPlugInError is assigned.
  bool AddCustomPlugin(std::unique_ptr<TJvPlugIn> PlugIn, const std::string& FileName);
  // OnBeforeUnload, frees the object, unloads its library (unless threads of the module
  // still run: it then stays loaded), OnAfterUnload.
  void UnloadPlugin(int Index);

  // Calls every plug-in's OnPluginMessage in load order with this manager as Sender, on
  // the calling thread; returns when all have returned. What a plug-in logs meanwhile
  // counts against Peer's log share (TJvPlugIn::RunForPeer) when one is given.
  void BroadcastMessage(int PluginMessage, const std::string& PluginParams, const std::string& Peer = {});
  void SendMessage(int PluginMessage, const std::string& PluginParams) {
    BroadcastMessage(PluginMessage, PluginParams);
  }

  // The component names of the plug-ins, in load order.
  void GetLoadedPlugins(std::vector<std::string>& PlugInList) const;
  int PluginCount() const { return static_cast<int>(FPluginInfos.size()); }
  TJvPlugIn* GetPlugin(int Index) const { return FPluginInfos.at(Index)->PlugIn.get(); }

  const std::string& Extension() const { return FExtension; }
  // Fails with EJvPlugInError "Extension may not be empty" for an empty text.
  void SetExtension(const std::string& Value);
  TPluginKind PluginKind() const { return FPluginKind; }
  // Changes the extension along when it was the old kind's default.
  void SetPluginKind(TPluginKind Value);
  const std::string& PluginFolder() const { return FPluginFolder; }
  void SetPluginFolder(std::string Value) { FPluginFolder = std::move(Value); }
  bool ShowLoadPluginErrors() const { return FShowLoadPluginErrors; }
  void SetShowLoadPluginErrors(bool Value) { FShowLoadPluginErrors = Value; }
  // What the plug-ins receive as their host application in Initialize.
  void SetHostApplication(IHostApplication* Value) { FHostApplication = Value; }
  // With a stamp, a module file whose build stamp (common/BuildStamp.h) differs, or that
  // carries none, is not loaded (OnPluginSkipped tells both stamps); it is checked in the
  // module's copy before it is loaded, so none of its code runs.
  void SetBuildStamp(std::string Value) { FBuildStamp = std::move(Value); }

  void SetOnBeforeLoad(TJvBeforeLoadEvent Value) { FOnBeforeLoad = std::move(Value); }
  void SetOnAfterLoad(TJvAfterLoadEvent Value) { FOnAfterLoad = std::move(Value); }
  void SetOnBeforeUnload(TJvBeforeUnloadEvent Value) { FOnBeforeUnload = std::move(Value); }
  void SetOnAfterUnload(TJvAfterUnloadEvent Value) { FOnAfterUnload = std::move(Value); }
  void SetOnNewCommand(TNewCommandEvent Value) { FOnNewCommand = std::move(Value); }
  void SetOnPluginHostMessage(TPluginMessageObjEvent Value) { FPluginHostMessage = std::move(Value); }
  void SetOnBeforeNewCommand(TJvCommandsEvent Value) { FOnBeforeNewCommand = std::move(Value); }
  void SetOnAfterNewCommand(TJvCommandsEvent Value) { FOnAfterNewCommand = std::move(Value); }
  void SetOnPlugInError(TJvPlgInErrorEvent Value) { FOnPlugInError = std::move(Value); }
  void SetOnPluginSkipped(TJvPluginSkippedEvent Value) { FOnPluginSkipped = std::move(Value); }
  // Who hears of a handler that threw; the manager logs it when this is not assigned.
  void SetOnPluginHandlerError(TJvHandlerErrorEvent Value) { FOnPluginHandlerError = std::move(Value); }

 protected:
  // OnBeforeLoad's answer; true when it is not assigned.
  virtual bool DoBeforeLoad(const std::string& FileName);
  // OnAfterLoad's answer; true when it is not assigned.
  virtual bool DoAfterLoad(const std::string& FileName, const TLibrary* LibHandle);

 private:
  // Loads one module. Returns why it left no plug-in when it was refused without an
  // error (empty when it was loaded). Throws on errors; Detail then holds the loader's
  // reason when the library could not be loaded.
  // The module files of the folder, in file-name order.
  std::vector<std::string> FolderFiles() const;
  // Loads one file of the folder; a file that leaves no plug-in goes to OnPluginSkipped.
  void LoadFolderFile(const std::string& FileName);
  // Makes Copy of the module file and checks its build stamp: a refusal's reason, or empty
  // with Problem set when no copy could be made (the file is no module, or cut short).
  std::string CheckedCopy(const std::string& FileName, TPluginKind PlgKind, TModuleCopy& Copy,
                          std::string& Problem) const;
  std::string LoadPluginOrThrow(const std::string& FileName, TPluginKind PlgKind, std::string& Detail);
  // Initialises and appends (commands are announced by the caller); the new entry, or
  // nullptr when Initialize refused (PlugIn then still holds the object).
  TPluginInfo* Register(std::unique_ptr<TJvPlugIn>& PlugIn, const std::string& FileName);
  // Lets go of Library without unloading it while threads of the module still run
  // (its ModuleThreadsRunning), with an error line.
  void KeepLoadedWhileThreadsRun(const std::string& FileName, TLibrary* Library);
  void AnnounceCommands(TJvPlugIn* PlugIn);
  void HookBroadcasts(TJvPlugIn* PlugIn);
  void RelayBroadcast(TJvPlugIn* APlugIn, int APluginMessage, const std::string& AMessageText, TObject* AObj,
                      bool WithObj);
  void Deliver(TJvPlugIn* PlugIn, int APluginMessage, const std::function<void()>& Call);
  int IndexOf(const TPluginInfo* Entry) const;
  // Routes an error of a public loading operation: OnPlugInError, else rethrows it.
  void ReportError(const std::exception_ptr& Error);

  std::string FExtension;
  std::string FPluginFolder;
  TPluginKind FPluginKind = TPluginKind::plgDLL;
  std::vector<std::unique_ptr<TPluginInfo>> FPluginInfos;
  TJvBeforeLoadEvent FOnBeforeLoad;
  TJvAfterLoadEvent FOnAfterLoad;
  TJvBeforeUnloadEvent FOnBeforeUnload;
  TJvAfterUnloadEvent FOnAfterUnload;
  TNewCommandEvent FOnNewCommand;
  TPluginMessageObjEvent FPluginHostMessage;
  TJvCommandsEvent FOnBeforeNewCommand;
  TJvCommandsEvent FOnAfterNewCommand;
  TJvPlgInErrorEvent FOnPlugInError;
  TJvPluginSkippedEvent FOnPluginSkipped;
  TJvHandlerErrorEvent FOnPluginHandlerError;
  bool FShowLoadPluginErrors = false;
  IHostApplication* FHostApplication = nullptr;
  std::string FBuildStamp;
};

}  // namespace korva
