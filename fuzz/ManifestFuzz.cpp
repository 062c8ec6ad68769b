// Channel content manifests: any manifest text is processed without crashing, and nothing
// is written or deleted outside the program and data folders of a platform layout.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/LoggerManager.h"
#include "common/PexalInterfaces.h"
#include "server/PexalController.h"
#include "server/PexalSettingsController.h"
#include "server/SettingsController.h"

namespace {

namespace fs = std::filesystem;
using namespace korva;

#define FUZZ_OPERATION(n) \
  void Operation##n() override {}

// The SDK as far as a channel pass asks it: the store information.
class TFuzzSDK final : public TInterfacedObject<Answers<IPexalSDK>, IPexalSDK> {
 public:
  bool InitializeSDK(const std::u16string&, const std::u16string&, int32_t, int32_t) override { return true; }
  std::u16string GetBundleSettings1() override { return u"{}"; }
  std::u16string GetBundleSettings2() override { return u"{}"; }
  std::u16string GetBundleSettings3() override { return u"{}"; }
  std::u16string ReadCurrentSettings() override { return {}; }
  std::u16string GetStoreInformation() override { return uR"({"StoreDetails":{"Code":"A01"}})"; }
  void SendTraceEvent(const std::u16string&) override {}
  void RegisterChannelCallbacks(IPexalChannelCallbacks*) override {}
  void RegisterBundleSettingsCallbacks(IPexalBundleSettingsCallbacks*) override {}
  void RegisterServiceCallbacks(IPexalServiceCallbacks*) override {}
  // clang-format off
  FUZZ_OPERATION(01) FUZZ_OPERATION(03) FUZZ_OPERATION(04) FUZZ_OPERATION(05) FUZZ_OPERATION(06)
  FUZZ_OPERATION(07) FUZZ_OPERATION(08) FUZZ_OPERATION(09) FUZZ_OPERATION(10) FUZZ_OPERATION(11)
  FUZZ_OPERATION(12) FUZZ_OPERATION(13) FUZZ_OPERATION(14) FUZZ_OPERATION(15) FUZZ_OPERATION(16)
  FUZZ_OPERATION(17) FUZZ_OPERATION(18) FUZZ_OPERATION(19) FUZZ_OPERATION(20) FUZZ_OPERATION(24)
  FUZZ_OPERATION(25) FUZZ_OPERATION(26) FUZZ_OPERATION(27) FUZZ_OPERATION(28) FUZZ_OPERATION(30)
  FUZZ_OPERATION(32) FUZZ_OPERATION(34) FUZZ_OPERATION(35) FUZZ_OPERATION(36) FUZZ_OPERATION(37)
  FUZZ_OPERATION(38) FUZZ_OPERATION(39) FUZZ_OPERATION(40) FUZZ_OPERATION(41) FUZZ_OPERATION(42)
  FUZZ_OPERATION(43) FUZZ_OPERATION(44) FUZZ_OPERATION(46) FUZZ_OPERATION(47) FUZZ_OPERATION(48)
  FUZZ_OPERATION(50) FUZZ_OPERATION(51) FUZZ_OPERATION(52) FUZZ_OPERATION(53) FUZZ_OPERATION(54)
  FUZZ_OPERATION(55) FUZZ_OPERATION(57) FUZZ_OPERATION(58) FUZZ_OPERATION(59) FUZZ_OPERATION(60)
  FUZZ_OPERATION(61) FUZZ_OPERATION(62) FUZZ_OPERATION(63) FUZZ_OPERATION(64) FUZZ_OPERATION(65)
  FUZZ_OPERATION(66) FUZZ_OPERATION(67) FUZZ_OPERATION(68) FUZZ_OPERATION(69) FUZZ_OPERATION(70)
  FUZZ_OPERATION(71) FUZZ_OPERATION(72) FUZZ_OPERATION(73) FUZZ_OPERATION(74) FUZZ_OPERATION(75)
  FUZZ_OPERATION(76) FUZZ_OPERATION(77) FUZZ_OPERATION(78) FUZZ_OPERATION(79) FUZZ_OPERATION(80)
  // clang-format on
};

struct TLayout {
  fs::path Root;     // holds only Platform/ (and the sentinel file)
  fs::path Program;  // Platform/Apps/Program/
  fs::path Shared;   // Platform/Shared/
  IPtr<TPexalController> Service;

  TLayout() {
    Root = fs::temp_directory_path() / ("korva-manifestfuzz-" + std::to_string(::getpid()));
    Program = Root / "Platform/Apps/Program";
    Shared = Root / "Platform/Shared";
    fs::create_directories(Program / "Config");
    fs::create_directories(Shared);
    std::ofstream(Root / "sentinel") << "outside";
    std::ofstream(Program / "Config/settings.xml") << "<Configurations/>";
    CurrentLoggerManager()->SetRootPath(Shared.string());
    IPtr<IPexalSettingController> settings(new TPexalSettingsController(
        IPtr<ISettingsController>(new TSettingsController("", Shared.string() + "/", Program.string() + "/"))));
    Service = IPtr<TPexalController>(
        new TPexalController(IPtr<IPexalSDK>(new TFuzzSDK), settings, Program.string() + "/", Shared.string() + "/"));
  }
};

TLayout& Layout() {
  static TLayout layout;
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TLayout& layout = Layout();
  const fs::path channel = layout.Program / "Channels/KORVA";
  fs::create_directories(channel / "sub");
  std::ofstream(channel / "a.txt") << "a";
  std::ofstream(channel / "sub/b.txt") << "b";
  std::ofstream(channel / "manifest.xml", std::ios::binary)
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  layout.Service->ProcessChannelData("KORVA", false);
  for (const auto& entry : fs::directory_iterator(layout.Root))
    if (entry.path().filename() != "Platform" && entry.path().filename() != "sentinel") std::abort();
  for (const auto& entry : fs::directory_iterator(layout.Root / "Platform"))
    if (entry.path().filename() != "Apps" && entry.path().filename() != "Shared") std::abort();
  return 0;
}
