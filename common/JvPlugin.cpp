/*
 * Implements the plug-in base object and its command list. Each Do operation and each broadcast
 * forwards to its handler only when one is assigned, and does nothing otherwise. Initialize stores
 * the manager, the host and the file before it asks OnInitialize whether the load may go on.
 */
#include "common/JvPlugin.h"

#include <limits>

#include "common/LogBudget.h"
#include "common/TextUtils.h"

namespace korva {

namespace {
constexpr char DefaultCommandName[] = "TJvPluginCommand";
}

// An empty Name yields "TJvPluginCommand".
std::string TJvPluginCommand::DisplayName() const { return Name.empty() ? DefaultCommandName : Name; }

// SameText compares without regard to case. The first match returns true, so the reverse order
// changes only how soon the search stops.
bool TJvPluginCommands::HasName(const std::string& Name) const {
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if (SameText((*it)->Name, Name)) return true;
  return false;
}

TJvPluginCommand& TJvPluginCommands::Add(std::string Name) {
  if (Name.empty()) {
    // Example: with "Command1" and "command2" present, the loop stops at n = 3 and yields
    // "Command3". The bound keeps n from overflowing.
    int n = 1;
    while (HasName("Command" + std::to_string(n)) && n < std::numeric_limits<int>::max()) ++n;
    Name = "Command" + std::to_string(n);
  }
  FItems.push_back(std::make_unique<TJvPluginCommand>());
  FItems.back()->Name = std::move(Name);
  return *FItems.back();
}

void TJvPluginCommands::Assign(const TJvPluginCommands& Source) {
  // Without this check, clear() would empty Source before anything was copied.
  if (&Source == this) return;
  FItems.clear();
  // Each copy is a new object, with its OnExecute handler copied along, so the two lists share no
  // command.
  for (const auto& item : Source.FItems) FItems.push_back(std::make_unique<TJvPluginCommand>(*item));
}

TJvPlugIn::TJvPlugIn() : FCommands(std::make_unique<TJvPluginCommands>(this)) {}

TJvPlugIn::~TJvPlugIn() = default;

void TJvPlugIn::SetCommands(const TJvPluginCommands& NewValue) { FCommands->Assign(NewValue); }

void TJvPlugIn::DoPluginMessage(int APluginMessage, const std::string& AMessageText) {
  if (FOnPluginMessage) FOnPluginMessage(this, APluginMessage, AMessageText);
}

void TJvPlugIn::RunForPeer(const std::string& Peer, const std::function<void()>& Call) {
  // The scope object lives until Call returns, so the peer applies only while Call runs.
  const TLogPeerScope peer(Peer);
  Call();
}

void TJvPlugIn::DoInitialize(bool& AllowLoad) {
  if (FOnInitialize) FOnInitialize(this, AllowLoad);
}

void TJvPlugIn::DoConfigure() {
  if (FOnConfigure) FOnConfigure(this);
}

void TJvPlugIn::Configure() { DoConfigure(); }

bool TJvPlugIn::Initialize(TComponent* Manager, IHostApplication* HostApplication,
                           const std::string& FileName) {
  // Starts true, so a load with no OnInitialize assigned is allowed.
  bool result = true;
  // Stored before DoInitialize so the handler can already read FileName, HostApplication and
  // Manager.
  FHostApplication = HostApplication;
  FFileName = FileName;
  FManager = Manager;
  DoInitialize(result);
  return result;
}

void TJvPlugIn::BroadcastMsgToALL(int APluginMessage, const std::string& AMessageText) {
  if (FOnBroadcastToAllMessage) FOnBroadcastToAllMessage(this, APluginMessage, AMessageText);
}

void TJvPlugIn::BroadcastMsgToALLObj(int APluginMessage, const std::string& AMessageText, TObject* AObj) {
  if (FOnBroadcastToAllMessageObj) FOnBroadcastToAllMessageObj(this, APluginMessage, AMessageText, AObj);
}

void TJvPlugIn::SendPluginMessage(int APluginMessage, const std::string& AMessageText) {
  DoPluginMessage(APluginMessage, AMessageText);
}

}  // namespace korva
