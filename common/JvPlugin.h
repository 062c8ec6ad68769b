// TJvPlugIn: the base class of every plug-in module object.
//
// A plug-in module (a shared library built with korva_plugin_module, see PluginModule.h)
// derives its module class from TJvPlugIn and creates one instance in its exported
// RegisterPlugin. The server's plug-in library manager (TJvPluginManager) keeps the
// object, initialises and configures it through the virtual operations below, reads its
// identification, delivers plug-in messages through its handlers, and finally frees it
// (through the virtual destructor, so the module's own code runs) before it unloads the
// module.
//
// The class is compiled into the server and into every module from this one source with
// one compiler, so its layout and virtual operations agree on both sides. A module must
// not reach the server's objects in any other way than through the interfaces it is handed:
// HostApplication (the road to the main loop) and, through the owner of Manager,
// IPluginManager (ask it with Supports<IPluginManager>(Manager()->Owner())).
//
// Threads: identification, handlers and commands are set on the main thread, by the
// module's constructor and Initialize and by the manager when it loads the module, before
// any message is delivered; afterwards they are only read. OnPluginMessage may then be
// called on any thread (the server's notification thread and its main thread, at the same
// time), so a module's handler must be safe to run concurrently with itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Component.h"
#include "common/interfaces/IHostApplication.h"

namespace korva {

class TJvPlugIn;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TPluginMessageEvent =
    std::function<void(TObject* Sender, int APluginMessage, const std::string& AMessageText)>;
using TPluginMessageObjEvent = std::function<void(TObject* Sender, int APluginMessage,
                                                  const std::string& AMessageText, TObject* AObj)>;
using TPluginInitializeEvent = std::function<void(TObject* Sender, bool& AllowLoad)>;
using TShortCut = uint16_t;

// One command a plug-in offers the host's menus (none of the system's plug-ins offers any).
struct TJvPluginCommand {
  std::string Name;
  std::string Caption;
  std::string Hint;
  std::string Data;
  TShortCut ShortCut = 0;
  TNotifyEvent OnExecute;

  // Name, or the collection's default text when it is empty.
  std::string DisplayName() const;
};

// The commands of one plug-in, owned by it.
class TJvPluginCommands {
 public:
  explicit TJvPluginCommands(TJvPlugIn* APlugIn) : FPlugIn(APlugIn) {}

  // Appends a command. An empty name becomes "Command<n>" with the smallest n from 1 that
  // no command bears yet (ignoring case).
  TJvPluginCommand& Add(std::string Name = {});
  int Count() const { return static_cast<int>(FItems.size()); }
  TJvPluginCommand& Items(int Index) { return *FItems.at(Index); }
  const TJvPluginCommand& Items(int Index) const { return *FItems.at(Index); }
  // Replaces the commands by copies of Source's.
  void Assign(const TJvPluginCommands& Source);
  TJvPlugIn* PlugIn() const { return FPlugIn; }

 private:
  bool HasName(const std::string& Name) const;

  TJvPlugIn* FPlugIn;
  std::vector<std::unique_ptr<TJvPluginCommand>> FItems;
};

class TJvPlugIn : public TComponent {
 public:
  TJvPlugIn();
  ~TJvPlugIn() override;
  TJvPlugIn(const TJvPlugIn&) = delete;
  TJvPlugIn& operator=(const TJvPlugIn&) = delete;

  // Copies NewValue into the plug-in's commands.
  virtual void SetCommands(const TJvPluginCommands& NewValue);
  // Calls OnPluginMessage when assigned.
  virtual void DoPluginMessage(int APluginMessage, const std::string& AMessageText);
  // Calls OnInitialize when assigned; it may refuse the load.
  virtual void DoInitialize(bool& AllowLoad);
  // Calls OnConfigure when assigned.
  virtual void DoConfigure();
  // Run by the host after loading and on every reconfiguration.
  virtual void Configure();
  // Run by the host once, right after RegisterPlugin handed the object out: keeps the
  // manager, the host application and the module's full path, then DoInitialize. False
  // refuses the load (the host then frees the object).
  virtual bool Initialize(TComponent* Manager, IHostApplication* HostApplication,
                          const std::string& FileName);
  // Hands a message to the host and every other plug-in (through OnPluginBroadcast,
  // which the host's manager hooks when it loads the module; nothing without it).
  virtual void BroadcastMsgToALL(int APluginMessage, const std::string& AMessageText);

  void BroadcastMsgToALLObj(int APluginMessage, const std::string& AMessageText, TObject* AObj);
  // Delivers a message to this plug-in through DoPluginMessage.
  void SendPluginMessage(int APluginMessage, const std::string& AMessageText);
  // Runs Call with Peer as the module's log peer (TLogPeerScope): the host calls it so
  // that what the module logs while it handles a peer's message counts against that
  // peer. Virtual so that the module's own code (and its own log scope) runs.
  virtual void RunForPeer(const std::string& Peer, const std::function<void()>& Call);

  const std::string& PluginID() const { return FPluginID; }
  void SetPluginID(std::string Value) { FPluginID = std::move(Value); }
  const std::string& Author() const { return FAuthor; }
  void SetAuthor(std::string Value) { FAuthor = std::move(Value); }
  const std::string& Copyright() const { return FCopyright; }
  void SetCopyright(std::string Value) { FCopyright = std::move(Value); }
  const std::string& Description() const { return FDescription; }
  void SetDescription(std::string Value) { FDescription = std::move(Value); }
  const std::string& PluginVersion() const { return FPluginVersion; }
  void SetPluginVersion(std::string Value) { FPluginVersion = std::move(Value); }
  // How many plug-ins of this identifier the host may load; 0 or less: no limit.
  int InstanceCount() const { return FInstanceCount; }
  void SetInstanceCount(int Value) { FInstanceCount = Value; }
  TJvPluginCommands& Commands() { return *FCommands; }

  // Set by Initialize; empty before.
  const std::string& FileName() const { return FFileName; }
  IHostApplication* HostApplication() const { return FHostApplication; }
  TComponent* Manager() const { return FManager; }

  const TPluginMessageEvent& OnPluginMessage() const { return FOnPluginMessage; }
  void SetOnPluginMessage(TPluginMessageEvent Value) { FOnPluginMessage = std::move(Value); }
  const TPluginMessageObjEvent& OnPluginMessageWithObj() const { return FOnPluginMessageObj; }
  void SetOnPluginMessageWithObj(TPluginMessageObjEvent Value) { FOnPluginMessageObj = std::move(Value); }
  void SetOnInitialize(TPluginInitializeEvent Value) { FOnInitialize = std::move(Value); }
  void SetOnConfigure(TNotifyEvent Value) { FOnConfigure = std::move(Value); }
  // The host's hooks behind BroadcastMsgToALL and BroadcastMsgToALLObj.
  void SetOnPluginBroadcast(TPluginMessageEvent Value) { FOnBroadcastToAllMessage = std::move(Value); }
  void SetOnPluginBroadcastObj(TPluginMessageObjEvent Value) {
    FOnBroadcastToAllMessageObj = std::move(Value);
  }

 private:
  std::string FPluginID;
  std::string FAuthor;
  std::string FCopyright;
  std::string FDescription;
  std::string FFileName;
  std::unique_ptr<TJvPluginCommands> FCommands;
  IHostApplication* FHostApplication = nullptr;
  TComponent* FManager = nullptr;
  int FInstanceCount = 1;
  TPluginMessageEvent FOnPluginMessage;
  TPluginMessageEvent FOnBroadcastToAllMessage;
  TPluginMessageObjEvent FOnPluginMessageObj;
  TPluginMessageObjEvent FOnBroadcastToAllMessageObj;
  TPluginInitializeEvent FOnInitialize;
  TNotifyEvent FOnConfigure;
  std::string FPluginVersion;
};

// The base of a module class that answers interfaces (IPlugin): it lists them as
// Answers<...> and derives from them through Intfs, for example
//   class TMyPlugin final : public TPlugInModule<Answers<IPlugin>, IPlugin> { ... };
// Like every component it does not count references.
template <class AnswerList, class... Intfs>
class TPlugInModule : public TJvPlugIn, public Intfs... {
 public:
  bool QueryInterface(const TGUID& iid, void** out) override {
    *out = nullptr;
    return AnswerList::Query(this, iid, out);
  }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
};

}  // namespace korva
