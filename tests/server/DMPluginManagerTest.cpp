/*
 * Tests TDMPluginManager against test plug-in modules installed into a temporary folder, with
 * temporary folders also for logs, data and the program's settings. The fixture writes a settings
 * file with each plug-in's dependency list and builds the manager with services that return the
 * fixture's settings controller and message registry. It also keeps the NP6 controller services
 * the manager hands out. Each test acts through the manager or the message bus. It then checks
 * either the modules' journals (lifecycle events, received messages, thread ids) or the manager's
 * log files, whose texts must appear in a given order.
 */
#include "server/DMPluginManager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/LoggerManager.h"
#include "common/platform/Paths.h"
#include "server/MessageRegistry.h"
#include "server/SettingsController.h"
#include "support/LogFiles.h"
#include "testplugin/TestPluginFolder.h"

namespace korva {
namespace {

using test::TestPluginControl;
using Texts = std::vector<std::string>;

// File-name prefix of the manager's log files; every log read and wait below selects files by it.
constexpr char Prefix[] = "DMPluginManager_";

// Sets only the plug-in id; tests change the other control fields (failures, delays, Enabled)
// before installing the module.
TestPluginControl Plugin(const std::string& Id) {
  TestPluginControl control;
  control.PluginID = Id;
  return control;
}

// Log, data and program folders are fresh per test, so logs, settings and journals never carry
// over between tests.
class DMPluginManagerTest : public ::testing::Test {
 protected:
  // Points the logger at Logs before any manager exists, so every line the manager writes lands
  // where ExpectLogInOrder and WaitForLogText read.
  DMPluginManagerTest() { CurrentLoggerManager()->SetRootPath(Logs.Path()); }

  // Plug-in id -> its DependencyList, in the server's settings file.
  void SetDependencies(const std::map<std::string, std::string>& Lists) {
    // Ids and lists are pasted into the XML unescaped, so they must not hold quotes or angle
    // brackets; the map writes the groups in id order.
    std::string groups;
    for (const auto& [id, list] : Lists)
      groups += "<ParamGroup Name=\"" + id + "\"><Parameter Name=\"DependencyList\" Value=\"" + list +
                "\"/></ParamGroup>";
    // Rewrites the whole settings file, so each call replaces the lists of any earlier call;
    // Create reads it through the program path.
    test::WriteFile(Program / "Config/settings.xml",
                    "<Configurations><Configuration Type=\"PluginsAdapter\"><Section Name=\"Plugins\">" + groups +
                        "</Section></Configuration></Configurations>");
  }

  std::unique_ptr<TDMPluginManager> Create() {
    // A test that set no dependencies still gets a settings file with an empty Plugins section.
    if (!FileExists(Program / "Config/settings.xml")) SetDependencies({});
    // Kept in a field so the services lambda returns the same controller on every call.
    Settings = IPtr<ISettingsController>(new TSettingsController("", Data.Path(), Program.Path()));
    TPluginManagerServices services;
    // The lambdas capture this, so each manager must be destroyed before the fixture; tests hold
    // it in a local, which ensures that.
    services.SettingsController = [this] { return Settings; };
    services.MessageRegistry = [this] { return Registry; };
    // With no SDK, the first test expects IsSDKAvailable false and no SDK controller or sensor
    // manager.
    services.SDKAvailable = [] { return false; };
    // Captures what the manager connects, so a test can check that these services hand out the
    // fixture's registry.
    services.ConnectNP6Controller = [this](TNP6ControllerServices Services) { NP6Services = std::move(Services); };
    // Tests publish notifications on Bus; the manager loads the modules from the test plug-in
    // folder.
    return std::make_unique<TDMPluginManager>(nullptr, services, Folder.Plugins(), Bus);
  }

  // Waits for Last, then checks that every text appears in the manager's log, in order.
  void ExpectLogInOrder(const Texts& Lines) {
    // Waits for the last text first, so lines written from the manager's notification thread are
    // on disk before the single read below.
    ASSERT_TRUE(test::WaitForLogText(Logs.Path(), Prefix, Lines.back())) << Lines.back();
    const std::string log = test::ReadLogFiles(Logs.Path(), Prefix);
    size_t at = 0;
    for (const auto& line : Lines) {
      // Each search starts after the end of the previous match, which enforces the order;
      // repeating a text in Lines needs two occurrences in the log.
      const size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      at = found + line.size();
    }
  }

  // True when the module's journal holds a start event at any position.
  bool Started(const std::string& File) {
    const auto events = Folder.Events(File);
    return std::find(events.begin(), events.end(), "start") != events.end();
  }

  test::TempFolder Logs, Data, Program;
  test::TestPluginFolder Folder;
  TMessageBus Bus;
  IPtr<IMessageRegistry> Registry{new TMessageRegistry(1000)};
  IPtr<ISettingsController> Settings;
  // Filled by the ConnectNP6Controller callback during Create; stays empty if the manager never
  // calls it.
  TNP6ControllerServices NP6Services;
};

// Modules load by file name, so 1_a.so is index 0 and 2_b.so index 1; A's configure failure is
// only logged, and A still counts as loaded.
TEST_F(DMPluginManagerTest, CreationLoadsAndConfiguresAndHandsOutTheServices) {
  auto failing = Plugin("A");
  failing.ConfigureFails = "bad settings";
  Folder.Install("1_a.so", failing);
  Folder.Install("2_b.so", Plugin("B"));
  auto manager = Create();

  ASSERT_EQ(manager->GetPluginCount(), 2);
  EXPECT_EQ(manager->GetPluginId(1), "B");
  EXPECT_EQ(manager->GetPluginFileVersion(1), "1.2.3.4");
  EXPECT_TRUE(manager->GetPluginEnabled(1));
  // Enabled but not running, because Start has not been called yet.
  EXPECT_FALSE(manager->GetPluginStatus(1));
  ExpectLogInOrder({"Plugin folder : " + Folder.Plugins(), "Start loading plugins...", "All plugins loaded",
                    "Configuring plugin : A", "bad settings", "Configuring plugin : B", "Plugin B configured",
                    "Starting notification system", "Notification system started."});
  // A failed configure produces no configured line for A.
  EXPECT_EQ(test::ReadLogFiles(Logs.Path(), Prefix).find("Plugin A configured"), std::string::npos);

  // The modules reached the registry through their manager's owner.
  const auto initialize = Folder.Journal("2_b.so").at(1);
  // Entry 0 of the journal is the register event, so initialize comes second.
  EXPECT_EQ(initialize["event"], "initialize");
  EXPECT_EQ(initialize["sendTcpMessageId"], Registry->GetMessageId("CODPlugin.SendTcpMessage"));

  // The manager answers for both interface versions.
  EXPECT_TRUE(Supports<IPluginManagerV0>(manager.get()));
  EXPECT_TRUE(Supports<IPluginManagerV1>(manager.get()));
  EXPECT_FALSE(manager->IsSDKAvailable());
  EXPECT_FALSE(manager->GetSDKController());
  EXPECT_FALSE(manager->GetSensorManager());
  ASSERT_TRUE(NP6Services.MessageRegistry);
  EXPECT_EQ(NP6Services.MessageRegistry(), Registry);
}

// " b" still finds B: the leading blank is skipped and the name matches regardless of case.
// "Missing" names no installed plug-in and does not keep A from starting.
TEST_F(DMPluginManagerTest, StartsDependenciesFirst) {
  SetDependencies({{"A", " b; Missing"}});
  Folder.Install("1_a.so", Plugin("A"));
  Folder.Install("2_b.so", Plugin("B"));
  auto manager = Create();
  manager->Start();

  // B starts as A's dependency, then again in load order, where it is skipped as already started.
  ExpectLogInOrder({"Starting Plugin B in dependency list of A", "Starting plugin : B", "Plugin B started",
                    "Plugin B in dependency list of A has started.", "Starting plugin : A", "Plugin A started",
                    "Plugin B is already started. Skipping plugin start.", "Starting notification thread.",
                    "Notification thread started."});
  EXPECT_TRUE(manager->GetPluginStatus(0));
  EXPECT_TRUE(manager->GetPluginStatus(1));
}

// A dependency list is split at ',' and ';'; blanks are skipped at the start of a part
// only, so a name followed by a blank names no plug-in.
TEST_F(DMPluginManagerTest, DependencyPartsSkipBlanksAtTheirStartOnly) {
  // Trace: "d ,e" splits into "d " and "e"; "d " keeps its trailing blank and names nothing, so
  // only E. " e;; d ; D" gives " e" to E, an empty part, " d " to nothing, and " D" to D, in that
  // order.
  const struct {
    const char* Id;
    const char* List;
    std::vector<std::string> Dependencies;  // among D and E
  } cases[] = {
      {"A", "  d", {"D"}},
      {"B", "d ,e", {"E"}},
      {"C", " e;; d ; D", {"E", "D"}},
  };
  std::map<std::string, std::string> lists;
  for (const auto& c : cases) lists[c.Id] = c.List;
  SetDependencies(lists);
  // Every module gets the 1_ prefix, so the five load in id order.
  for (const char* id : {"A", "B", "C", "D", "E"}) Folder.Install(std::string("1_") + id + ".so", Plugin(id));
  auto manager = Create();
  manager->Start();
  ASSERT_TRUE(test::WaitForLogText(Logs.Path(), Prefix, "Notification thread started."));
  const std::string log = test::ReadLogFiles(Logs.Path(), Prefix);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + ": \"" + c.List + "\"");
    // D and E are the only ids that appear in the lists; A, B and C depend on nobody.
    for (const std::string dependency : {"D", "E"}) {
      const bool listed = std::count(c.Dependencies.begin(), c.Dependencies.end(), dependency) > 0;
      // The line ending pins the whole log line, so a longer line starting with the same text does
      // not count.
      const std::string line = "Starting Plugin " + dependency + " in dependency list of " + c.Id + "\r\n";
      EXPECT_EQ(log.find(line) != std::string::npos, listed) << dependency << "\n" << log;
    }
    // A list naming both keeps its order: E was listed before D in C's list.
    if (c.Dependencies.size() == 2)
      EXPECT_LT(log.find("Starting Plugin E in dependency list of " + std::string(c.Id)),
                log.find("Starting Plugin D in dependency list of " + std::string(c.Id)));
  }
}

// B is disabled, so A, which depends on it, fails to start; C depends on nothing and starts
// regardless.
TEST_F(DMPluginManagerTest, ADisabledDependencyFailsItsDependants) {
  SetDependencies({{"A", "B"}});
  Folder.Install("1_a.so", Plugin("A"));
  auto disabled = Plugin("B");
  disabled.Enabled = false;
  Folder.Install("2_b.so", disabled);
  Folder.Install("3_c.so", Plugin("C"));
  auto manager = Create();
  manager->Start();

  ExpectLogInOrder({"Plugin B in dependency list of A failed to start. Reason : Cannot start plugin B because is "
                    "not enabled.",
                    "Could not start plugin A. Reason: Failed to start plugin B in the dependency list of A",
                    "Could not start plugin B. Reason: Cannot start plugin B because is not enabled.",
                    "Plugin C started", "Notification thread started."});
  // A's module never received start.
  EXPECT_FALSE(Started("1_a.so"));
  EXPECT_TRUE(Started("3_c.so"));

  manager->Stop();
  // Stop still calls A's stop but skips B because B is disabled.
  ExpectLogInOrder({"Stopping plugin : A", "Plugin A stopped",
                    "Plugin : B is not stopped because it is not enabled.", "Stopping plugin : C",
                    "Plugin C stopped", "Stopping notification thread.", "Notification thread stopped."});
  // Stopped although it never started.
  EXPECT_EQ(Folder.Events("1_a.so").back(), "stop");
}

// A and B depend on each other, and C names itself through a lowercase "c"; D has no list and
// starts normally.
TEST_F(DMPluginManagerTest, DependencyCyclesAreReportedNotFollowed) {
  SetDependencies({{"A", "B"}, {"B", "A"}, {"C", "c"}});
  for (const auto* id : {"A", "B", "C", "D"}) Folder.Install(std::string("0") + id + ".so", Plugin(id));
  auto manager = Create();
  manager->Start();

  // Each cycle is reported from the dependency's side, with the path that closes it, such as A ->
  // B -> A.
  ExpectLogInOrder({"Plugin A in dependency list of B failed to start. Reason : Dependency cycle: A -> B -> A",
                    "Could not start plugin A. Reason: Failed to start plugin B in the dependency list of A",
                    "Plugin B in dependency list of A failed to start. Reason : Dependency cycle: B -> A -> B",
                    "Could not start plugin B. Reason: Failed to start plugin A in the dependency list of B",
                    "Plugin C in dependency list of C failed to start. Reason : Dependency cycle: C -> C",
                    "Plugin D started"});
  for (const auto* file : {"0A.so", "0B.so", "0C.so"}) EXPECT_FALSE(Started(file)) << file;
}

// A throws on every message, yet B still receives all of them. Both get the codes in publish
// order, on one thread other than the publisher's.
TEST_F(DMPluginManagerTest, NotificationsReachThePluginsInOrderOnTheirThread) {
  auto thrower = Plugin("A");
  thrower.ThrowOnMessage = true;
  Folder.Install("1_a.so", thrower);
  Folder.Install("2_b.so", Plugin("B"));
  auto manager = Create();
  // Thread id of this test thread, which publishes every notification below.
  const long publisher = gettid();

  // Published before Start, so it never reaches a plug-in; the counts below equal codes.size().
  Bus.Publish(nullptr, {pnOrderEntryChanged, "before start"});
  manager->Start();
  const std::vector<int> codes{pnNewOrderDocument, pnOrderEntryChanged, pnSensorRegistered,
                               pnSensorUnregistered, pnSensorStatus, pnSensorData};
  for (int code : codes) Bus.Publish(nullptr, {code, "text " + std::to_string(code)});
  // Waiting on B only works because one thread delivers to A and B in turn, so A has already
  // handled every message.
  ASSERT_TRUE(test::WaitFor([&] { return Folder.Messages("2_b.so").size() >= codes.size(); }));

  for (const auto* file : {"1_a.so", "2_b.so"}) {
    const auto messages = Folder.Messages(file);
    ASSERT_EQ(messages.size(), codes.size()) << file;
    for (size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(messages[i]["code"], codes[i]);
      EXPECT_EQ(messages[i]["text"], "text " + std::to_string(codes[i]));
      EXPECT_NE(messages[i]["tid"], publisher);
      EXPECT_EQ(messages[i]["tid"], messages[0]["tid"]);
    }
  }
  // A's throw is logged with the message code and does not stop delivery to B or to A's later
  // messages.
  ExpectLogInOrder({"Plugin A failed to handle message 16. Reason : handler of A failed"});

  // 256 configures at once, on the publisher's thread, and reaches no handler.
  Bus.Publish(nullptr, {pnReconfigurePlugins, ""});
  // Read right after Publish without waiting, since the configure runs synchronously within
  // Publish.
  const auto journal = Folder.Journal("2_b.so");
  EXPECT_EQ(journal.back()["event"], "configure");
  EXPECT_EQ(journal.back()["tid"], publisher);

  manager->Stop();
  // Published after Stop, so B's count stays at codes.size().
  Bus.Publish(nullptr, {pnOrderEntryChanged, "after stop"});
  EXPECT_FALSE(manager->NotificationsRunning());
  EXPECT_EQ(Folder.Messages("2_b.so").size(), codes.size());
}

// A second thread publishes without pause while the manager starts and stops 20 times, so start
// and stop race with delivery.
TEST_F(DMPluginManagerTest, RepeatedStartAndStopWhilePublishing) {
  Folder.Install("1_a.so", Plugin("A"));
  auto manager = Create();
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    while (!done) Bus.Publish(nullptr, {pnOrderEntryChanged, "x"});
  });
  for (int i = 0; i < 20; ++i) {
    manager->Start();
    manager->Start();  // a second start keeps the running thread
    manager->Stop();
  }
  done = true;
  publisher.join();
  // Every Stop left no notification thread running.
  EXPECT_FALSE(manager->NotificationsRunning());
}

// A slow plug-in and a flood of large documents, each followed by its workstation's order
// change: the queue keeps to its bounds by dropping the oldest documents; every change,
// the early lone one too, and the newest notifications reach the plug-in.
TEST_F(DMPluginManagerTest, ASlowPluginLosesTheOldestDocumentsButNoOrderChange) {
  auto slow = Plugin("A");
  slow.MessageDelayMs = 50;  // far slower than the publisher, also under the sanitizers
  // The journal keeps the first 16 characters of each text, so journaled below compares those
  // prefixes.
  slow.JournalTextLimit = 16;
  Folder.Install("1_a.so", slow);
  auto manager = Create();
  manager->Start();

  std::vector<TPluginNotification> published{{pnOrderEntryChanged, R"({"workstationid":"9"})"}};
  // Each document is 1 MiB, so byte bounds are reached after few documents.
  const std::string filler(1 << 20, 'x');
  // Twice the queue's byte bound in documents, so the queue overflows and must drop documents.
  const int documents = static_cast<int>(2 * NotificationQueueMaxBytes / filler.size());
  for (int n = 0; n < documents; ++n) {
    published.push_back({pnNewOrderDocument, "doc " + std::to_string(n) + " " + filler});
    // Each document is followed by an order change, with the workstation id cycling through 0, 1
    // and 2.
    published.push_back({pnOrderEntryChanged, R"({"workstationid":")" + std::to_string(n % 3) + R"("})"});
  }
  for (const auto& notification : published) Bus.Publish(nullptr, notification);

  const auto journaled = [](const TPluginNotification& N) {
    return std::make_pair(N.PluginMessage, N.PluginParams.substr(0, 16));
  };
  std::vector<std::pair<int, std::string>> tail;
  // The last six published notifications are the final three document and order-change pairs.
  for (size_t i = published.size() - 6; i < published.size(); ++i) tail.push_back(journaled(published[i]));
  std::vector<std::pair<int, std::string>> received;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        received.clear();
        for (const auto& m : Folder.Messages("1_a.so")) received.emplace_back(m["code"], m["text"]);
        // Done only when the newest six received, in order, equal the newest six published.
        return received.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), received.end() - tail.size());
      },
      std::chrono::milliseconds(60000)));
  // Some documents were dropped, but the lone first order change was still delivered.
  EXPECT_LT(received.size(), published.size());
  EXPECT_NE(std::find(received.begin(), received.end(), journaled(published[0])), received.end());
  ExpectLogInOrder({"[ERROR] : Notification thread : Queue full : "});
}

// A sensor that writes while the plug-ins are busy is heard of once more, not once per
// write: its queued notification is replaced by the next one, which names the channels of
// both; another sensor's stays its own.
TEST_F(DMPluginManagerTest, ASensorsWrittenDataIsQueuedOncePerSensorNamingEveryChannel) {
  auto slow = Plugin("A");
  // Each queued notification below waits behind the first, which takes 300 ms.
  slow.MessageDelayMs = 300;  // every notification below is queued while the first is handled
  Folder.Install("1_a.so", slow);
  auto manager = Create();
  manager->Start();
  const auto written = [](const std::string& Key, const std::string& Channels) {
    return TPluginNotification{pnSensorStatus,
                               "{\"sensorkey\":\"" + Key + "\", \"channels\": [" + Channels + "], \"statuscode\":4}"};
  };
  // Trace: S1 is written with channel 1, then 2, then 1 and 3. The queued entry for S1 becomes one
  // notification with channels 1, 2, 3, now after S2's. S2's entry keeps its own text.
  for (const TPluginNotification& n : {TPluginNotification{pnOrderEntryChanged, R"({"workstationid":"1"})"},
                                       written("S1", "1"), written("S2", "5"), written("S1", "2"),
                                       written("S1", "1,3"),
                                       TPluginNotification{pnOrderEntryChanged, R"({"workstationid":"last"})"}})
    Bus.Publish(nullptr, n);
  std::vector<std::pair<int, std::string>> received;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        received.clear();
        for (const auto& m : Folder.Messages("1_a.so")) received.emplace_back(m["code"], m["text"]);
        return !received.empty() && received.back().second == R"({"workstationid":"last"})";
      },
      std::chrono::milliseconds(20000)));
  // The merged S1 text is written again without the original blanks, while S2's stays as
  // published.
  EXPECT_EQ(received, (std::vector<std::pair<int, std::string>>{
                          {pnOrderEntryChanged, R"({"workstationid":"1"})"},
                          {pnSensorStatus, R"({"sensorkey":"S2", "channels": [5], "statuscode":4})"},
                          {pnSensorStatus, R"({"sensorkey":"S1","channels":[1,2,3],"statuscode":4})"},
                          {pnOrderEntryChanged, R"({"workstationid":"last"})"}}));
}

// Stop delivers nothing more than the notification in hand, whatever is queued, and says
// how many it dropped.
TEST_F(DMPluginManagerTest, StopDropsWhatIsQueuedAndCountsIt) {
  auto slow = Plugin("A");
  // With 200 ms per notification, most of the 100 are still queued when Stop is called.
  slow.MessageDelayMs = 200;
  Folder.Install("1_a.so", slow);
  auto manager = Create();
  manager->Start();
  // These texts are plain numbers, so each stays its own queue entry; the dropped count below is
  // 100 minus the number delivered.
  for (int n = 0; n < 100; ++n) Bus.Publish(nullptr, {pnSensorData, std::to_string(n)});
  ASSERT_TRUE(test::WaitFor([&] { return !Folder.Messages("1_a.so").empty(); }));
  manager->Stop();
  const auto messages = Folder.Messages("1_a.so");
  // The one in hand when Stop came, plus any that began before the queue was cleared.
  EXPECT_LE(messages.size(), 3u);
  const std::string dropped = std::to_string(100 - messages.size());
  ExpectLogInOrder({"[ERROR] : Notification thread : Stopped : " + dropped + " queued element(s) dropped unhandled",
                    "Notification thread stopped."});
}

// A module delivery cut short leaves its temporary file beside the module; the next start
// removes it before the modules load (the module itself is the old file or the new one).
TEST_F(DMPluginManagerTest, TemporaryFilesOfAnInterruptedDeliveryAreRemovedAtTheStart) {
  Folder.Install("1_a.so", Plugin("A"));
  // Matches the module name plus a random part and ".tmp" pattern; it is removed even though its
  // content is arbitrary.
  test::WriteFile(Folder.Plugins() + "1_a.so.a1B2c3.tmp", std::string(4096, 'x'));
  // Removed although no 2_b.so is installed and the file is empty.
  test::WriteFile(Folder.Plugins() + "2_b.so.Zz0091.tmp", "");
  test::WriteFile(Folder.Plugins() + "notes.tmp", "an operator's file");  // not one of ours
  auto manager = Create();
  // Temporary files are never loaded as modules.
  EXPECT_EQ(manager->GetPluginCount(), 1);
  std::vector<std::string> temporary;
  for (const auto& entry : std::filesystem::directory_iterator(Folder.Plugins()))
    if (entry.path().extension() == ".tmp") temporary.push_back(entry.path().filename());
  EXPECT_EQ(temporary, Texts{"notes.tmp"});
  // The removal count is logged before loading starts, so removal precedes loading.
  ExpectLogInOrder({"Removed 2 temporary files of interrupted deliveries from " + Folder.Plugins(),
                    "Start loading plugins..."});
}

TEST_F(DMPluginManagerTest, DestructionStopsAndReleasesEachModuleBeforeUnloading) {
  auto failing = Plugin("A");
  // A's stop fails, yet destruction still releases and destroys A's module.
  failing.StopFails = "still busy";
  Folder.Install("1_a.so", failing);
  // Installed as a Plain module, whose events show no thread-pool release.
  Folder.Install("2_b.so", Plugin("B"), test::TestModule::Plain);
  auto manager = Create();
  manager->Start();
  // Destroying the manager stops the running plug-ins, then releases and destroys each module.
  manager.reset();

  EXPECT_EQ(Folder.Events("1_a.so"), (Texts{"register", "initialize", "configure", "start", "stop",
                                           "release-logger", "release-threadpool", "destroy"}));
  EXPECT_EQ(Folder.Events("2_b.so"),
            (Texts{"register", "initialize", "configure", "start", "stop", "release-logger", "destroy"}));
  ExpectLogInOrder({"Destroying plugin manager...Stopping all plugins.", "Could not stop plugin A. Reason : still busy",
                    "Plugin B stopped", "Destroying plugin manager...All plugins has been stopped."});
  // A published notification after the end reaches nobody.
  Bus.Publish(nullptr, {pnOrderEntryChanged, "late"});
}

}  // namespace
}  // namespace korva
