/*
 * Loads plug-in modules from a folder into a list of entries, each owning its plug-in object and
 * its library, and routes messages to them. A load runs OnBeforeLoad, CheckedCopy (a private copy
 * and the build-stamp check), the RegisterPlugin export, the instance limit, Register (Initialize
 * and append), AnnounceCommands, HookBroadcasts and OnAfterLoad. If a later step refuses or
 * throws, the entry is unloaded again. Calls into module code go through CallModule, and message
 * handlers go through Deliver, which reports a throwing handler and moves on. ReportError sends
 * errors of public loading operations to OnPlugInError, or rethrows them.
 */
#include "common/JvPluginManager.h"

#include <algorithm>
#include <exception>

#include "common/BuildStamp.h"
#include "common/LoggerManager.h"
#include "common/PluginModule.h"
#include "common/platform/FileSystem.h"
#include "common/platform/ModuleCopy.h"
#include "common/platform/Paths.h"

namespace korva {

namespace {

// Passed to Initialize for a custom plug-in added with an empty file name.
constexpr char CustomPluginFileName[] = "CustomPlugin";

// Runs Call, which reaches into a module's code. An exception it raises may live in the
// module (its type and what()), so it is turned into one of ours while the module is
// still loaded: the module may be unloaded before the error reaches its handler.
template <class F>
decltype(auto) CallModule(F&& Call) {
  // The text is copied into a string of ours inside the catch, so nothing of the module's
  // exception object is kept once the handler ends.
  std::string reason;
  try {
    return Call();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "Unknown exception";
  }
  // Reached only after Call threw; a normal result returns from inside the try.
  throw EJvPlugInError(reason);
}

}  // namespace

std::string DefaultPluginExtension(TPluginKind Kind) {
  switch (Kind) {
    case TPluginKind::plgDLL: return "so";
    case TPluginKind::plgPackage: return "bpl";
    case TPluginKind::plgCustom: return "xxx";
  }
  // Reached only for a value outside the three enumerators.
  return "so";
}

TJvPluginManager::TJvPluginManager(IInterface* AOwner)
    : TComponent(AOwner), FExtension(DefaultPluginExtension(TPluginKind::plgDLL)) {}

TJvPluginManager::~TJvPluginManager() {
  while (!FPluginInfos.empty()) UnloadPlugin(0);
}

void TJvPluginManager::LoadPlugins() {
  // LoadFolderFile catches each file's errors, so one bad file does not stop the rest.
  for (const std::string& file : FolderFiles()) LoadFolderFile(file);
}

std::vector<TJvPlugIn*> TJvPluginManager::LoadChangedPlugins() {
  std::vector<std::string> keptOld;  // changed files refused: their modules run on
  // Walks backwards, so erasing entry i in UnloadPlugin does not shift the entries still to visit.
  for (int i = PluginCount() - 1; i >= 0; --i) {
    const TPluginInfo& entry = *FPluginInfos[i];
    // Custom plug-ins (no library) and modules whose source is unchanged are skipped.
    if (!entry.Handle || !entry.Handle->SourceChanged()) continue;
    const std::string file = entry.PlugIn->FileName();
    // A file that was removed skips the check and is simply unloaded.
    if (FileExists(file)) {
      // A new file that would be refused (cut short, of another build) does not take the
      // place of the module that runs.
      TModuleCopy copy;
      std::string problem;
      const std::string reason = CheckedCopy(file, entry.PluginKind, copy, problem);
      if (!problem.empty() || !reason.empty()) {
        // Remembered so the second pass does not try to load the refused file again.
        keptOld.push_back(file);
        if (FOnPluginSkipped)
          FOnPluginSkipped(this, file, (problem.empty() ? reason : problem) + "; the module loaded before runs on");
        continue;
      }
    }
    UnloadPlugin(i);
  }
  std::vector<TJvPlugIn*> added;
  for (const std::string& file : FolderFiles()) {
    const bool loaded = std::any_of(FPluginInfos.begin(), FPluginInfos.end(),
                                    [&](const auto& entry) { return entry->Handle && entry->PlugIn->FileName() == file; });
    if (loaded || std::find(keptOld.begin(), keptOld.end(), file) != keptOld.end()) continue;
    const size_t before = FPluginInfos.size();
    LoadFolderFile(file);
    // An unchanged size means the file was refused or failed, and OnPluginSkipped has already
    // heard of it.
    if (FPluginInfos.size() == before) continue;
    // In file-name order among the modules, as LoadPlugins would have it.
    auto entry = std::move(FPluginInfos.back());
    FPluginInfos.pop_back();
    const auto after = std::find_if(FPluginInfos.begin(), FPluginInfos.end(), [&](const auto& other) {
      return other->Handle && other->PlugIn->FileName() > file;
    });
    // The pointer stays valid: the entry that owns the object is only moved.
    added.push_back(entry->PlugIn.get());
    FPluginInfos.insert(after, std::move(entry));
  }
  return added;
}

std::vector<std::string> TJvPluginManager::FolderFiles() const {
  // An empty PluginFolder means the program's folder.
  const std::string folder = IncludeTrailingPathDelimiter(FPluginFolder.empty() ? ProgramFolder() : FPluginFolder);
  return ListFiles(folder, "*." + FExtension, true);
}

void TJvPluginManager::LoadFolderFile(const std::string& FileName) {
  std::string reason;
  std::string detail;
  try {
    // An empty result means the module was loaded.
    reason = LoadPluginOrThrow(FileName, FPluginKind, detail);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The loader's own text, when there is one, replaces the generic "Plugin package not found"
    // message.
    reason = detail.empty() ? ExceptionReason(error) : detail;
    try {
      // ReportError rethrows when OnPlugInError is unassigned. That error is caught here so the
      // folder load goes on, and it is logged only when ShowLoadPluginErrors is set.
      ReportError(error);
    } catch (...) {
      if (FShowLoadPluginErrors) CurrentLoggerManager()->LogError(this, ExceptionReason(error));
    }
  }
  if (!reason.empty() && FOnPluginSkipped) FOnPluginSkipped(this, FileName, reason);
}

void TJvPluginManager::LoadPlugin(const std::string& FileName, TPluginKind PlgKind) {
  try {
    std::string detail;
    // The refusal reason is dropped: for LoadPlugin a refusal is not an error.
    LoadPluginOrThrow(FileName, PlgKind, detail);
  } catch (...) {
    ReportError(std::current_exception());
  }
}

std::string TJvPluginManager::LoadPluginOrThrow(const std::string& FileName, TPluginKind PlgKind,
                                                std::string& Detail) {
  // Refused before any copy is made or any library is loaded.
  if (!DoBeforeLoad(FileName)) return "refused before loading (OnBeforeLoad)";
  // Declared before the object, so on every way out the object goes first.
  auto library = std::make_unique<TLibrary>();
  if (PlgKind != TPluginKind::plgCustom) {
    TModuleCopy copy;
    // A build-stamp mismatch is returned as a refusal; it does not throw.
    if (std::string reason = CheckedCopy(FileName, PlgKind, copy, Detail); !reason.empty()) return reason;
    // Detail is set only when no copy could be made. The thrown text stays generic, while Detail
    // carries the specific problem to LoadFolderFile.
    if (!Detail.empty()) throw EJvLoadPluginError("Plugin package not found: " + FileName);
    if (!library->LoadCopy(std::move(copy))) {
      Detail = library->LastError();
      throw EJvLoadPluginError("Plugin package not found: " + FileName);
    }
  }
  const auto registerPlugin = library->Function<TRegisterPluginProc>(RegisterPluginExport);
  if (!registerPlugin)
    throw EJvLoadPluginError(std::string("Plugin function ") + RegisterPluginExport + " not found in " + FileName);
  // Owned at once, so any later return or throw frees the object while the library, destroyed
  // after it, is still loaded.
  std::unique_ptr<TJvPlugIn> plugIn(CallModule([&] { return registerPlugin(); }));
  if (!plugIn)
    throw EJvCantRegisterPlugInError(std::string("Calling ") + RegisterPluginExport + " in " + FileName + " failed");

  // Example: InstanceCount 1 with one loaded entry of the same identifier gives sameId 1 >= 1, so
  // the load is refused. A count of 0 or less skips the check.
  if (plugIn->InstanceCount() > 0) {
    const auto sameId = std::count_if(FPluginInfos.begin(), FPluginInfos.end(), [&](const auto& entry) {
      return entry->PlugIn->PluginID() == plugIn->PluginID();
    });
    if (sameId >= plugIn->InstanceCount())
      return "a plugin with the identifier " + plugIn->PluginID() + " is loaded already (InstanceCount " +
             std::to_string(plugIn->InstanceCount()) + ")";
  }

  // Register takes the object only on success. After a refusal plugIn still owns it and frees it
  // on return.
  TPluginInfo* entry = CallModule([&] { return Register(plugIn, FileName); });
  if (!entry) return "plugin " + plugIn->PluginID() + " refused to load (Initialize)";
  entry->PluginKind = PlgKind;
  // From here the entry owns the library, and removal goes through UnloadPlugin.
  entry->Handle = std::move(library);
  bool allowed = true;
  try {
    CallModule([&] {
      AnnounceCommands(entry->PlugIn.get());
      HookBroadcasts(entry->PlugIn.get());
      allowed = DoAfterLoad(FileName, entry->Handle.get());
      if (!allowed) UnloadPlugin(IndexOf(entry));
    });
  } catch (...) {
    // IndexOf gives -1 when the entry is already gone, so the entry is never unloaded twice.
    if (const int index = IndexOf(entry); index >= 0) UnloadPlugin(index);
    // CallModule has already turned the error into an EJvPlugInError.
    throw;
  }
  return allowed ? std::string() : "refused after loading (OnAfterLoad)";
}

std::string TJvPluginManager::CheckedCopy(const std::string& FileName, TPluginKind PlgKind, TModuleCopy& Copy,
                                          std::string& Problem) const {
  // The loader maps a private copy: the file may be written while the module runs. The
  // copy is checked, so a file that is no module at all, or one cut short, is refused with
  // what is wrong with it.
  if (!Copy.Make(FileName)) {
    // Problem set with an empty reason lets the caller tell a failed copy from a refusal.
    Problem = Copy.Problem();
    return {};
  }
  // Another build's module never runs: its stamp is read from the copy.
  if (FBuildStamp.empty() || PlgKind != TPluginKind::plgDLL) return {};
  const std::string stamp = ReadBuildStamp(Copy.Path());
  if (stamp == FBuildStamp) return {};
  return "the module comes from another build: its build stamp is " + (stamp.empty() ? "missing" : stamp) +
         ", the server's " + FBuildStamp;
}

bool TJvPluginManager::AddCustomPlugin(std::unique_ptr<TJvPlugIn> PlugIn, const std::string& FileName) {
  try {
    // No CallModule here: there is no library that could be unloaded before the error is handled.
    TPluginInfo* entry = Register(PlugIn, FileName);
    if (!entry) return false;
    try {
      AnnounceCommands(entry->PlugIn.get());
    } catch (...) {
      // A plug-in whose command announcement fails is removed, so a failed add leaves nothing
      // behind.
      UnloadPlugin(IndexOf(entry));
      throw;
    }
    return true;
  } catch (...) {
    ReportError(std::current_exception());
    return false;
  }
}

TPluginInfo* TJvPluginManager::Register(std::unique_ptr<TJvPlugIn>& PlugIn, const std::string& FileName) {
  if (!PlugIn->Initialize(this, FHostApplication, FileName.empty() ? CustomPluginFileName : FileName))
    return nullptr;
  auto entry = std::make_unique<TPluginInfo>();
  entry->PlugIn = std::move(PlugIn);
  // Appended, so list order is load order.
  FPluginInfos.push_back(std::move(entry));
  return FPluginInfos.back().get();
}

void TJvPluginManager::AnnounceCommands(TJvPlugIn* PlugIn) {
  if (FOnBeforeNewCommand) FOnBeforeNewCommand(this, PlugIn);
  try {
    if (FOnNewCommand) {
      TJvPluginCommands& commands = PlugIn->Commands();
      for (int i = 0; i < commands.Count(); ++i) {
        const TJvPluginCommand& command = commands.Items(i);
        FOnNewCommand(this, command.Caption, command.Hint, command.Data, command.ShortCut, command.OnExecute);
      }
    }
  } catch (...) {
    // OnAfterNewCommand still pairs with OnBeforeNewCommand when a command callback throws; the
    // error then propagates.
    if (FOnAfterNewCommand) FOnAfterNewCommand(this, PlugIn);
    throw;
  }
  if (FOnAfterNewCommand) FOnAfterNewCommand(this, PlugIn);
}

void TJvPluginManager::HookBroadcasts(TJvPlugIn* PlugIn) {
  // The lambdas live in the plug-in. The manager frees every plug-in in its destructor, so the
  // captured this outlives them.
  PlugIn->SetOnPluginBroadcast([this, PlugIn](TObject*, int APluginMessage, const std::string& AMessageText) {
    RelayBroadcast(PlugIn, APluginMessage, AMessageText, nullptr, false);
  });
  PlugIn->SetOnPluginBroadcastObj(
      [this, PlugIn](TObject*, int APluginMessage, const std::string& AMessageText, TObject* AObj) {
        RelayBroadcast(PlugIn, APluginMessage, AMessageText, AObj, true);
      });
}

void TJvPluginManager::UnloadPlugin(int Index) {
  // at() throws for a bad index before anything has changed.
  TPluginInfo& entry = *FPluginInfos.at(Index);
  // Copied, because the object that holds the name is freed before OnAfterUnload.
  const std::string fileName = entry.PlugIn->FileName();
  if (FOnBeforeUnload) FOnBeforeUnload(this, fileName, entry.Handle.get());
  // The object goes first, so its destructor runs while its code is still mapped.
  entry.PlugIn.reset();
  KeepLoadedWhileThreadsRun(fileName, entry.Handle.get());
  entry.Handle.reset();
  // Erasing shifts every later index down by one.
  FPluginInfos.erase(FPluginInfos.begin() + Index);
  if (FOnAfterUnload) FOnAfterUnload(this, fileName);
}

void TJvPluginManager::KeepLoadedWhileThreadsRun(const std::string& FileName, TLibrary* Library) {
  const auto running = Library ? Library->Function<TThreadsRunningProc>(ModuleThreadsRunningExport) : nullptr;
  // Without a library or without the export, the count is zero and the library unloads normally.
  const size_t threads = running ? running() : 0;
  if (threads == 0) return;
  // Such a thread (left past its stop bound) would return into unmapped code; at the
  // program's end, a module left loaded is harmless.
  Library->KeepLoaded();
  CurrentLoggerManager()->LogError(this, "Plugin library " + FileName + " stays loaded: " + std::to_string(threads) +
                                             " of its threads still run");
}

void TJvPluginManager::BroadcastMessage(int PluginMessage, const std::string& PluginParams, const std::string& Peer) {
  for (const auto& entry : FPluginInfos) {
    TJvPlugIn* plugIn = entry->PlugIn.get();
    const TPluginMessageEvent& handler = plugIn->OnPluginMessage();
    if (!handler) continue;
    Deliver(plugIn, PluginMessage, [&] {
      // Without a peer the handler runs directly. Otherwise it runs through the module's own
      // RunForPeer.
      if (Peer.empty()) return handler(this, PluginMessage, PluginParams);
      plugIn->RunForPeer(Peer, [&] { handler(this, PluginMessage, PluginParams); });
    });
  }
}

void TJvPluginManager::RelayBroadcast(TJvPlugIn* APlugIn, int APluginMessage, const std::string& AMessageText,
                                      TObject* AObj, bool WithObj) {
  // The host hears every broadcast first; AObj is nullptr for plain broadcasts.
  if (FPluginHostMessage) FPluginHostMessage(this, APluginMessage, AMessageText, AObj);
  for (const auto& entry : FPluginInfos) {
    TJvPlugIn* plugIn = entry->PlugIn.get();
    // The sender never receives its own broadcast, and handlers get the sender, not the manager,
    // as Sender.
    if (plugIn == APlugIn) continue;
    if (WithObj) {
      const TPluginMessageObjEvent& handler = plugIn->OnPluginMessageWithObj();
      if (handler) Deliver(plugIn, APluginMessage, [&] { handler(APlugIn, APluginMessage, AMessageText, AObj); });
    } else {
      const TPluginMessageEvent& handler = plugIn->OnPluginMessage();
      if (handler) Deliver(plugIn, APluginMessage, [&] { handler(APlugIn, APluginMessage, AMessageText); });
    }
  }
}

void TJvPluginManager::Deliver(TJvPlugIn* PlugIn, int APluginMessage, const std::function<void()>& Call) {
  std::exception_ptr error;
  try {
    // The return inside the try means reporting happens only after a throw.
    Call();
    return;
  } catch (...) {
    error = std::current_exception();
  }
  const std::string reason = ExceptionReason(error);
  try {
    if (FOnPluginHandlerError)
      FOnPluginHandlerError(PlugIn, APluginMessage, reason);
    else
      CurrentLoggerManager()->LogError(this, "Plugin " + PlugIn->PluginID() + " failed to handle message " +
                                                 std::to_string(APluginMessage) + ". Reason : " + reason);
  } catch (...) {
    // Reporting must not stop the delivery to the plug-ins that follow.
  }
}

void TJvPluginManager::GetLoadedPlugins(std::vector<std::string>& PlugInList) const {
  PlugInList.clear();
  // The component name, which need not be PluginID.
  for (const auto& entry : FPluginInfos) PlugInList.push_back(entry->PlugIn->Name());
}

void TJvPluginManager::SetExtension(const std::string& Value) {
  if (Value == FExtension) return;
  try {
    // Thrown and caught at once, so that ReportError routes it like any other loading error.
    if (Value.empty()) throw EJvPlugInError("Extension may not be empty");
    FExtension = Value;
  } catch (...) {
    ReportError(std::current_exception());
  }
}

void TJvPluginManager::SetPluginKind(TPluginKind Value) {
  if (Value == FPluginKind) return;
  // Example: kind plgDLL with extension "so" changed to plgPackage gives "bpl", while a chosen
  // extension such as "mod" is kept.
  if (FExtension == DefaultPluginExtension(FPluginKind)) FExtension = DefaultPluginExtension(Value);
  FPluginKind = Value;
}

bool TJvPluginManager::DoBeforeLoad(const std::string& FileName) {
  bool allow = true;
  if (FOnBeforeLoad) FOnBeforeLoad(this, FileName, allow);
  return allow;
}

bool TJvPluginManager::DoAfterLoad(const std::string& FileName, const TLibrary* LibHandle) {
  bool allow = true;
  if (FOnAfterLoad) FOnAfterLoad(this, FileName, LibHandle, allow);
  return allow;
}

int TJvPluginManager::IndexOf(const TPluginInfo* Entry) const {
  for (size_t i = 0; i < FPluginInfos.size(); ++i)
    if (FPluginInfos[i].get() == Entry) return static_cast<int>(i);
  return -1;
}

void TJvPluginManager::ReportError(const std::exception_ptr& Error) {
  // With no handler assigned, the error goes back to the caller unchanged.
  if (!FOnPlugInError) std::rethrow_exception(Error);
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    FOnPlugInError(this, e);
  } catch (...) {
    // An exception not derived from std::exception reaches the handler as "Unknown exception".
    FOnPlugInError(this, EJvPlugInError("Unknown exception"));
  }
}

}  // namespace korva
