/*
 * Tests the binding to the SDK's shared library in three ways. In this process it checks the
 * interface's virtual slot layout and the UTF-8/UTF-16 conversion. It checks the process-wide
 * binding, and a fresh TPexalSDKBinding, with no library present. It also runs a probe program
 * from a TStubProgramFolder holding one variant of a stub library. The stub answers from a control
 * file, fires callbacks named in a command file and journals each call. The probe's JSON report
 * and that journal show what the binding did.
 */
#include "common/PexalSDK.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/Utilities.h"
#include "common/platform/Paths.h"
#include "sdkstub/StubProgramFolder.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using json = nlohmann::ordered_json;
using test::TStubProgramFolder;
using test::TStubVariant;

// --- The SDK interface ----------------------------------------------------------------

// The place of a virtual operation in its interface, counted from 1 after the three
// operations of IInterface (Itanium C++ ABI: a pointer to a virtual member holds 1 + the
// byte offset of its slot).
template <class F>
long PlaceOf(F member) {
  // For a pointer to a member function, the first word holds the slot value and the second holds
  // the this-adjustment; the assert stops the memcpy from reading any other layout.
  static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof words);
  // For example, on a 64-bit build the first operation after IInterface's three sits in slot index
  // 3 and holds 1 + 24 = 25. (25 - 1) / 8 = 3, and 3 - 3 + 1 = 1.
  return static_cast<long>((words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*))) - 3 + 1;
}

// These numbers pin each operation's slot. Adding, removing or reordering a virtual member before
// one of them shifts its number and fails here. The numbers not listed belong to members this test
// does not name.
TEST(PexalSDKInterfaceTest, OperationsTheSystemCallsSitInTheirPlaces) {
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::Operation01), 1);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::InitializeSDK), 2);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::GetBundleSettings3), 21);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::GetBundleSettings1), 22);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::GetBundleSettings2), 23);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::ReadCurrentSettings), 29);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::SendTraceEvent), 31);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::GetStoreInformation), 33);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::RegisterChannelCallbacks), 45);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::RegisterBundleSettingsCallbacks), 49);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::RegisterServiceCallbacks), 56);
  EXPECT_EQ(PlaceOf(&IPexalSDKv0::Operation80), 80);
  // The callback interface is counted the same way from its own first slot after IInterface.
  EXPECT_EQ(PlaceOf(&IPexalChannelCallbacks::AcceptChannel), 1);
  EXPECT_EQ(PlaceOf(&IPexalChannelCallbacks::ChannelUpdated), 2);
}

TEST(PexalSDKInterfaceTest, WideStringsRoundTripThroughUtf8) {
  const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8D\x94";  // two bytes, three, four
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"Caf\u00E9 \u20AC \U0001F354");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  // The byte 0xFF is not valid UTF-8, so it becomes U+FFFD and decoding goes on with "b". The
  // literal is split so that "b" is not read as part of the hex escape.
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  // A lone high surrogate has no pair, so it comes out as the UTF-8 form of U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// --- Without the library --------------------------------------------------------------

TEST(PexalSDKBindingTest, WithoutTheLibraryTheSDKIsAbsentAndLookedForOnce) {
  // No libPexalSDK.so lies beside the test program or on the loader's path.
  EXPECT_FALSE(IsSDKAvailable());
  // The second call makes no new search for the library, so LoadAttempts stays 1.
  EXPECT_FALSE(IsSDKAvailable());
  EXPECT_FALSE(GetSDKInterface());
  DestroySDK();
  SetSDKLogPath("/nowhere");
  EXPECT_EQ(SDKBinding().State(), TSDKBindingState::sbsNoLibrary);
  EXPECT_EQ(SDKBinding().LoadAttempts(), 1);
  // With no library loaded, the file name is empty and the shared folder falls back to the
  // program's own folder.
  EXPECT_EQ(SDKBinding().LibraryFileName(), "");
  EXPECT_EQ(GetSharedFolder(), ProgramFolder());
}

TEST(PexalSDKBindingTest, ABindingLooksForTheLibraryOnlyOnce) {
  test::TempFolder folder;
  // The binding looks only in an empty temporary folder.
  TPexalSDKBinding binding(folder.Path());
  EXPECT_EQ(binding.State(), TSDKBindingState::sbsUntried);
  EXPECT_EQ(binding.LoadAttempts(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(binding.IsSDKAvailable());
  binding.LoadSDKLibrary();
  EXPECT_FALSE(binding.GetSDKInterface());
  // Neither the three availability checks nor the explicit LoadSDKLibrary after them searches
  // again once a search has failed.
  EXPECT_EQ(binding.LoadAttempts(), 1);
  EXPECT_EQ(binding.State(), TSDKBindingState::sbsNoLibrary);
}

TEST(PexalSDKBindingTest, AProgramWithoutTheLibraryBesideItKeepsItsOwnFolder) {
  TStubProgramFolder program(TStubVariant::spNone);
  // "available" holds one answer for each availability check the probe makes. "state" is the
  // binding state as a number: these tests expect 0 with the interface obtained, 1 with no
  // library, 2 with no factory export, and -1 when the factory gives nothing.
  const json report = program.RunProbe("available shared");
  EXPECT_EQ(report["available"], json::array({false, false}));
  EXPECT_EQ(report["state"], 1);
  EXPECT_EQ(report["loadAttempts"], 1);
  EXPECT_EQ(report["sharedFolder"], program.ProgramFolder());
}

// --- With the stand-in beside the program ---------------------------------------------

TEST(PexalSDKBindingTest, WithTheLibraryBesideTheProgramTheSDKIsAvailable) {
  TStubProgramFolder program(TStubVariant::spFull);
  const json report = program.RunProbe("available shared");
  EXPECT_EQ(report["available"], json::array({true, true}));
  EXPECT_EQ(report["state"], 0);
  EXPECT_EQ(report["loadAttempts"], 1);
  // The library is found beside the program, so its path is the program folder plus the file name.
  EXPECT_EQ(report["library"], program.ProgramFolder() + "libPexalSDK.so");
  EXPECT_EQ(report["programFolder"], program.ProgramFolder());
  // Two levels up from .../Platform/Apps/Program/, then Shared.
  EXPECT_EQ(report["sharedFolder"], program.SharedFolder());
  // The factory is called once although availability was asked twice, so the interface obtained
  // the first time is kept.
  EXPECT_EQ(program.Calls("PexalSDKInterface").size(), 1u);
}

TEST(PexalSDKBindingTest, WithoutTheFactoryExportTheSDKIsAbsentButTheOtherExportsAnswer) {
  TStubProgramFolder program(TStubVariant::spNoFactory);
  const json report = program.RunProbe("available shared logpath destroy");
  EXPECT_EQ(report["available"], json::array({false, false}));
  EXPECT_EQ(report["state"], 2);
  EXPECT_EQ(report["sharedFolder"], program.ProgramFolder());
  const auto logPath = program.Calls("PexalSDKLogPath");
  ASSERT_EQ(logPath.size(), 1u);
  // The log path follows the shared folder. Here the shared folder fell back to the program
  // folder, while with the full library (see the startup test) it is the shared folder's Logs.
  EXPECT_EQ(logPath[0]["args"][0], program.ProgramFolder() + "Logs");
  EXPECT_EQ(program.Calls("PexalSDKDestroy").size(), 1u);
}

TEST(PexalSDKBindingTest, AFactoryHandingOutNothingIsAskedAgainAndTheSDKStaysAbsent) {
  TStubProgramFolder program(TStubVariant::spFull);
  // With "Interface" false, the stub's factory returns nothing.
  program.WriteControl({{"Interface", false}});
  const json report = program.RunProbe("available shared");
  EXPECT_EQ(report["available"], json::array({false, false}));
  EXPECT_EQ(report["state"], -1);
  EXPECT_EQ(report["loadAttempts"], 1);
  EXPECT_EQ(report["sharedFolder"], program.ProgramFolder());
  // The library is loaded once (loadAttempts 1), but each use asks the factory again, so it is
  // called at least three times while the SDK stays absent.
  EXPECT_GE(program.Calls("PexalSDKInterface").size(), 3u);
}

// --- The stand-in itself --------------------------------------------------------------

TEST(PexalSDKStubTest, AnswersFromItsControlFileAndJournalsEveryCallInOrder) {
  TStubProgramFolder program(TStubVariant::spFull);
  // Objects in the control file reach the program as compact JSON text and strings pass through as
  // they are. "BundleSettings3" is left out, so that call answers "{}".
  program.WriteControl({{"InitializeSDK", false},
                        {"BundleSettings1", {{"Port", 1}}},
                        {"BundleSettings2", "not json"},
                        {"StoreInformation", {{"StoreDetails", {{"Code", "A01"}}}}},
                        {"CurrentSettings", "--current"}});
  int exitCode = -1;
  const json report = program.RunProbe("startup destroy", &exitCode);
  EXPECT_EQ(exitCode, 0);
  const json& startup = report["startup"];
  // InitializeSDK answers false, yet the journal below shows the startup going on through the
  // remaining reads.
  EXPECT_EQ(startup["InitializeSDK"], false);
  EXPECT_EQ(startup["GetBundleSettings1"], "{\"Port\":1}");
  EXPECT_EQ(startup["GetBundleSettings2"], "not json");
  EXPECT_EQ(startup["GetBundleSettings3"], "{}");
  EXPECT_EQ(startup["GetStoreInformation"], "{\"StoreDetails\":{\"Code\":\"A01\"}}");
  EXPECT_EQ(startup["ReadCurrentSettings"], "--current");

  // The journal must match this order exactly. The callbacks are registered before the log path is
  // set and before InitializeSDK, and destroy comes last.
  const std::vector<std::string> expected = {
      "PexalSDKInterface",        "RegisterServiceCallbacks", "RegisterBundleSettingsCallbacks",
      "RegisterChannelCallbacks", "PexalSDKLogPath",          "InitializeSDK",
      "GetBundleSettings1",       "GetBundleSettings2",       "GetBundleSettings3",
      "GetStoreInformation",      "ReadCurrentSettings",      "SendTraceEvent",
      "PexalSDKDestroy"};
  EXPECT_EQ(program.CallNames(), expected);
  const json initialize = program.Calls("InitializeSDK").at(0);
  EXPECT_EQ(initialize["args"],
            json::array({"com.example.probe", "0123456789abcdef0123456789abcdef", 0, 1}));
  EXPECT_EQ(program.Calls("PexalSDKLogPath").at(0)["args"][0], program.SharedFolder() + "Logs");
  EXPECT_EQ(program.Calls("SendTraceEvent").at(0)["args"][0],
            "{\"module_name\":\"probe\",\"event_data\":null}");
}

TEST(PexalSDKStubTest, FiresTheCallbacksFromItsOwnThreadWhenTold) {
  TStubProgramFolder program(TStubVariant::spFull);
  program.WriteCommands({"AcceptChannel KORVA", "ChannelUpdated KORVA", "BundlesettingsChanged"});
  // "wait:" makes the probe wait for the named callback before going on. A "timeouts" entry in the
  // report means a wait ran out.
  const json report = program.RunProbe("startup wait:BundlesettingsChanged destroy");
  ASSERT_FALSE(report.contains("timeouts")) << report.dump();
  const json& callbacks = report["callbacks"];
  ASSERT_EQ(callbacks.size(), 3u);
  EXPECT_EQ(callbacks[0]["callback"], "AcceptChannel");
  EXPECT_EQ(callbacks[0]["args"], json::array({"KORVA"}));
  EXPECT_EQ(callbacks[1]["callback"], "ChannelUpdated");
  EXPECT_EQ(callbacks[2]["callback"], "BundlesettingsChanged");
  // Each callback came from the stub's own thread, not from the probe's main thread.
  for (const json& call : callbacks) EXPECT_EQ(call["mainThread"], false);

  bool accepted = false;
  for (const json& entry : program.Journal())
    if (entry.value("fired", "") == "AcceptChannel") accepted = entry["result"] == true;
  EXPECT_TRUE(accepted);
}

TEST(PexalSDKStubTest, WillStopReachesTheProgram) {
  TStubProgramFolder program(TStubVariant::spFull);
  program.WriteCommands({"WillStop"});
  int exitCode = -1;
  // No destroy step follows, and the probe still exits with code 0 after WillStop.
  const json report = program.RunProbe("startup wait:WillStop", &exitCode);
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(report["callbacks"].size(), 1u) << report.dump();
  EXPECT_EQ(report["callbacks"][0]["callback"], "WillStop");
}

TEST(PexalSDKStubTest, JournalsCommandsItCannotRun) {
  TStubProgramFolder program(TStubVariant::spFull);
  program.WriteCommands({"Unknown", "ChannelUpdated X"});
  program.RunProbe("startup wait:ChannelUpdated destroy");
  bool unknown = false;
  for (const json& entry : program.Journal())
    if (entry.value("fire", "") == "Unknown") unknown = entry["error"] == "unknown callback";
  EXPECT_TRUE(unknown);
}

}  // namespace
}  // namespace korva
