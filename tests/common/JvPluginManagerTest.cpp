/*
 * Drives TJvPluginManager against real shared modules. TestPluginFolder installs them under chosen
 * file names, each scripted by a TestPluginControl: identifier, refusals, failures, instance
 * limit, a late thread, a throwing or missing handler and a log root. The modules record what ran
 * and what they received, and the tests read this back beside the manager's callbacks for skipped
 * files, errors, unloads and messages. dlopen with RTLD_NOLOAD shows whether a file is still
 * mapped. The fixture's before-unload hook calls each module's own release functions while the
 * module is still loaded.
 */
#include "common/JvPluginManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/BuildStamp.h"
#include "common/LoggerManager.h"
#include "common/interfaces/IPlugin.h"
#include "support/LogFiles.h"
#include "testplugin/TestPluginFolder.h"

namespace korva {
namespace {

using test::TestModule;
using test::TestPluginControl;
using test::TestPluginFolder;
using Events = std::vector<std::string>;

// Only the identifier is set; every other setting keeps TestPluginControl's default.
TestPluginControl Plugin(const std::string& Id) {
  TestPluginControl control;
  control.PluginID = Id;
  return control;
}

// RTLD_NOLOAD returns a handle only for a file already mapped and never maps it. That handle still
// counts as a reference, so it is closed at once to leave the module's state as it was.
bool IsLoaded(const std::string& File) {
  void* handle = dlopen(File.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Identifiers come in index order, which the tests below show to be file-name order.
std::vector<std::string> Ids(const TJvPluginManager& Manager) {
  std::vector<std::string> ids;
  for (int i = 0; i < Manager.PluginCount(); ++i) ids.push_back(Manager.GetPlugin(i)->PluginID());
  return ids;
}

class JvPluginManagerTest : public ::testing::Test {
 protected:
  JvPluginManagerTest() {
    Manager.SetPluginFolder(Folder.Plugins());
    // Before each unload, the fixture's manager runs the module's own releases through the library
    // it hands over.
    Manager.SetOnBeforeUnload([](TObject*, const std::string&, const TLibrary* Library) { ReleaseModule(*Library); });
  }
  // What the server does before a module goes: the module's own releases, while it is loaded.
  static void ReleaseModule(const TLibrary& Library) {
    // Each function is looked up by name and called only if the module exports it; the Plain
    // module's events show no thread-pool release.
    for (const char* name : {"ReleaseLoggerManager", "ReleaseThreadPool"})
      if (auto release = Library.Function<void (*)()>(name)) release();
  }
  // Members are destroyed in reverse order, so Manager unloads its modules before Folder is
  // destroyed.
  TestPluginFolder Folder;
  TJvPluginManager Manager;
};

TEST_F(JvPluginManagerTest, LoadsInFileNameOrderAndSkipsWhatCannotRegister) {
  // Numeric prefixes set the load order: A, then the failures 20 to 25, then C. 40_notes.txt has
  // another extension and is never reported.
  Folder.Install("30_c.so", Plugin("C"));
  Folder.Install("10_a.so", Plugin("A"));
  // This module lacks RegisterPlugin, as its expected reason shows.
  const auto noRegister = Folder.Install("20_noregister.so", Plugin("N"), TestModule::NoRegister);
  auto nil = Plugin("Nil");
  nil.RegisterFails = true;
  const auto nilFile = Folder.Install("21_nil.so", nil);
  auto refused = Plugin("R");
  refused.AllowLoad = false;
  const auto refusedFile = Folder.Install("22_refused.so", refused);
  auto failing = Plugin("F");
  failing.InitializeFails = "no database";
  const auto failingFile = Folder.Install("23_failing.so", failing);
  test::WriteFile(Folder.Plugins() + "40_notes.txt", "not a module");
  test::WriteFile(Folder.Plugins() + "24_garbage.so", "not a module");
  test::WriteFile(Folder.Plugins() + "25_empty.so", "");
  std::vector<std::pair<std::string, std::string>> skipped;
  Manager.SetOnPluginSkipped([&](TObject* Sender, const std::string& File, const std::string& Reason) {
    EXPECT_EQ(Sender, &Manager);
    skipped.emplace_back(File, Reason);
  });

  Manager.LoadPlugins();

  // Every module file that left no plug-in is named with its reason, in file-name order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {noRegister, "Plugin function RegisterPlugin not found in " + noRegister},
      {nilFile, "Calling RegisterPlugin in " + nilFile + " failed"},
      {refusedFile, "plugin R refused to load (Initialize)"},
      {failingFile, "no database"},
      {Folder.Plugins() + "24_garbage.so", "not an ELF file"},
      {Folder.Plugins() + "25_empty.so", "the file is empty"},
  };
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(Ids(Manager), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Manager.GetPlugin(0)->FileName(), Folder.Plugins() + "10_a.so");
  // The loaded plug-in knows the file it came from and the manager that owns it.
  EXPECT_EQ(Manager.GetPlugin(0)->Manager(), &Manager);
  // Every file that left no plug-in is unmapped again.
  for (const auto& file : {noRegister, nilFile, refusedFile, failingFile}) EXPECT_FALSE(IsLoaded(file)) << file;
  // Without RegisterPlugin none of the module's code ran; the nil case ran registration only.
  EXPECT_TRUE(Folder.Events("20_noregister.so").empty());
  EXPECT_EQ(Folder.Events("21_nil.so"), (Events{"register"}));
  // A refused object is freed by its own code before its module goes.
  EXPECT_EQ(Folder.Events("22_refused.so"), (Events{"register", "initialize", "destroy"}));
  // An Initialize that fails with a reason is handled like a refusal, and the reason is passed on
  // unchanged as the skip text.
  EXPECT_EQ(Folder.Events("23_failing.so"), (Events{"register", "initialize", "destroy"}));
  EXPECT_TRUE(IsLoaded(Folder.Plugins() + "10_a.so"));
}

// With no OnPlugInError handler, LoadPlugin throws EJvPlugInError. With one set, the same failures
// go to the handler, the call returns and no plug-in stays loaded.
TEST_F(JvPluginManagerTest, LoadPluginReportsWhyAModuleFailed) {
  const auto noRegister = Folder.Install("noregister.so", Plugin("N"), TestModule::NoRegister);
  auto nil = Plugin("Nil");
  nil.RegisterFails = true;
  const auto nilFile = Folder.Install("nil.so", nil);
  const std::string missing = Folder.Plugins() + "missing.so";

  const struct {
    std::string File;
    std::string Text;
  } cases[] = {
      {missing, "Plugin package not found: " + missing},
      {noRegister, "Plugin function RegisterPlugin not found in " + noRegister},
      {nilFile, "Calling RegisterPlugin in " + nilFile + " failed"},
  };
  for (const auto& c : cases) {
    try {
      Manager.LoadPlugin(c.File, TPluginKind::plgDLL);
      ADD_FAILURE() << "no error for " << c.File;
    } catch (const EJvPlugInError& e) {
      EXPECT_EQ(std::string(e.what()), c.Text);
    }
  }

  std::vector<std::string> reported;
  Manager.SetOnPlugInError([&](TObject*, const std::exception& e) { reported.push_back(e.what()); });
  // There is no try here, so a throw would now fail the test.
  for (const auto& c : cases) Manager.LoadPlugin(c.File, TPluginKind::plgDLL);
  EXPECT_EQ(reported, (std::vector<std::string>{cases[0].Text, cases[1].Text, cases[2].Text}));
  EXPECT_EQ(Manager.PluginCount(), 0);
}

// InstanceCount limits how many plug-ins of one identifier load: 1, the default, admits one
// Single, 2 admits two of the three Two, and 0 sets no limit for Any.
TEST_F(JvPluginManagerTest, InstanceLimits) {
  Folder.Install("1.so", Plugin("Single"));
  Folder.Install("2.so", Plugin("Single"));
  for (const auto* name : {"3.so", "4.so", "5.so"}) {
    auto two = Plugin("Two");
    two.InstanceCount = 2;
    Folder.Install(name, two);
  }
  for (const auto* name : {"6.so", "7.so"}) {
    auto unlimited = Plugin("Any");
    unlimited.InstanceCount = 0;
    Folder.Install(name, unlimited);
  }
  std::vector<std::string> skipped;
  Manager.SetOnPluginSkipped([&](TObject*, const std::string& File, const std::string& Reason) {
    skipped.push_back(File.substr(Folder.Plugins().size()) + ": " + Reason);
  });
  Manager.LoadPlugins();
  EXPECT_EQ(Ids(Manager), (std::vector<std::string>{"Single", "Two", "Two", "Any", "Any"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "2.so: a plugin with the identifier Single is loaded already (InstanceCount 1)",
                         "5.so: a plugin with the identifier Two is loaded already (InstanceCount 2)"}));
  // The extra instance was registered and destroyed but never initialised, so the limit is checked
  // before Initialize; its module is unmapped.
  EXPECT_EQ(Folder.Events("2.so"), (Events{"register", "destroy"}));
  EXPECT_FALSE(IsLoaded(Folder.Plugins() + "2.so"));
}

TEST_F(JvPluginManagerTest, UnloadsInLoadOrderReleasingTheLoggerFirst) {
  const auto a = Folder.Install("1_a.so", Plugin("A"));
  const auto b = Folder.Install("2_b.so", Plugin("B"), TestModule::Plain);
  Events order;
  {
    // This manager belongs to the test alone and is destroyed at the block's end, so its unload
    // hooks can be recorded.
    TJvPluginManager manager;
    manager.SetPluginFolder(Folder.Plugins());
    manager.SetOnBeforeUnload([&](TObject*, const std::string& File, const TLibrary* Library) {
      ASSERT_NE(Library, nullptr);
      // The before hook runs while the module is still mapped, and the after hook once it is gone.
      EXPECT_TRUE(IsLoaded(File));
      ReleaseModule(*Library);
      order.push_back("before " + File);
    });
    manager.SetOnAfterUnload([&](TObject*, const std::string& File) {
      EXPECT_FALSE(IsLoaded(File));
      order.push_back("after " + File);
    });
    manager.LoadPlugins();
    ASSERT_EQ(manager.PluginCount(), 2);
  }
  // Modules unload in load order, each one fully before the next.
  EXPECT_EQ(order, (Events{"before " + a, "after " + a, "before " + b, "after " + b}));
  // The releases come before the plug-in object's destroy, and the Plain module records no
  // thread-pool release.
  EXPECT_EQ(Folder.Events("1_a.so"),
            (Events{"register", "initialize", "release-logger", "release-threadpool", "destroy"}));
  EXPECT_EQ(Folder.Events("2_b.so"), (Events{"register", "initialize", "release-logger", "destroy"}));
}

// A host with a build stamp loads only modules of its build: another build's module is
// named with both stamps and none of its code runs (not even RegisterPlugin).
TEST_F(JvPluginManagerTest, AModuleOfAnotherBuildIsNotLoaded) {
  // The test needs a real stamp that differs from the other build's, or the refusal would prove
  // nothing.
  const std::string stamp = ReadBuildStamp(test::TestModuleFile(TestModule::Plain));
  ASSERT_FALSE(stamp.empty());
  EXPECT_NE(stamp, test::OtherBuildStamp);
  EXPECT_EQ(ReadBuildStamp(test::TestModuleFile(TestModule::OtherBuild)), test::OtherBuildStamp);
  Folder.Install("1_same.so", Plugin("Same"), TestModule::Plain);
  const auto other = Folder.Install("2_other.so", Plugin("Other"), TestModule::OtherBuild);
  std::vector<std::pair<std::string, std::string>> skipped;
  Manager.SetOnPluginSkipped([&](TObject*, const std::string& File, const std::string& Reason) {
    skipped.emplace_back(File, Reason);
  });
  // The stamp is set before loading. The other build's module is then refused before
  // RegisterPlugin runs and is not left mapped.
  Manager.SetBuildStamp(stamp);
  Manager.LoadPlugins();
  EXPECT_EQ(Ids(Manager), (std::vector<std::string>{"Same"}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {other, std::string("the module comes from another build: its build stamp is ") + test::OtherBuildStamp +
                  ", the server's " + stamp}};
  EXPECT_EQ(skipped, expected);
  EXPECT_TRUE(Folder.Events("2_other.so").empty());
  EXPECT_FALSE(IsLoaded(other));
}

// Each module runs from a private copy of its file: writing the file in place (as `cp`
// does) leaves the loaded plug-in as it is, and LoadChangedPlugins loads the files written,
// replaced or added since, unloads the modules whose file went, keeps the others loaded
// as they are and keeps file-name order. A changed file it would refuse leaves the module
// loaded before running.
TEST_F(JvPluginManagerTest, LoadChangedPluginsLoadsWhatChangedInTheFolderAndKeepsTheRest) {
  // With the stamp of the default module set, a later install of another build can be refused.
  Manager.SetBuildStamp(ReadBuildStamp(test::TestModuleFile(TestModule::Full)));
  Folder.Install("10_a.so", Plugin("A"));
  Folder.Install("20_b.so", Plugin("B"));
  const auto c = Folder.Install("30_c.so", Plugin("C"));
  // This file is not a module at first, so LoadPlugins skips it; it becomes one later.
  test::WriteFile(Folder.Plugins() + "25_late.so", "not a module yet");
  Manager.LoadPlugins();
  ASSERT_EQ(Ids(Manager), (Events{"A", "B", "C"}));
  // Kept to show that A's object survives each LoadChangedPlugins untouched.
  TJvPlugIn* const a = Manager.GetPlugin(0);
  // Another build of B copied over its file in place while it is loaded, C's file removed,
  // the file refused before now a module.
  Folder.Install("20_b.so", Plugin("B2"), TestModule::Plain);
  // Writing the file in place changes nothing loaded, since each module runs from its own copy.
  EXPECT_EQ(Ids(Manager), (Events{"A", "B", "C"}));
  std::filesystem::remove(c);
  Folder.Install("25_late.so", Plugin("Late"));

  // It returns only the plug-ins it loaded, in file-name order: B2 in B's place, then Late. C's
  // module is unloaded because its file went.
  const std::vector<TJvPlugIn*> added = Manager.LoadChangedPlugins();
  EXPECT_EQ(Ids(Manager), (Events{"A", "B2", "Late"}));
  EXPECT_EQ(Manager.GetPlugin(0), a);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]->PluginID(), "B2");
  EXPECT_EQ(added[1]->PluginID(), "Late");
  // A was neither registered nor initialised again.
  EXPECT_EQ(Folder.Events("10_a.so"), (Events{"register", "initialize"}));
  EXPECT_FALSE(IsLoaded(c));

  // Nothing changed since, but for a link to a file and its mode: nothing is loaded again.
  std::filesystem::create_hard_link(Folder.Plugins() + "10_a.so", Folder.Root() + "a-link");
  std::filesystem::permissions(Folder.Plugins() + "20_b.so", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  EXPECT_TRUE(Manager.LoadChangedPlugins().empty());
  EXPECT_EQ(Ids(Manager), (Events{"A", "B2", "Late"}));

  // A's file now of another build: A runs on, and the refusal says so.
  const auto aFile = Folder.Install("10_a.so", Plugin("A3"), TestModule::OtherBuild);
  std::vector<std::pair<std::string, std::string>> skipped;
  Manager.SetOnPluginSkipped([&](TObject*, const std::string& File, const std::string& Reason) {
    skipped.emplace_back(File, Reason);
  });
  // The refused change loads nothing and A's old object stays at index 0. The reason ends by
  // saying the old module runs on.
  EXPECT_TRUE(Manager.LoadChangedPlugins().empty());
  EXPECT_EQ(Ids(Manager), (Events{"A", "B2", "Late"}));
  EXPECT_EQ(Manager.GetPlugin(0), a);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].first, aFile);
  EXPECT_TRUE(skipped[0].second.starts_with("the module comes from another build: its build stamp is " +
                                            std::string(test::OtherBuildStamp)))
      << skipped[0].second;
  EXPECT_TRUE(skipped[0].second.ends_with("; the module loaded before runs on")) << skipped[0].second;
}

// A thread of a module still running when the module goes (one its stop left running)
// keeps the module loaded: unloaded, the thread would return into unmapped code.
TEST_F(JvPluginManagerTest, AModuleWhoseThreadStillRunsStaysLoaded) {
  // The module leaves a thread running 300 ms past its stop.
  auto late = Plugin("Late");
  late.LateThreadMs = 300;
  const auto file = Folder.Install("1_late.so", late, TestModule::Plain);
  Manager.LoadPlugins();
  ASSERT_EQ(Manager.PluginCount(), 1);
  {
    // The interface is held only within this block, so it is gone before the unload.
    const auto plugin = Supports<IPlugin>(Manager.GetPlugin(0));
    ASSERT_TRUE(plugin);
    plugin->StartPlugin();
    // Waits until the thread has started, so the stop really leaves it running.
    ASSERT_TRUE(test::WaitFor([&] {
      const Events events = Folder.Events("1_late.so");
      return std::find(events.begin(), events.end(), "late-thread") != events.end();
    }));
    plugin->StopPlugin();  // its thread runs on
  }
  // The plug-in leaves the manager, but its module stays mapped while the thread runs.
  Manager.UnloadPlugin(0);
  EXPECT_TRUE(IsLoaded(file));
  // The thread ends in the module's code, which is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(late.LateThreadMs + 200));
  EXPECT_TRUE(IsLoaded(file));
}

// A throws from its handler, S has none and B answers normally. Only A is reported, with the code
// and a reason naming it, and B still gets the message.
TEST_F(JvPluginManagerTest, BroadcastReachesEveryHandlerEvenAfterOneThrows) {
  auto thrower = Plugin("A");
  thrower.ThrowOnMessage = true;
  Folder.Install("1_a.so", thrower);
  auto silent = Plugin("S");
  silent.NoHandler = true;
  Folder.Install("2_s.so", silent);
  Folder.Install("3_b.so", Plugin("B"));
  std::vector<std::string> failures;
  Manager.SetOnPluginHandlerError([&](TJvPlugIn* PlugIn, int Code, const std::string& Reason) {
    failures.push_back(PlugIn->PluginID() + " " + std::to_string(Code) + " " + Reason);
  });
  Manager.LoadPlugins();

  Manager.BroadcastMessage(8, R"({"workstationid":"1"})");

  EXPECT_EQ(failures, (std::vector<std::string>{"A 8 handler of A failed"}));
  for (const auto* name : {"1_a.so", "3_b.so"}) {
    // Each module records the code and text it received.
    const auto messages = Folder.Messages(name);
    ASSERT_EQ(messages.size(), 1u) << name;
    EXPECT_EQ(messages[0]["code"], 8);
    EXPECT_EQ(messages[0]["text"], R"({"workstationid":"1"})");
  }
}

TEST_F(JvPluginManagerTest, APluginBroadcastReachesTheHostAndTheOthers) {
  Folder.Install("1_a.so", Plugin("A"));
  Folder.Install("2_b.so", Plugin("B"));
  Folder.Install("3_c.so", Plugin("C"));
  std::vector<std::string> host;
  Manager.SetOnPluginHostMessage([&](TObject* Sender, int Code, const std::string& Text, TObject*) {
    EXPECT_EQ(Sender, &Manager);
    host.push_back(std::to_string(Code) + " " + Text);
  });
  Manager.LoadPlugins();

  // Plug-in B broadcasts. The host's handler gets the message once, with the manager as sender; A
  // and C get it too, and B never receives its own message.
  Manager.GetPlugin(1)->BroadcastMsgToALL(1001, "hello");

  EXPECT_EQ(host, (std::vector<std::string>{"1001 hello"}));
  EXPECT_EQ(Folder.Messages("1_a.so").size(), 1u);
  EXPECT_TRUE(Folder.Messages("2_b.so").empty());
  EXPECT_EQ(Folder.Messages("3_c.so").size(), 1u);
}

// Each module gets its own log root, and its lines land there and not in the other's.
TEST_F(JvPluginManagerTest, EachModuleLogsThroughItsOwnLogger) {
  test::TempFolder logsA, logsB;
  auto a = Plugin("A");
  a.LogRoot = logsA.Path();
  auto b = Plugin("B");
  b.LogRoot = logsB.Path();
  Folder.Install("1_a.so", a);
  Folder.Install("2_b.so", b);
  Manager.LoadPlugins();
  ASSERT_EQ(Manager.PluginCount(), 2);

  // Waits for each module's initialisation line to reach its own log folder.
  EXPECT_TRUE(test::WaitForLogText(logsA.Path(), "TestPlugin_", "Plugin A initialised"));
  EXPECT_TRUE(test::WaitForLogText(logsB.Path(), "TestPlugin_", "Plugin B initialised"));
  EXPECT_EQ(test::ReadLogFiles(logsA.Path(), "TestPlugin_").find("Plugin B"), std::string::npos);
  // The program's own logger is another object, untouched by the modules.
  EXPECT_NE(CurrentLoggerManager()->GetRootPath(), logsA.Path());
  EXPECT_NE(CurrentLoggerManager()->GetRootPath(), logsB.Path());
}

// The defaults are extension so and kind plgDLL, and an empty extension throws and keeps the old
// one. Switching to plgPackage turned so into bpl, but an extension set by hand survives switching
// back to plgDLL.
TEST(JvPluginManagerSettingsTest, ExtensionAndKind) {
  TJvPluginManager manager;
  EXPECT_EQ(manager.Extension(), "so");
  EXPECT_EQ(manager.PluginKind(), TPluginKind::plgDLL);
  try {
    manager.SetExtension("");
    ADD_FAILURE();
  } catch (const EJvPlugInError& e) {
    EXPECT_STREQ(e.what(), "Extension may not be empty");
  }
  EXPECT_EQ(manager.Extension(), "so");
  manager.SetPluginKind(TPluginKind::plgPackage);
  EXPECT_EQ(manager.Extension(), "bpl");
  manager.SetExtension("mod");
  manager.SetPluginKind(TPluginKind::plgDLL);
  EXPECT_EQ(manager.Extension(), "mod");
}

// AddCustomPlugin takes ownership and returns false when OnInitialize refuses.
TEST(JvPluginManagerSettingsTest, CustomPlugins) {
  TJvPluginManager manager;
  auto refused = std::make_unique<TJvPlugIn>();
  refused->SetOnInitialize([](TObject*, bool& AllowLoad) { AllowLoad = false; });
  EXPECT_FALSE(manager.AddCustomPlugin(std::move(refused), ""));
  auto plugIn = std::make_unique<TJvPlugIn>();
  // With one unnamed command, OnNewCommand sees its empty caption, then OnAfterNewCommand fires
  // once for the plug-in.
  plugIn->Commands().Add();
  std::vector<std::string> seen;
  manager.SetOnNewCommand([&](TObject*, const std::string& Caption, const std::string&, const std::string&,
                              TShortCut, const TNotifyEvent&) { seen.push_back("command " + Caption); });
  manager.SetOnAfterNewCommand([&](TObject*, TJvPlugIn*) { seen.push_back("after"); });
  EXPECT_TRUE(manager.AddCustomPlugin(std::move(plugIn), ""));
  ASSERT_EQ(manager.PluginCount(), 1);
  // An empty file name passed in becomes CustomPlugin.
  EXPECT_EQ(manager.GetPlugin(0)->FileName(), "CustomPlugin");
  EXPECT_EQ(seen, (std::vector<std::string>{"command ", "after"}));
  std::vector<std::string> names;
  // GetLoadedPlugins gives one name per plug-in, here JvPlugIn.
  manager.GetLoadedPlugins(names);
  EXPECT_EQ(names, (std::vector<std::string>{"JvPlugIn"}));
}

}  // namespace
}  // namespace korva
