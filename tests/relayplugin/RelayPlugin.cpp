// A plug-in module for the server program's tests only (never installed beside the
// server): it relays requests to the other plug-ins through the host's main loop
// (WM_PLUGIN_MESSAGE) and answers such requests itself, the way the display plug-in
// answers a TCP send. What happens is appended to "<module>.journal" beside the module,
// one line per event.
//
// Its first start plays a stop while a request waits: thread A sends "block"; handling it
// on the main loop, the module posts the host a restart, lets thread B send "late" (which
// then waits behind the restart) and returns. The restart's stop must end "late" with an
// empty response, or stopping the module (which joins B) would wait for the loop it holds.
// Every later start sends "hello" once.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/PluginMessages.h"
#include "common/PluginModule.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"

namespace {

std::mutex gJournalLock;  // guards appends to the journal
int gStarts = 0;          // main thread only

void Journal(const std::string& Line) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&Journal), &info) || !info.dli_fname) return;
  std::string file = info.dli_fname;
  file = file.substr(0, file.rfind('.')) + ".journal";
  std::lock_guard lock(gJournalLock);
  std::ofstream(file, std::ios::app) << Line << '\n';
}

class TRelayPlugin final : public korva::TPlugInModule<korva::Answers<korva::IPlugin>, korva::IPlugin> {
 public:
  TRelayPlugin() {
    SetPluginID("RelayPlugin");
    SetPluginVersion("1.0");
    SetOnInitialize([this](TObject*, bool&) {
      const auto manager = korva::Supports<korva::IPluginManager>(Manager() ? Manager()->Owner() : nullptr);
      if (manager) FRelayId = manager->GetMessageRegistry()->GetMessageId(korva::SendTcpMessageName);
    });
    SetOnPluginMessage([this](TObject*, int Code, const std::string& Text) { OnMessage(Code, Text); });
  }
  ~TRelayPlugin() override { Join(); }

  void StartPlugin() override {
    Join();
    FStarted = true;
    FLateMayGo = false;
    FLateSending = false;
    if (++gStarts == 1) {
      FThreadB = std::thread([this] {
        {
          std::unique_lock lock(FLock);
          FChanged.wait(lock, [this] { return FLateMayGo; });
          FLateSending = true;
        }
        FChanged.notify_all();
        Journal("late: [" + Relay("late") + "]");
      });
      FThreadA = std::thread([this] { Journal("block: [" + Relay("block") + "]"); });
    } else {
      FThreadA = std::thread([this] { Journal("hello: [" + Relay("hello") + "]"); });
    }
  }
  void StopPlugin() override {
    {
      std::lock_guard lock(FLock);
      FLateMayGo = true;  // a B that never got its turn sends now and is refused
    }
    FChanged.notify_all();
    Join();
    FStarted = false;
    Journal("stopped");
  }
  bool IsStarted() override { return FStarted; }
  bool IsEnabled() override { return true; }

 private:
  std::string Relay(const std::string& Text) {
    korva::TNP6IntegratorTCPMessage request;
    request.Message = Text;
    HostApplication()->SendMessage(korva::WM_PLUGIN_MESSAGE, static_cast<uintptr_t>(FRelayId),
                                   reinterpret_cast<intptr_t>(&request));
    return request.Response;
  }

  void OnMessage(int Code, const std::string& Text) {
    if (Code != FRelayId) return;
    const auto parameters = nlohmann::json::parse(Text, nullptr, false);
    if (!parameters.is_object()) return;
    auto* request = reinterpret_cast<korva::TNP6IntegratorTCPMessage*>(parameters.value("lparam", int64_t{0}));
    Journal("relayed " + request->Message + " as " + Text.substr(0, Text.find(':')) + "...");
    request->Response = "echo:" + request->Message;
    if (request->Message != "block") return;
    HostApplication()->PostMessage(korva::WM_SERVER_CONTROL, korva::ServerControlRestart, 0);
    std::unique_lock lock(FLock);
    FLateMayGo = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FLateSending; });
    lock.unlock();
    // B is about to wait in its request; give it the moment to queue it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  void Join() {
    if (FThreadA.joinable()) FThreadA.join();
    if (FThreadB.joinable()) FThreadB.join();
  }

  int FRelayId = -1;
  std::atomic<bool> FStarted{false};
  std::mutex FLock;  // guards the two flags below
  std::condition_variable FChanged;
  bool FLateMayGo = false;
  bool FLateSending = false;
  std::thread FThreadA;
  std::thread FThreadB;
};

}  // namespace

KORVA_PLUGIN_MODULE(TRelayPlugin)
