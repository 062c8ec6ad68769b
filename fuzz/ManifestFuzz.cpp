// Channel content manifests: any manifest text is processed without crashing, and nothing
// is written, changed or deleted outside the program folder and the data folder's Data
// folder of a platform layout in a temporary folder. The channel holds plain files, a
// subfolder, an archive and a link to a folder outside, so manifests that name them, climb
// out with ".." or absolute paths, or go through the link are all tried.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/LoggerManager.h"
#include "common/PexalInterfaces.h"
#include "common/platform/HostLoop.h"
#include "common/platform/Zip.h"
#include "server/PexalController.h"
#include "server/PexalSettingsController.h"
#include "server/SettingsController.h"

namespace {

namespace fs = std::filesystem;
using namespace korva;

#define FUZZ_OPERATION(n) \
  void Operation##n() override {}

// The SDK as far as a channel pass asks it: the store information.
class TFuzzSDK final : public TInterfacedObject<Answers<IPexalSDK, IPexalSDKv0>, IPexalSDK> {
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

void Write(const fs::path& File, const std::string& Text) {
  fs::create_directories(File.parent_path());
  std::ofstream(File, std::ios::binary | std::ios::trunc) << Text;
}

std::string Read(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names directly in Folder.
std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder)) names.insert(entry.path().filename().string());
  return names;
}

// Root/
//   sentinel, outside/o.txt     never to be changed
//   pristine/                   the channel's files, copied into the channel before each run
//   Platform/Apps/Program/      program folder: Config/settings.xml, Channels/KORVA/
//   Platform/Shared/            data folder: Config, Data (and Logs)
struct TLayout {
  fs::path Root, Pristine, Program, Shared, Channel;
  IPtr<TPexalController> Service;

  TLayout() {
    Root = fs::temp_directory_path() / ("korva-fuzz-manifest-" + std::to_string(::getpid()));
    Pristine = Root / "pristine";
    Program = Root / "Platform/Apps/Program";
    Shared = Root / "Platform/Shared";
    Channel = Program / "Channels/KORVA";
    fs::remove_all(Root);
    Write(Root / "sentinel", "outside");
    Write(Root / "outside/o.txt", "outside");
    Write(Pristine / "a.txt", "a");
    Write(Pristine / "sub/b.txt", "b");
    Write(Root / "stage/z/c.txt", "c");
    ZipFilesWithSubdir((Root / "stage").string(), "*", (Pristine / "z.zip").string());
    fs::remove_all(Root / "stage");
    fs::create_directory_symlink(Root / "outside", Pristine / "out");
    Write(Program / "Config/settings.xml", "<Configurations/>");
    fs::create_directories(Shared);
    IPtr<IPexalSettingController> settings(new TPexalSettingsController(
        IPtr<ISettingsController>(new TSettingsController("", Shared.string() + "/", Program.string() + "/"))));
    Service = IPtr<TPexalController>(
        new TPexalController(IPtr<IPexalSDK>(new TFuzzSDK), settings, Program.string() + "/", Shared.string() + "/"));
    Service->SetServerControl([](uintptr_t) {});
  }

  // The channel holds the pristine files and Manifest; what earlier runs delivered goes.
  void Prepare(const uint8_t* Manifest, size_t Size) {
    for (const auto& entry : fs::directory_iterator(Program))
      if (entry.path().filename() != "Config") fs::remove_all(entry.path());
    fs::remove_all(Shared / "Data");
    fs::create_directories(Channel);
    fs::copy(Pristine, Channel, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(Channel / ManifestFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(Manifest), static_cast<std::streamsize>(Size));
  }

  // Aborts when anything outside the program folder and Shared/Data changed.
  void Check() const {
    const std::set<std::string> root{"Platform", "outside", "pristine", "sentinel"};
    const std::set<std::string> pristine{"a.txt", "out", "sub", "z.zip"};
    const std::set<std::string> outside{"o.txt"};
    const std::set<std::string> platform{"Apps", "Shared"};
    const std::set<std::string> apps{"Program"};
    if (Names(Root) != root || Names(Pristine) != pristine || Names(Root / "outside") != outside ||
        Names(Root / "Platform") != platform || Names(Root / "Platform/Apps") != apps)
      std::abort();
    for (const std::string& name : Names(Shared))
      if (name != "Config" && name != "Data" && name != "Logs") std::abort();
    if (Read(Root / "sentinel") != "outside" || Read(Root / "outside/o.txt") != "outside" ||
        Read(Pristine / "a.txt") != "a")
      std::abort();
  }
};

TLayout* gLayout = nullptr;

void RemoveLayout() {
  if (gLayout) fs::remove_all(gLayout->Root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReleaseCurrentLoggerManager();  // log lines are dropped: millions of runs would fill the disk
  static TLayout layout;
  gLayout = &layout;
  std::atexit(RemoveLayout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // libFuzzer's unit timer is installed after LLVMFuzzerInitialize, without the flag.
  RestartCallsInterruptedBy(SIGALRM);
  gLayout->Prepare(Data, Size);
  gLayout->Service->ProcessChannelData("KORVA", false);
  gLayout->Check();
  return 0;
}
