// A small program that tests place beside the platform SDK stand-in inside a temporary
// folder (StubProgramFolder.h). It binds the SDK as every deliverable does, runs the steps
// named on its command line and writes what it saw to a JSON report.
//
//   korva_sdk_probe <report file> <step>...
//
// Steps, run in order:
//   available   IsSDKAvailable twice, the binding's state, load attempts and library
//   shared      the program folder and GetSharedFolder
//   startup     what the platform SDK service does at start-up: register the three
//               callbacks (service, bundle settings, channel), give the log folder,
//               InitializeSDK, the three bundle settings, store information, current
//               settings and one trace event
//   logpath     only give the log folder (works without an interface)
//   wait:<callback>  wait up to 10 s until the stand-in has called that callback
//   destroy     DestroySDK
// WillStop writes the report and ends the program at once with exit code 0.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Interface.h"
#include "common/PexalSDK.h"
#include "common/Utilities.h"
#include "common/platform/Paths.h"

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;

// Guards gReport, which the callbacks fill from the stand-in's thread, and gReportWritten.
std::mutex gReportLock;
std::condition_variable gReportChanged;
json gReport = json::object();
bool gReportWritten = false;
std::string gReportFile;
std::thread::id gMainThread;

// Writes the report once: WillStop (on the stand-in's thread) and the end of main may both
// get here, and a second write would truncate the file while the process ends.
void WriteReport() {
  std::lock_guard lock(gReportLock);
  if (gReportWritten) return;
  gReportWritten = true;
  std::ofstream(gReportFile, std::ios::trunc) << gReport.dump(2) << "\n";
}

class TProbeCallbacks
    : public TInterfacedObject<
          Answers<IPexalChannelCallbacks, IPexalBundleSettingsCallbacks, IPexalServiceCallbacks>,
          IPexalChannelCallbacks, IPexalBundleSettingsCallbacks, IPexalServiceCallbacks> {
 public:
  bool AcceptChannel(const std::u16string& ChannelName) override {
    Record("AcceptChannel", Utf16ToUtf8(ChannelName));
    return true;
  }
  void ChannelUpdated(const std::u16string& ChannelName) override {
    Record("ChannelUpdated", Utf16ToUtf8(ChannelName));
  }
  void BundlesettingsChanged() override { Record("BundlesettingsChanged", {}); }
  void WillStop() override {
    Record("WillStop", {});
    WriteReport();
    _exit(0);
  }

 private:
  static void Record(const std::string& name, const std::string& argument) {
    {
      std::lock_guard lock(gReportLock);
      json call = {{"callback", name}, {"mainThread", std::this_thread::get_id() == gMainThread}};
      if (!argument.empty()) call["args"] = json::array({argument});
      gReport["callbacks"].push_back(std::move(call));
    }
    gReportChanged.notify_all();
  }
};

bool CallbackArrived(const std::string& name) {
  for (const json& call : gReport.value("callbacks", json::array()))
    if (call["callback"] == name) return true;
  return false;
}

void Set(const std::string& key, json value) {
  std::lock_guard lock(gReportLock);
  gReport[key] = std::move(value);
}

void Startup() {
  const IPtr<IPexalSDK> sdk = GetSDKInterface();
  if (!sdk) {
    Set("startup", "no interface");
    return;
  }
  IPtr<TProbeCallbacks> callbacks(new TProbeCallbacks);
  sdk->RegisterServiceCallbacks(callbacks.get());
  sdk->RegisterBundleSettingsCallbacks(callbacks.get());
  sdk->RegisterChannelCallbacks(callbacks.get());
  SetSDKLogPath(GetSharedFolder() + "Logs");
  json startup = json::object();
  startup["InitializeSDK"] =
      sdk->InitializeSDK(u"com.example.probe", u"0123456789abcdef0123456789abcdef", 0, 1);
  startup["GetBundleSettings1"] = Utf16ToUtf8(sdk->GetBundleSettings1());
  startup["GetBundleSettings2"] = Utf16ToUtf8(sdk->GetBundleSettings2());
  startup["GetBundleSettings3"] = Utf16ToUtf8(sdk->GetBundleSettings3());
  startup["GetStoreInformation"] = Utf16ToUtf8(sdk->GetStoreInformation());
  startup["ReadCurrentSettings"] = Utf16ToUtf8(sdk->ReadCurrentSettings());
  sdk->SendTraceEvent(u"{\"module_name\":\"probe\",\"event_data\":null}");
  Set("startup", std::move(startup));
}

void WaitFor(const std::string& name) {
  std::unique_lock lock(gReportLock);
  const bool arrived = gReportChanged.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return CallbackArrived(name); });
  if (!arrived) gReport["timeouts"].push_back(name);
}

void RunStep(const std::string& step) {
  if (step == "available") {
    const bool first = IsSDKAvailable();
    const bool second = IsSDKAvailable();
    Set("available", {first, second});
    Set("state", static_cast<int>(SDKBinding().State()));
    Set("loadAttempts", SDKBinding().LoadAttempts());
    Set("library", SDKBinding().LibraryFileName());
  } else if (step == "shared") {
    Set("programFolder", ProgramFolder());
    Set("sharedFolder", GetSharedFolder());
  } else if (step == "startup") {
    Startup();
  } else if (step == "logpath") {
    SetSDKLogPath(GetSharedFolder() + "Logs");
  } else if (step.rfind("wait:", 0) == 0) {
    WaitFor(step.substr(5));
  } else if (step == "destroy") {
    DestroySDK();
  } else {
    Set("error", "unknown step " + step);
  }
}

}  // namespace
}  // namespace korva::test

int main(int argc, char** argv) {
  using namespace korva::test;
  if (argc < 2) {
    std::cerr << "usage: korva_sdk_probe <report file> <step>...\n";
    return 2;
  }
  gReportFile = argv[1];
  gMainThread = std::this_thread::get_id();
  try {
    for (int i = 2; i < argc; ++i) RunStep(argv[i]);
  } catch (const std::exception& e) {
    Set("error", e.what());
  }
  WriteReport();
  return 0;
}
