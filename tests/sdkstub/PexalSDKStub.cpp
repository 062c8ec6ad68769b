// A stand-in for the platform SDK library, for tests only: built as libPexalSDK.so (and,
// without the factory export, as a second library for the "no interface" case) and only
// ever copied beside a program inside a test's temporary folder, never installed beside
// the server.
//
// It offers the three exports and the operations of IPexalSDKv0 that the system calls,
// answers from a control file, appends every call to a journal and fires the callbacks
// from its own thread when a commands file tells it to (StubFiles.h describes the files).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/PexalInterfaces.h"
#include "sdkstub/StubFiles.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace korva::test {
namespace {

using json = nlohmann::ordered_json;

// The folder of this library, with a trailing delimiter.
std::string StubFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&StubFolder), &info) || !info.dli_fname) return "./";
  std::error_code ec;
  const auto path = std::filesystem::weakly_canonical(info.dli_fname, ec);
  return (ec ? std::filesystem::path(info.dli_fname) : path).parent_path().string() + "/";
}

json ReadControl() {
  std::ifstream in(StubFolder() + kStubControlFile);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  json control = json::parse(text.str(), nullptr, false);
  return control.is_object() ? control : json::object();
}

bool ControlFlag(const char* name, bool fallback) {
  const json control = ReadControl();
  const auto it = control.find(name);
  return it != control.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string ControlText(const char* name, const char* fallback) {
  const json control = ReadControl();
  const auto it = control.find(name);
  if (it == control.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Guards appends to the journal file, so that lines from several threads never mix.
std::mutex gJournalLock;

void Journal(const json& entry) {
  const std::string line = entry.dump() + "\n";
  std::lock_guard lock(gJournalLock);
  const std::string path = StubFolder() + kStubJournalFile;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

std::string Text(const std::u16string& text) { return Utf16ToUtf8(text); }

// The callbacks the program registered and the thread that fires them.
class TCallbackHub {
 public:
  // Stops the thread when the library goes. The references stay (they are dropped by
  // PexalSDKDestroy): the program's objects may already be gone at that point.
  ~TCallbackHub() { StopThread(); }

  void Register(IInterface*& slot, IInterface* callbacks) {
    if (callbacks) callbacks->AddRef();
    IInterface* previous;
    {
      std::lock_guard lock(FLock);
      previous = std::exchange(slot, callbacks);
      if (!FThread.joinable()) {
        FStop = false;
        FThread = std::thread([this] { Run(); });
      }
    }
    if (previous) previous->Release();
  }

  void Destroy() {
    StopThread();
    IInterface* slots[3];
    {
      std::lock_guard lock(FLock);
      slots[0] = std::exchange(FChannel, nullptr);
      slots[1] = std::exchange(FBundleSettings, nullptr);
      slots[2] = std::exchange(FService, nullptr);
    }
    for (IInterface* callbacks : slots)
      if (callbacks) callbacks->Release();
  }

  // Guarded by FLock: the registered callbacks, each holding one reference.
  IInterface* FChannel = nullptr;
  IInterface* FBundleSettings = nullptr;
  IInterface* FService = nullptr;

 private:
  void StopThread() {
    std::thread thread;
    {
      std::lock_guard lock(FLock);
      FStop = true;
      thread = std::move(FThread);
    }
    FWake.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // destroyed from inside a callback
    else
      thread.join();
  }

  void Run() {
    const std::string commands = StubFolder() + kStubCommandsFile;
    const std::string taken = commands + ".taken";
    for (;;) {
      {
        std::unique_lock lock(FLock);
        if (FWake.wait_for(lock, std::chrono::milliseconds(10), [this] { return FStop; })) return;
      }
      if (std::rename(commands.c_str(), taken.c_str()) != 0) continue;
      std::ifstream in(taken);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
      in.close();
      std::remove(taken.c_str());
      for (const std::string& line : lines) Fire(line);
    }
  }

  // Takes a reference to the registered callbacks of one kind, or nullptr.
  IInterface* Take(IInterface* const& slot) {
    std::lock_guard lock(FLock);
    if (slot) slot->AddRef();
    return slot;
  }

  void Fire(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    IInterface* const* slot = name == "AcceptChannel" || name == "ChannelUpdated" ? &FChannel
                              : name == "BundlesettingsChanged"                   ? &FBundleSettings
                              : name == "WillStop"                                ? &FService
                                                                                  : nullptr;
    if (!slot) {
      Journal({{"fire", name}, {"error", "unknown callback"}});
      return;
    }
    IInterface* callbacks = Take(*slot);
    if (!callbacks) {
      Journal({{"fire", name}, {"error", "not registered"}});
      return;
    }
    Journal({{"fire", name}, {"args", argument.empty() ? json::array() : json::array({argument})}});
    json result = nullptr;
    if (name == "AcceptChannel") {
      result =
          static_cast<IPexalChannelCallbacks*>(callbacks)->AcceptChannel(Utf8ToUtf16(argument));
    } else if (name == "ChannelUpdated") {
      static_cast<IPexalChannelCallbacks*>(callbacks)->ChannelUpdated(Utf8ToUtf16(argument));
    } else if (name == "BundlesettingsChanged") {
      static_cast<IPexalBundleSettingsCallbacks*>(callbacks)->BundlesettingsChanged();
    } else {
      static_cast<IPexalServiceCallbacks*>(callbacks)->WillStop();
    }
    callbacks->Release();
    Journal({{"fired", name}, {"result", result}});
  }

  std::mutex FLock;  // guards the three slots, FStop and FThread
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

TCallbackHub& Hub() {
  static TCallbackHub hub;
  return hub;
}

#define STUB_OPERATION(n) \
  void Operation##n() override { Journal({{"call", "Operation" #n}}); }

// The SDK object the factory hands out; freed by the Release that drops its last
// reference. Answers both SDK interfaces.
class TStubSDK final : public TInterfacedObject<Answers<IPexalSDK, IPexalSDKv0>, IPexalSDK> {
 public:
  bool InitializeSDK(const std::u16string& AppIdentifier, const std::u16string& AppKey,
                     int32_t Reserved1, int32_t Reserved2) override {
    const bool result = ControlFlag("InitializeSDK", true);
    Journal({{"call", "InitializeSDK"},
             {"args", {Text(AppIdentifier), Text(AppKey), Reserved1, Reserved2}},
             {"result", result}});
    return result;
  }
  std::u16string GetBundleSettings1() override {
    return Answer("GetBundleSettings1", "BundleSettings1", "{}");
  }
  std::u16string GetBundleSettings2() override {
    return Answer("GetBundleSettings2", "BundleSettings2", "{}");
  }
  std::u16string GetBundleSettings3() override {
    return Answer("GetBundleSettings3", "BundleSettings3", "{}");
  }
  std::u16string ReadCurrentSettings() override {
    return Answer("ReadCurrentSettings", "CurrentSettings", "");
  }
  std::u16string GetStoreInformation() override {
    return Answer("GetStoreInformation", "StoreInformation", "{}");
  }
  void SendTraceEvent(const std::u16string& EventJson) override {
    Journal({{"call", "SendTraceEvent"}, {"args", {Text(EventJson)}}});
    const json delay = ReadControl().value("TraceEventDelayMs", json(0));
    if (delay.is_number_unsigned()) std::this_thread::sleep_for(std::chrono::milliseconds(delay.get<uint64_t>()));
  }
  void RegisterChannelCallbacks(IPexalChannelCallbacks* Callbacks) override {
    Journal({{"call", "RegisterChannelCallbacks"}, {"args", {Callbacks != nullptr}}});
    Hub().Register(Hub().FChannel, Callbacks);
  }
  void RegisterBundleSettingsCallbacks(IPexalBundleSettingsCallbacks* Callbacks) override {
    Journal({{"call", "RegisterBundleSettingsCallbacks"}, {"args", {Callbacks != nullptr}}});
    Hub().Register(Hub().FBundleSettings, Callbacks);
  }
  void RegisterServiceCallbacks(IPexalServiceCallbacks* Callbacks) override {
    Journal({{"call", "RegisterServiceCallbacks"}, {"args", {Callbacks != nullptr}}});
    Hub().Register(Hub().FService, Callbacks);
  }

  // The operations the system never calls: journalled, nothing else.
  // clang-format off
  STUB_OPERATION(01) STUB_OPERATION(03) STUB_OPERATION(04) STUB_OPERATION(05) STUB_OPERATION(06)
  STUB_OPERATION(07) STUB_OPERATION(08) STUB_OPERATION(09) STUB_OPERATION(10) STUB_OPERATION(11)
  STUB_OPERATION(12) STUB_OPERATION(13) STUB_OPERATION(14) STUB_OPERATION(15) STUB_OPERATION(16)
  STUB_OPERATION(17) STUB_OPERATION(18) STUB_OPERATION(19) STUB_OPERATION(20) STUB_OPERATION(24)
  STUB_OPERATION(25) STUB_OPERATION(26) STUB_OPERATION(27) STUB_OPERATION(28) STUB_OPERATION(30)
  STUB_OPERATION(32) STUB_OPERATION(34) STUB_OPERATION(35) STUB_OPERATION(36) STUB_OPERATION(37)
  STUB_OPERATION(38) STUB_OPERATION(39) STUB_OPERATION(40) STUB_OPERATION(41) STUB_OPERATION(42)
  STUB_OPERATION(43) STUB_OPERATION(44) STUB_OPERATION(46) STUB_OPERATION(47) STUB_OPERATION(48)
  STUB_OPERATION(50) STUB_OPERATION(51) STUB_OPERATION(52) STUB_OPERATION(53) STUB_OPERATION(54)
  STUB_OPERATION(55) STUB_OPERATION(57) STUB_OPERATION(58) STUB_OPERATION(59) STUB_OPERATION(60)
  STUB_OPERATION(61) STUB_OPERATION(62) STUB_OPERATION(63) STUB_OPERATION(64) STUB_OPERATION(65)
  STUB_OPERATION(66) STUB_OPERATION(67) STUB_OPERATION(68) STUB_OPERATION(69) STUB_OPERATION(70)
  STUB_OPERATION(71) STUB_OPERATION(72) STUB_OPERATION(73) STUB_OPERATION(74) STUB_OPERATION(75)
  STUB_OPERATION(76) STUB_OPERATION(77) STUB_OPERATION(78) STUB_OPERATION(79) STUB_OPERATION(80)
  // clang-format on

 private:
  static std::u16string Answer(const char* operation, const char* member, const char* fallback) {
    const std::string text = ControlText(member, fallback);
    Journal({{"call", operation}, {"result", text}});
    return Utf8ToUtf16(text);
  }
};

}  // namespace
}  // namespace korva::test

using korva::test::Journal;

#ifndef KORVA_SDKSTUB_NO_FACTORY
STUB_EXPORT void PexalSDKInterface(korva::IPexalSDK** SDK) {
  if (!SDK) return;
  const bool hand = korva::test::ControlFlag("Interface", true);
  *SDK = nullptr;
  if (hand) {
    *SDK = new korva::test::TStubSDK;
    (*SDK)->AddRef();  // the caller's reference
  }
  Journal({{"call", "PexalSDKInterface"}, {"result", hand}});
}
#endif

STUB_EXPORT void PexalSDKDestroy() {
  Journal({{"call", "PexalSDKDestroy"}});
  korva::test::Hub().Destroy();
}

STUB_EXPORT void PexalSDKLogPath(const char16_t* Path) {
  Journal(
      {{"call", "PexalSDKLogPath"}, {"args", {Path ? korva::Utf16ToUtf8(Path) : std::string()}}});
}
