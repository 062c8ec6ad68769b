// The platform service inside the test process, over the platform SDK stand-in loaded
// from a platform layout: setting overrides, trace events and channel content packages.
#include "server/PexalController.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "common/LoggerManager.h"
#include "common/PexalSDK.h"
#include "common/XMLINIGroup.h"
#include "common/platform/Zip.h"
#include "sdkstub/StubProgramFolder.h"
#include "server/PexalSettingsController.h"
#include "server/SettingsController.h"
#include "support/LogFiles.h"
#include "support/ProcStatus.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::ReadFile;
using test::TempFolder;
using test::TStubProgramFolder;
using test::TStubVariant;
using test::WriteFile;

// Settings file as shipped: config A, section B has group G with lines K=0 and L=2, and the Velto
// section lists the channels "ONE, TWO" that Channels() reads. One test checks that this text is
// still byte-for-byte on disk after overrides are saved.
const char* const kShipped = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configurations>
  <Configuration Type="A">
    <Section Name="B">
      <ParamGroup Name="G"><Parameter Name="K" Value="0"/><Parameter Name="L" Value="2"/></ParamGroup>
    </Section>
  </Configuration>
  <Configuration Type="Settings">
    <Section Name="Velto">
      <Parameter Name="VeltoChannelName" Value="ONE, TWO"/>
    </Section>
  </Configuration>
</Configurations>
)";

class PexalControllerTest : public ::testing::Test {
 protected:
  // Binding is built from Stub's program folder, so Stub must be constructed first; the member
  // order below (Stub before Binding) guarantees that.
  PexalControllerTest() : Stub(TStubVariant::spFull), Binding(Stub.ProgramFolder()) {}

  void SetUp() override {
    // Log files go below the shared folder, which is where Log() and ReadLogFiles look for them.
    CurrentLoggerManager()->SetRootPath(Data());
    WriteFile(Program() + "Config/settings.xml", kShipped);
    // Store A01 by default; packages are matched against this store code.
    Stub.WriteControl({{"StoreInformation", TStubProgramFolder::StoreInformation("A01")}});
  }

  void TearDown() override {
    // The restart callback is detached first, then the SDK binding is destroyed, and only then is
    // the service released. Flushing last makes everything logged during teardown reach the files.
    if (Service) Service->SetServerControl(nullptr);
    Binding.DestroySDK();  // the stand-in drops the callbacks
    Service.reset();
    FlushCurrentLogger(5000);
  }

  // The service over the stand-in, with its settings below the platform layout.
  TPexalController& Make() {
    // Settings read from Data() with Program() as the program folder, wrapped by the platform
    // settings controller. They are kept in Settings so tests can read the overrides back.
    IPtr<IPexalSettingController> settings(
        new TPexalSettingsController(IPtr<ISettingsController>(new TSettingsController("", Data(), Program()))));
    Settings = settings;
    Service = IPtr<TPexalController>(new TPexalController(Binding.GetSDKInterface(), settings, Program(), Data()));
    // Each restart request records its WParam; tests expect {1} when a package asks for a restart.
    Service->SetServerControl([this](uintptr_t WParam) { Restarts.push_back(WParam); });
    return *Service;
  }

  std::string Program() const { return Stub.ProgramFolder(); }
  std::string Data() const { return Stub.SharedFolder(); }
  std::string Channel() const { return Stub.ChannelFolder("ONE"); }
  std::string Log() {
    // Flushing first makes lines still queued in the logger reach the files before they are read;
    // only files with SettingsLogPrefix are read.
    FlushCurrentLogger(5000);
    return test::ReadLogFiles(Data(), SettingsLogPrefix);
  }
  // Every file below Folder, relative, sorted.
  static std::vector<std::string> Files(const std::string& Folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // An iteration error, including a missing folder, ends the walk early, so a folder that does
    // not exist yields an empty list. Sorting makes the lists comparable regardless of directory
    // order.
    for (auto it = fs::recursive_directory_iterator(Folder, ec); !ec && it != fs::recursive_directory_iterator();
         ++it)
      if (!it->is_directory()) files.push_back(fs::relative(it->path(), Folder).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  TStubProgramFolder Stub;
  TPexalSDKBinding Binding;
  IPtr<IPexalSettingController> Settings;
  IPtr<TPexalController> Service;
  std::vector<uintptr_t> Restarts;
};

TEST_F(PexalControllerTest, OverridesMapMemberNamesOntoSettingsAndAreSaved) {
  Stub.WriteControl({
      {"BundleSettings1", json{{"SensorManager.SoapSensors.ListeningPort", 9000},
                               {"Port", "x"},
                               {"A.B.G.K", true},
                               {"A.B.G.Big", 5000000000},
                               {"Wide", 5000000000},
                               {"S.Ratio", 0.5},
                               {"S.Far", 1e20},
                               {"A.B.G.Far", 1e20},
                               {"A.B.G.Near", -1.5e-7},
                               {"A.B.G.Half", 0.5},
                               {"C.S.Obj", {{"a", 1}}},
                               {"one.two.three.four.five", 1}}},
      {"BundleSettings2", "this is no json"},
      // relaxed JSON, as a hand-written bundle text may be
      {"BundleSettings3", "{'SensorManager.SoapSensors.ListeningPort': 9001, Relaxed: yes, /* note */}"},
  });
  // Keys split at dots: one part goes to Default/Default, two to Default/section, three to
  // config.section.member, and four to a group line. Five parts are logged as a format error and
  // create nothing. Bundles are applied in order, and text that is not JSON is logged and skipped.
  // Bundle 3 shows relaxed JSON being accepted: single quotes, an unquoted key and value, a
  // comment and a trailing comma.
  TPexalController& service = Make();
  service.OverrideSettings(SettingsOverrideFileName);

  EXPECT_EQ(Settings->ReadInteger("SensorManager", "SoapSensors", "ListeningPort", 0), 9001);  // later wins
  EXPECT_EQ(Settings->ReadString("Default", "Default", "Port", ""), "x");
  // 5000000000 - 4294967296 = 705032704, the low 32 bits.
  EXPECT_EQ(Settings->ReadString("Default", "Default", "Wide", ""), "705032704");  // low 32 bits
  EXPECT_EQ(Settings->ReadString("Default", "Default", "Relaxed", ""), "yes");
  EXPECT_EQ(Settings->ReadFloat("Default", "S", "Ratio", 0), 0.5);
  // Floating-point values in the store's number format, in a key as in a group line.
  EXPECT_EQ(Settings->ReadString("Default", "S", "Far", ""), "1E20");
  // An object value is stored as compact JSON text.
  EXPECT_EQ(Settings->ReadString("C", "S", "Obj", ""), R"({"a":1})");
  std::vector<std::string> group;
  ASSERT_TRUE(Settings->ReadStrings("A", "B", "G", group));
  // K, overridden with true, becomes K=1 and now follows L=2. The new lines follow in the bundle's
  // member order (ordered_json keeps it). Big keeps all 64 bits in a group line.
  EXPECT_EQ(group, (std::vector<std::string>{"L=2", "K=1", "Big=5000000000", "Far=1E20", "Near=-1.5E-7", "Half=0.5"}));
  // The five-part key created no config named "one".
  EXPECT_FALSE(Settings->GetConfigFile()->GetConfigByName("one"));

  // The whole document, overrides included, lies in the override file; settings.xml is
  // left as it was.
  TXMLINIGroup saved;
  // The saved override file is loaded on its own to show that it holds the merged document.
  saved.LoadFile(Data() + "Config/" + SettingsOverrideFileName);
  ASSERT_TRUE(saved.GetConfigByName("SensorManager"));
  EXPECT_EQ(saved.GetConfigByName("SensorManager")->ReadString("SoapSensors", "ListeningPort", ""), "9001");
  EXPECT_EQ(ReadFile(Data() + "Config/settings.xml"), kShipped);

  const std::string log = Log();
  // These are the exact log lines for the five-part key and for the bundle that is not JSON.
  EXPECT_NE(log.find("[TransformVeltoSettings] : one.two.three.four.fiveformat error."), std::string::npos);
  EXPECT_NE(log.find("[TransformVeltoSettings] : this is no json(EnvSettingsJson) is not valid json."),
            std::string::npos);
  EXPECT_NE(log.find("Settings overriden and saved into " + Data() + "Config/" + SettingsOverrideFileName),
            std::string::npos);
}

// An integer written as a member of a section is the store's 32-bit integer: a wider
// value keeps its low 32 bits, read as signed. A group line keeps all 64 bits.
TEST_F(PexalControllerTest, MemberIntegersKeepTheirLow32BitsAndGroupLinesAll64) {
  // Worked low-32-bit cases: 4294967297 is 2^32+1, giving 1. 4294967295 is all ones, giving -1.
  // 2147483648 as signed gives -2147483648. -4294967297 keeps all-ones low bits, giving -1. uint64
  // max gives -1. int64 min has zero low bits, giving 0. Line keeps the full decimal text.
  const struct {
    json Value;
    std::string Member;  // as written into a section (one to three parts)
    std::string Line;    // as written into a group line (four parts)
  } cases[] = {
      {4294967297, "1", "4294967297"},
      {4294967295, "-1", "4294967295"},
      {2147483647, "2147483647", "2147483647"},
      {2147483648, "-2147483648", "2147483648"},
      {-1, "-1", "-1"},
      {-4294967297, "-1", "-4294967297"},
      {5000000000, "705032704", "5000000000"},
      {std::numeric_limits<uint64_t>::max(), "-1", "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "0", "-9223372036854775808"},
  };
  // Each value is written under four keys of one to four parts, with the case index appended so
  // the keys stay distinct.
  json overrides = json::object();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    overrides["One" + n] = cases[i].Value;
    overrides["S.Two" + n] = cases[i].Value;
    overrides["C.S.Three" + n] = cases[i].Value;
    overrides["C.S.G.Four" + n] = cases[i].Value;
  }
  Stub.WriteControl({{"BundleSettings1", overrides}});
  Make().OverrideSettings(SettingsOverrideFileName);

  std::vector<std::string> group;
  // The group is searched entry by entry rather than compared whole, because the order of its
  // lines is not asserted here.
  ASSERT_TRUE(Settings->ReadStrings("C", "S", "G", group));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(cases[i].Value.dump());
    EXPECT_EQ(Settings->ReadString("Default", "Default", "One" + n, ""), cases[i].Member);
    EXPECT_EQ(Settings->ReadString("Default", "S", "Two" + n, ""), cases[i].Member);
    EXPECT_EQ(Settings->ReadString("C", "S", "Three" + n, ""), cases[i].Member);
    EXPECT_NE(std::find(group.begin(), group.end(), "Four" + n + "=" + cases[i].Line), group.end());
  }
}

TEST_F(PexalControllerTest, ReadsItsChannelsAndTracesEventsWithJsonOrNull) {
  TPexalController& service = Make();
  // "ONE, TWO" from the shipped settings is split at the comma and blank.
  EXPECT_EQ(service.Channels(), (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_EQ(service.AppIdentifier(), VeltoDefaultAppIdentifier);
  service.TraceEvent("Mod", "not json");
  service.TraceEvent("Mod", R"({"n":1})");
  // Events are sent from a separate thread, so the test waits for the SDK's recorded calls. Text
  // that is not JSON is sent as null event_data, and valid JSON is embedded as an object.
  ASSERT_TRUE(test::WaitFor([&] { return Stub.Calls("SendTraceEvent").size() == 2; }));
  const auto calls = Stub.Calls("SendTraceEvent");
  EXPECT_EQ(calls[0]["args"][0], R"({"module_name":"Mod","event_data":null})");
  EXPECT_EQ(calls[1]["args"][0], R"({"module_name":"Mod","event_data":{"n":1}})");
  // The trace events' thread, as top -H shows it.
  EXPECT_TRUE(test::WaitFor([] {
    for (const test::TThreadName& thread : test::ThreadNames(getpid()))
      if (thread.Name == "pexal-trace") return true;
    return false;
  }));
}

// The trace thread's class name, "TPexalController.TTracerThread", names its error file
// and its own lines: events still queued when the service goes are reported under it.
TEST_F(PexalControllerTest, TheTraceThreadReportsUnderItsClassName) {
  // The control entry TraceEventDelayMs holds each send back. While the first of three events is
  // being sent, the other two stay queued, and releasing the service then logs them as dropped.
  Stub.WriteControl({{"StoreInformation", TStubProgramFolder::StoreInformation("A01")}, {"TraceEventDelayMs", 1000}});
  TPexalController& service = Make();
  for (int i = 0; i < 3; ++i) service.TraceEvent("Mod", "{}");
  ASSERT_TRUE(test::WaitFor([&] { return Stub.Calls("SendTraceEvent").size() == 1; }));
  Service.reset();  // while the first event is being sent
  EXPECT_TRUE(test::WaitForLogText(Data(), "PexalController.TTracerThread_",
                                   "Stopped : 2 queued element(s) dropped unhandled"))
      << test::ReadLogFiles(Data(), "");
}

TEST_F(PexalControllerTest, SplitsListsAtCommasAndBlanksKeepingQuotedEntries) {
  EXPECT_EQ(SplitDelimitedText("A01, B02"), (std::vector<std::string>{"A01", "B02"}));
  // Commas and runs of blanks separate entries, and empty entries are dropped. Double quotes keep
  // the blanks inside them and are removed. Empty input gives an empty list.
  EXPECT_EQ(SplitDelimitedText(R"("a b",c  d,,)"), (std::vector<std::string>{"a b", "c", "d"}));
  EXPECT_EQ(SplitDelimitedText(""), std::vector<std::string>{});
}

// A package for plug-in P and the server: a plain file, an archive unzipped where it lands,
// a server file in its own folder.
TEST_F(PexalControllerTest, APackageForThisStoreIsCopiedUnzippedRemovedAndAsksForARestart) {
  TempFolder content;
  WriteFile(content / "inner/x.txt", "x");
  // The archive holds inner/x.txt. The manifest names it "sub\a.zip", yet it is found at
  // sub/a.zip, so a backslash is taken as a folder separator. Store list "B02, a01" is accepted
  // for store A01.
  ASSERT_TRUE(ZipFilesWithSubdir(content.Path(), "*", Channel() + "sub/a.zip"));
  WriteFile(Channel() + "p.txt", "plug-in data");
  WriteFile(Channel() + "s.cfg", "server data");
  WriteFile(Channel() + "manifest.xml", R"(<manifest storecode="B02, a01">
  <plugin name="P"><file name="p.txt"/><file name="sub\a.zip" unzip="YES"/></plugin>
  <korvaserver><file name="s.cfg" dest="cfg"/></korvaserver>
  <postprocess><action name="autoremove" value="Yes"/></postprocess>
</manifest>)");
  fs::create_directories(Data() + "Data/P/sub");  // a file's own subfolder is not created

  // Not at startup and with no notify action, so one restart is asked for.
  Make().ProcessChannelData("ONE", false);

  EXPECT_EQ(ReadFile(Data() + "Data/P/p.txt"), "plug-in data");
  EXPECT_TRUE(fs::exists(Data() + "Data/P/sub/a.zip"));
  EXPECT_EQ(ReadFile(Data() + "Data/P/sub/inner/x.txt"), "x");
  // A server file's dest is taken below the program folder.
  EXPECT_EQ(ReadFile(Program() + "cfg/s.cfg"), "server data");
  // Autoremove deletes both the copied sources (the archive included) and the manifest.
  EXPECT_EQ(Files(Channel()), std::vector<std::string>{});  // sources and manifest removed
  EXPECT_EQ(Restarts, std::vector<uintptr_t>{1});
  const std::string log = Log();
  EXPECT_NE(log.find("Store code identified as A01"), std::string::npos);
  EXPECT_NE(log.find("Manifest file opened. Found data for 1 plugins"), std::string::npos);
  EXPECT_NE(log.find("File list for plugin P loaded. Found 2 files."), std::string::npos);
  EXPECT_NE(log.find("Server descriptor list loaded. Found 1 files."), std::string::npos);
  EXPECT_NE(log.find("Manifest file removed."), std::string::npos);
  EXPECT_NE(log.find("Server restart notification sent."), std::string::npos);
}

// Packages that must change nothing outside the channel folder, each with the line it logs.
TEST_F(PexalControllerTest, RefusedPackagesLogWhyAndChangeNothing) {
  struct TCase {
    const char* Name;
    std::string Manifest;  // empty: no manifest
    std::string Store;
    std::string Expected;
  };
  const std::string file = R"(<plugin name="P"><file name="p.txt"/></plugin>)";
  // A manifest without storecode is not refused for store A01; in those cases processing goes on
  // to the paths. Only an unknown store code stops it early.
  const std::vector<TCase> cases = {
      {"other store", R"(<manifest storecode="B02">)" + file + "</manifest>", "A01",
       "Error processing channel data. Reason: This package is not suitable for current store."},
      {"no store code", "<manifest>" + file + "</manifest>", "",
       "Error verifying the store code. Reason : Could not identify sore code."},
      {"missing manifest", "", "A01",
       "Error processing channel data. Reason: Channel data does not have a manifest file."},
      {"bad manifest", "<manifest><plugin>", "A01",
       "Error processing channel data. Reason: Cannot load manifest file. XML error at line 1 , col"},
      {"escaping name", R"(<manifest><plugin name="P"><file name="../../../../escaped.txt"/></plugin></manifest>)",
       "A01", "Error processing plugin files for P. Reason: Path ../../../../escaped.txt is refused"},
      {"escaping plug-in", R"(<manifest><plugin name="../.."><file name="p.txt"/></plugin></manifest>)", "A01",
       "Error processing plugin files for ../... Reason: Path ../.. is refused"},
      {"absolute dest", R"(<manifest><korvaserver><file name="p.txt" dest="/tmp"/></korvaserver></manifest>)",
       "A01", "Error processing server data files. Reason: Path /tmp is refused"},
      {"linked source", R"(<manifest><korvaserver><file name="link.txt"/></korvaserver></manifest>)", "A01",
       "Error processing server data files. Reason: Source file specified by manifest does not exists"},
      // The file's own subfolder is not created below the destination: the copy fails
      // with the system's message.
      {"copy fails", R"(<manifest><plugin name="P"><file name="sub\p.txt"/></plugin></manifest>)", "A01",
       "Error processing plugin files for P. Reason: No such file or directory\r\n"},
  };
  TPexalController& service = Make();
  const std::vector<std::string> programBefore = Files(Program());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Channel());
    fs::create_directories(Channel());
    WriteFile(Channel() + "p.txt", "data");
    WriteFile(Channel() + "sub/p.txt", "data");
    // The linked-source case shows that a source which is a symbolic link is reported as missing,
    // so the program's settings.xml is never copied through it.
    fs::create_symlink(Program() + "Config/settings.xml", Channel() + "link.txt");
    if (!c.Manifest.empty()) WriteFile(Channel() + "manifest.xml", c.Manifest);
    // The store code is written again for each case; an empty code produces the store-code error.
    Stub.WriteControl({{"StoreInformation", TStubProgramFolder::StoreInformation(c.Store)}});
    service.ProcessChannelData("ONE", false);
    EXPECT_NE(Log().find(c.Expected), std::string::npos);
    // Data/ must stay empty, or absent, after every refused case.
    EXPECT_EQ(Files(Data() + "Data"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(Stub.Root() + "escaped.txt"));
    EXPECT_FALSE(fs::exists(Program() + "../escaped.txt"));
  }
  fs::remove_all(Channel());
  std::vector<std::string> programAfter = Files(Program());
  // Files whose names begin with "PexalSDK." are dropped from both lists, so only the program
  // folder's other files must be unchanged.
  std::erase_if(programAfter, [](const std::string& f) { return f.rfind("PexalSDK.", 0) == 0; });
  std::vector<std::string> expected = programBefore;
  std::erase_if(expected, [](const std::string& f) { return f.rfind("PexalSDK.", 0) == 0; });
  EXPECT_EQ(programAfter, expected);
}

// Makes File impossible to delete: immutable when this process may set that flag (a
// superuser deletes any file of a read-only folder), else through its read-only folder.
// Returns the system's message a deletion then gives; empty when neither works.
class TUndeletable {
 public:
  // As superuser the immutable flag is set, and a deletion then fails with EPERM. Otherwise the
  // folder is made 0555, and a deletion fails with EACCES. If the flag cannot be read or set,
  // Reason stays empty and the caller skips the test.
  explicit TUndeletable(const std::string& File) : FFile(File), FFolder(fs::path(File).parent_path()) {
    if (::geteuid() == 0) {
      const int fd = ::open(FFile.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) FReason = std::strerror(EPERM);
      }
      if (fd >= 0) ::close(fd);
    } else if (::chmod(FFolder.c_str(), 0555) == 0) {
      FReason = std::strerror(EACCES);
    }
  }
  // The folder is set back to 0755 whichever path was taken. The immutable flag is cleared only if
  // it is set, so the fixture can delete the file afterwards.
  ~TUndeletable() {
    ::chmod(FFolder.c_str(), 0755);
    const int fd = ::open(FFile.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  const std::string& Reason() const { return FReason; }

 private:
  std::string FFile;
  std::string FFolder;
  std::string FReason;
};

TEST_F(PexalControllerTest, AManifestThatCannotBeRemovedIsLoggedAndTheRestartStillFollows) {
  WriteFile(Channel() + "p.txt", "plug-in data");
  WriteFile(Channel() + "manifest.xml", R"(<manifest><plugin name="P"><file name="p.txt"/></plugin>
  <postprocess><action name="autoremove" value="yes"/></postprocess></manifest>)");
  TPexalController& service = Make();
  {
    // The scope ends before the checks below, so the manifest is deletable again by then.
    TUndeletable manifest(Channel() + "manifest.xml");
    if (manifest.Reason().empty()) GTEST_SKIP() << "no way to make a file undeletable here";
    // Autoremove fails only for the manifest. The plug-in file is still copied and the restart
    // still requested, and the failure is not reported as a channel-data error.
    service.ProcessChannelData("ONE", false);
    EXPECT_NE(Log().find("Error removing manifest file " + Channel() + "manifest.xml. Reason: " + manifest.Reason()),
              std::string::npos);
  }
  EXPECT_EQ(ReadFile(Data() + "Data/P/p.txt"), "plug-in data");
  EXPECT_TRUE(fs::exists(Channel() + "manifest.xml"));
  EXPECT_EQ(Restarts, std::vector<uintptr_t>{1});
  const std::string log = Log();
  EXPECT_EQ(log.find("Error processing channel data"), std::string::npos);
  EXPECT_EQ(log.find("Manifest file removed."), std::string::npos);
  EXPECT_NE(log.find("Server restart notification sent."), std::string::npos);
}

TEST_F(PexalControllerTest, NotifyDecidesTheRestartAndAMissingFileEndsOnlyItsPlugin) {
  struct TCase {
    const char* Notify;  // nullptr: no notify action
    bool AtStartup;
    size_t Restarts;
  };
  // "event" at startup asks for no restart, while "EVENT" outside startup asks for one. "no" asks
  // for none. An absent or unknown value asks for one, even at startup.
  const std::vector<TCase> cases = {{"event", true, 0}, {"EVENT", false, 1}, {"no", false, 0},
                                    {nullptr, false, 1}, {"other", true, 1}};
  TPexalController& service = Make();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Notify ? c.Notify : "absent");
    Restarts.clear();
    // Each case starts with an empty Data folder.
    fs::remove_all(Data() + "Data");
    WriteFile(Channel() + "a.txt", "a");
    WriteFile(Channel() + "c.txt", "c");
    const std::string notify =
        c.Notify ? std::string(R"(<postprocess><action name="notify" value=")") + c.Notify + R"("/></postprocess>)"
                 : "";
    WriteFile(Channel() + "manifest.xml", R"(<manifest>
  <plugin name="P"><file name="a.txt"/><file name="missing.txt"/><file name="c.txt"/></plugin>
  <plugin name="Q"><file name="c.txt"/></plugin>)" + notify + "</manifest>");
    service.ProcessChannelData("ONE", c.AtStartup);
    EXPECT_EQ(Restarts.size(), c.Restarts);
    // For P, the missing file ends its list, so c.txt after it is not copied. Q is still processed
    // and gets c.txt.
    EXPECT_EQ(Files(Data() + "Data"), (std::vector<std::string>{"P/a.txt", "Q/c.txt"}));
    EXPECT_TRUE(fs::exists(Channel() + "manifest.xml"));  // no autoremove: the package stays
  }
  EXPECT_NE(Log().find("Error processing plugin files for P. Reason: Source file specified by manifest does not "
                       "exists : " + Channel() + "missing.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace korva
