// A plug-in module for tests only (never installed beside the server). Its behaviour comes
// from a control file beside the module file ("<module>.json", see TestPluginFiles.h) and
// everything that happens to it is appended to a journal beside it ("<module>.journal",
// one JSON object a line), which stays readable after the module is unloaded.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/LoggerManager.h"
#include "common/PluginMessages.h"
#include "common/PluginModule.h"
#include "common/Singleton.h"
#include "common/Utilities.h"
#include "common/interfaces/IPlugin.h"
#include "common/interfaces/IPluginManager.h"
#include "common/platform/ThreadName.h"
#include "testplugin/TestPluginFiles.h"

KORVA_FILE_VERSION(1, 2, 3, 4);

namespace {

using korva::test::TestPluginControl;
using nlohmann::json;

std::string gModuleFile;  // this module's file, found when RegisterPlugin runs
std::mutex gJournalLock;  // guards appends to the journal

std::string ModuleFile() {
  if (gModuleFile.empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleFile), &info) && info.dli_fname) gModuleFile = info.dli_fname;
  }
  return gModuleFile;
}

void Journal(json Event) {
  Event["tid"] = static_cast<long>(gettid());
  std::lock_guard lock(gJournalLock);
  std::ofstream(korva::test::JournalFileOf(ModuleFile()), std::ios::app) << Event.dump() << '\n';
}

[[maybe_unused]] TestPluginControl ReadControl() {
  std::ifstream in(korva::test::ControlFileOf(ModuleFile()));
  const json control = json::parse(in, nullptr, false);
  return TestPluginControl::FromJson(control.is_object() ? control : json::object());
}

void FailWith(const std::string& Text) {
  if (!Text.empty()) throw korva::Exception(Text);
}

class TTestPlugin final : public korva::TPlugInModule<korva::Answers<korva::IPlugin>, korva::IPlugin> {
 public:
  explicit TTestPlugin(TestPluginControl Control) : FControl(std::move(Control)) {
    SetPluginID(FControl.PluginID);
    SetInstanceCount(FControl.InstanceCount);
    SetPluginVersion("1.0");
    SetOnInitialize([this](TObject*, bool& AllowLoad) { OnInitialize(AllowLoad); });
    SetOnConfigure([this](TObject*) {
      Journal({{"event", "configure"}});
      FailWith(FControl.ConfigureFails);
    });
    if (!FControl.NoHandler)
      SetOnPluginMessage([this](TObject*, int Code, const std::string& Text) { OnMessage(Code, Text); });
  }
  ~TTestPlugin() override { Journal({{"event", "destroy"}}); }

  void StartPlugin() override {
    Journal({{"event", "start"}});
    FailWith(FControl.StartFails);
    FStarted = true;
    if (FControl.LateThreadMs > 0) {
      // Runs in the module until LateThreadMs after the stop, waking every millisecond: a
      // module unloaded under it would crash it at its next wake.
      FStopped = std::make_shared<std::atomic<bool>>(false);
      std::thread([stopped = FStopped, ms = FControl.LateThreadMs] {
        korva::SetCurrentThreadName("tp-late");
        Journal({{"event", "late-thread"}});
        while (!stopped->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }).detach();
    }
  }
  void StopPlugin() override {
    Journal({{"event", "stop"}});
    FStopped->store(true);
    if (FControl.StopDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FControl.StopDelayMs));
    FStarted = false;
    FailWith(FControl.StopFails);
  }
  bool IsStarted() override { return FStarted; }
  bool IsEnabled() override { return FControl.Enabled; }

 private:
  void OnInitialize(bool& AllowLoad) {
    // The host's services through the owner of the manager, as the real modules reach them.
    const auto manager = korva::Supports<korva::IPluginManager>(Manager() ? Manager()->Owner() : nullptr);
    const auto registry = manager ? manager->GetMessageRegistry() : nullptr;
    Journal({{"event", "initialize"},
             {"file", FileName()},
             {"sendTcpMessageId", registry ? registry->GetMessageId(korva::SendTcpMessageName) : -1}});
    FailWith(FControl.InitializeFails);
    AllowLoad = FControl.AllowLoad;
    if (!FControl.LogRoot.empty()) {
      korva::CurrentLoggerManager()->SetRootPath(FControl.LogRoot);
      korva::CurrentLoggerManager()->LogError(this, "Plugin " + PluginID() + " initialised");
    }
  }

  void OnMessage(int Code, const std::string& Text) {
    if (FControl.Echo && HostApplication()) {
      korva::TNP6IntegratorTCPMessage request;
      request.Message = Text;
      HostApplication()->SendMessage(korva::WM_PLUGIN_MESSAGE, static_cast<uintptr_t>(Code),
                                     reinterpret_cast<intptr_t>(&request));
    }
    if (FControl.MessageDelayMs > 0) {
      Journal({{"event", "handling"}, {"code", Code}});
      std::this_thread::sleep_for(std::chrono::milliseconds(FControl.MessageDelayMs));
    }
    if (!FControl.Echo) {
      const size_t limit = FControl.JournalTextLimit > 0 ? FControl.JournalTextLimit : Text.size();
      Journal({{"event", "message"}, {"code", Code}, {"text", Text.substr(0, limit)}, {"length", Text.size()}});
    }
    if (FControl.ThrowOnMessage) throw std::runtime_error("handler of " + PluginID() + " failed");
  }

  const TestPluginControl FControl;
  std::atomic<bool> FStarted{false};
  // Tells the thread of LateThreadMs that the stop came.
  std::shared_ptr<std::atomic<bool>> FStopped = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

#ifdef KORVA_TEST_PLUGIN_UNRESOLVED
// Defined nowhere: the loader refuses the module ("undefined symbol").
extern "C" __attribute__((visibility("default"))) void korva_test_plugin_unresolved();
#endif

#ifndef KORVA_TEST_PLUGIN_NO_REGISTER
KORVA_PLUGIN_EXPORT korva::TJvPlugIn* RegisterPlugin() {
#ifdef KORVA_TEST_PLUGIN_UNRESOLVED
  korva_test_plugin_unresolved();
#endif
  Journal({{"event", "register"}});
  const TestPluginControl control = ReadControl();
  if (control.RegisterFails) return nullptr;
  return new TTestPlugin(control);
}
#endif

KORVA_PLUGIN_EXPORT void ReleaseLoggerManager() {
  Journal({{"event", "release-logger"}});
  korva::ReleaseModuleSingletons();
  korva::ReleaseCurrentLoggerManager();
}

#ifdef KORVA_TEST_PLUGIN_THREAD_POOL
KORVA_PLUGIN_EXPORT void ReleaseThreadPool() { Journal({{"event", "release-threadpool"}}); }
#endif
