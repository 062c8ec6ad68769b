// The server program end to end: the real KorvaServer in a temporary program folder,
// driven by its command line and signals, talked to by a test POS.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/platform/IoRuntime.h"
#include "common/platform/Process.h"
#include "server/frmMain.h"
#include "support/Command.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/WsClient.h"
#include "testplugin/TestPluginFolder.h"
#include "support/Sanitizers.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kStopped[] = "KorvaServer has stopped.";
constexpr char kGrid[] = "Plugin grid : ID | Plugin name";

// Every document copy the order controller kept under Data/NP6.
std::vector<std::string> DocumentCopies(const std::string& Folder) {
  std::vector<std::string> copies;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(Folder + "Data/NP6", ec))
    if (entry.is_regular_file()) copies.push_back(ReadFile(entry.path().string()));
  return copies;
}

// Installs the plain test module (its defaults: "TestPlugin", enabled) and returns the
// file of its journal, one JSON object per event.
std::string InstallTestPlugin(TServerProcess& Server) {
  const std::string module = TestModuleFile(TestModule::Plain);
  Server.InstallPlugin(module);
  return Server.Folder() + "Plugins/" + fs::path(module).stem().string() + ".journal";
}

TEST(KorvaServerTest, AutostartRunsTheStartSequenceAndTheListenerAcknowledgesOrders) {
  TServerProcess server;
  const std::string journal = InstallTestPlugin(server);
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kGrid)) << server.Log() << server.Stderr();
  const std::string port = std::to_string(server.PosPort());
  const std::string soap = std::to_string(server.SoapPort());
  EXPECT_TRUE(InOrder(server.Log(), {
                                        "Starting KorvaServer...",
                                        "    * Starting Global sensor manager...",
                                        "    * Global sensor manager started",
                                        "   * Order controller port set to " + port,
                                        "   * Order controller session timeout set to 10000",
                                        "   * SOAP Sensor Listener port set to " + soap,
                                        "   * Starting WebController on SOAP port " + soap + "...",
                                        "   * WebController started.",
                                        "   * Starting CoreDataController...",
                                        "   * CoreDataController started.",
                                        "   * Starting PluginManager...",
                                        "   * PluginManager started.",
                                        "   * Starting Task Scheduler Controller...",
                                        "   * Task Scheduler Controller started.",
                                        "   * Starting external applications...",
                                        "       * Window state (if any) is False.",
                                        "   * Finished starting the external applications.",
                                        kStarted,
                                        kGrid,
                                    }))
      << server.Log();

  EXPECT_TRUE(Accepting(server.SoapPort()));
  TPosClient pos;
  pos.Connect(server.PosPort());
  pos.SendFrame(SampleNp6Order(4711));
  EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  // The copy may be seen before its text is complete: wait for the text itself.
  EXPECT_TRUE(WaitFor([&] {
    const auto copies = DocumentCopies(server.Folder());
    return copies.size() == 1 && copies[0].find("OrderSeqNo=\"4711\"") != std::string::npos;
  }));
  // The plug-ins hear of the new order.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(journal).find(R"("text":"{\"workstationid\":\"1\"}")") != std::string::npos; }))
      << ReadFile(journal);
  // The grid's rows follow its heading on the main thread: wait for them.
  EXPECT_TRUE(WaitFor([&] { return InOrder(server.Log(), {"Plugin grid : 0 | TestPlugin | ", " | Yes | Yes"}); }))
      << server.Log();

  // The end of the program does not run the stop sequence.
  ExpectCleanExit(server);
  EXPECT_EQ(server.Log().find("Stopping KorvaServer..."), std::string::npos);
  EXPECT_TRUE(server.WaitLog("Signal SIGTERM received."));
  EXPECT_EQ(server.Stderr(), "");
}

// Only "autostart" and "start" after '-' or '/', in this case, start the server.
TEST(KorvaServerTest, StartSwitchesAreExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-autostart", true}, {"/autostart", true},  {"-start", true},      {"/start", true},
      {"-AUTOSTART", false}, {"/Start", false},    {"autostart", false}, {"--autostart", false},
      {"-autostart2", false}, {"-", false},
  };
  for (const auto& [argument, starts] : cases) {
    SCOPED_TRACE(argument);
    TServerProcess server;
    server.Start({"-verbose", argument});
    ASSERT_TRUE(server.WaitLog(kGrid)) << server.Stderr();
    if (starts) {
      EXPECT_TRUE(server.WaitLog(kStarted));
    } else {
      EXPECT_EQ(server.Log().find("Starting KorvaServer..."), std::string::npos);
      EXPECT_FALSE(Accepting(server.PosPort()));
    }
    ExpectCleanExit(server);
  }
}

// Listeners that settings or another program keep off: the rest of the server starts
// without error, and its running state is its own (not "the SOAP server is active"), so a
// restart request starts it again with the same listeners off.
//   - The low 16 bits of a port count: 0 and 65536 leave the listener off, without error;
//     the order listener's session time-out is then not read.
//   - Enabled 0 leaves a listener off.
//   - A SOAP port that another program holds: the web controller logs why it did not
//     start, and the main window does not claim it started.
TEST(KorvaServerTest, ListenersKeptOffLeaveTheRestRunningAndRestartable) {
  using TSetting = std::array<std::string, 4>;  // configuration, section, key, value
  struct TCase {
    std::string Name;
    std::vector<TSetting> Settings;
    bool HoldSoapPort;
    bool Pos, Soap;                       // accepting after the start and the restart
    std::vector<std::string> Logged;      // "{soap}" stands for the SOAP port
    std::vector<std::string> NotLogged;
  };
  const std::vector<std::string> portsOff = {"Order controller port set to", "session timeout set to",
                                             "SOAP Sensor Listener port set to", "[ERROR]"};
  const std::string soapOff = "   * Sensor WebController on SOAP port {soap} will remain unactive.";
  const TCase cases[] = {
      {"ports 0",
       {{"OrderAdapter", "NP6Adapter", "ListeningPort", "0"}, {"SensorManager", "SoapSensors", "ListeningPort", "0"}},
       false, false, false, {"   * Sensor WebController on SOAP port 0 will remain unactive."}, portsOff},
      {"ports 65536",
       {{"OrderAdapter", "NP6Adapter", "ListeningPort", "65536"},
        {"SensorManager", "SoapSensors", "ListeningPort", "65536"}},
       false, false, false, {"   * Sensor WebController on SOAP port 0 will remain unactive."}, portsOff},
      {"order listener disabled", {{"OrderAdapter", "NP6Adapter", "Enabled", "0"}}, false, false, true,
       {"   * WebController started."}, {"[ERROR]"}},
      {"SOAP server disabled", {{"SensorManager", "SoapSensors", "Enabled", "0"}}, false, true, false, {soapOff},
       {"[ERROR]", "   * WebController started."}},
      {"SOAP port in use", {}, true, true, false, {"   * Starting WebController on SOAP port {soap}..."},
       {"   * WebController started."}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    const uint16_t pos = server.PosPort();
    const uint16_t soap = server.SoapPort();
    for (const auto& [configuration, section, key, value] : test.Settings)
      server.SetSetting(configuration, section, key, value);
    boost::asio::io_context context;
    std::optional<boost::asio::ip::tcp::acceptor> holder;
    if (test.HoldSoapPort) holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), soap});
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "start" : "restart");
      const std::string log = server.Log();
      for (std::string line : test.Logged) {
        if (const size_t at = line.find("{soap}"); at != std::string::npos) line.replace(at, 6, std::to_string(soap));
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      }
      for (const std::string& line : test.NotLogged) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
      EXPECT_EQ(server.Log("WebController_").find("Error starting SOAP Web server. Reason : ") != std::string::npos,
                test.HoldSoapPort);
      EXPECT_EQ(Accepting(pos), test.Pos);
      EXPECT_EQ(!test.HoldSoapPort && Accepting(soap), test.Soap);
      if (start == 1) {
        server.Signal(SIGHUP);
        ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
      }
    }
    ExpectCleanExit(server);
  }
}

// Another program holds the POS port when the server starts. The start logs its failure,
// the other components start regardless (the SOAP service and the plug-ins serve), and the
// port is tried again with a growing pause, so once it is free POS orders are acknowledged
// without a signal. A server so started counts as running: a restart request restarts it;
// a stop ends the retries.
TEST(KorvaServerTest, APosPortHeldAtTheStartIsTakenOnceFreeWhileTheRestServes) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  const uint16_t pos = server.PosPort();
  const std::string port = std::to_string(pos);
  const std::string failed = "Error atarting one or more server components. Reason : Could not bind socket on port " + port;
  boost::asio::io_context context;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  const auto hold = [&] { holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), pos}); };
  hold();
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  EXPECT_TRUE(InOrder(server.Log(), {"   * Order controller port set to " + port, failed,
                                     "   * Order controller port " + port + " is tried again until it is free.",
                                     "   * WebController started.", "   * CoreDataController started.",
                                     "   * PluginManager started.", "   * Task Scheduler Controller started.",
                                     kStarted}))
      << server.Log();
  EXPECT_NE(server.Stderr().find(failed), std::string::npos) << server.Stderr();
  EXPECT_EQ(SoapRegisterSensor(server.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE");
  EXPECT_TRUE(displays.WaitStarted());

  // A restart request restarts it, and the port is still taken.
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
  EXPECT_EQ(CountOf(server.Log(), failed), 2u);
  // A stop ends the retries: the port freed afterwards is not taken.
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLogCount(kStopped, 2));
  holder.reset();
  // A retry left pending would come after at most the longest pause.
  EXPECT_FALSE(WaitFor([&] { return Accepting(pos); }, std::chrono::milliseconds(PortRetryMostMs + 1000)))
      << server.Log();

  // Started again while the port is held: once it is freed, orders are acknowledged.
  hold();
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLogCount(failed, 3)) << server.Log();
  ASSERT_TRUE(server.WaitLogCount(kStarted, 3)) << server.Log();
  holder.reset();
  ASSERT_TRUE(server.WaitLog("Listening on port " + port + " after ", "XMLTCPListener_"))
      << server.Log("XMLTCPListener_");
  TPosClient client;
  client.Connect(pos);
  client.SendFrame(SampleNp6Order(4711));
  EXPECT_EQ(client.ReadByte(), kNp6Ack);
  // Now completely started: a start request is ignored.
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLog("start request ignored"));
  EXPECT_EQ(CountOf(server.Log(), kStarted), 3u);
  ExpectCleanExit(server);
}

// Another program holds one of the HTTP ports (SOAP, displays, TillGate) when the server
// starts and lets it go 2 s later. The start line says the start is incomplete and names
// what does not run (also on stderr); the port is served once it is free, without a
// signal, and the start is then complete: a start request is ignored.
TEST(KorvaServerTest, AnHttpPortHeldAtTheStartIsServedOnceFreeWithoutASignal) {
  enum class THeld { Soap, Display, TillGate };
  struct TCase {
    const char* Name;
    THeld Held;
    std::string NotRunning;  // as the start line names it
  };
  const TCase cases[] = {{"SOAP", THeld::Soap, "SOAP sensor service (port "},
                         {"display", THeld::Display, "plugin CODPlugin"},
                         {"TillGate", THeld::TillGate, "plugin RestPOSPlugin"}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
    uint16_t tillGate = FreePort();
    while (tillGate == server.PosPort() || tillGate == server.SoapPort() || tillGate == displays.Port())
      tillGate = FreePort();
    server.InstallPlugin(KORVA_TILLGATE_MODULE);
    server.SetSettingsGroup("PluginsAdapter", "Plugins", "RestPOSPlugin",
                            {{"Enabled", "1"}, {"ListeningPort", std::to_string(tillGate)}});
    const uint16_t held = test.Held == THeld::Soap      ? server.SoapPort()
                          : test.Held == THeld::Display ? displays.Port()
                                                        : tillGate;
    boost::asio::io_context context;
    std::optional<boost::asio::ip::tcp::acceptor> holder;
    holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), held});
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
    const std::string incomplete = "KorvaServer started. The start is incomplete, not running yet: ";
    const std::string log = server.Log();
    const size_t line = log.find(incomplete);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(test.NotRunning), std::string::npos) << log;
    EXPECT_NE(server.Stderr().find(incomplete), std::string::npos) << server.Stderr();

    // The start line says the bind failed: once the port is free, a retry takes it.
    holder.reset();
    ASSERT_TRUE(server.WaitAccepting(held, std::chrono::seconds(15))) << server.Log();
    if (test.Held == THeld::Soap) EXPECT_EQ(SoapRegisterSensor(held, "LANE", "Drive lane", {{1, "Loop1"}}), "LANE");
    if (test.Held == THeld::Display) {
      TWsClient display;
      displays.Connect(display, "/genericapp");
    }
    server.Signal(SIGUSR1);
    ASSERT_TRUE(server.WaitLog("start request ignored")) << server.Log();
    EXPECT_EQ(CountOf(server.Log(), kStarted), 1u);
    ExpectCleanExit(server);
  }
}

// A second server started on First's folders (bound by file modes with FileModesEnforced)
// exits with code 1, naming the data folder and First's pid, without writing into First's
// log; First still takes order Order.
void ExpectSecondServerRefused(TServerProcess& First, int Order, bool FileModesEnforced) {
  TServerProcess second(First.Folder(), First.DataFolder());
  if (FileModesEnforced) second.SetFileModesEnforced();
  second.Start();
  int code = -1;
  ASSERT_TRUE(second.WaitExit(code));
  EXPECT_TRUE(second.ExitedWith(1));
  EXPECT_NE(second.Stderr().find("KorvaServer: cannot run: the data folder " + First.DataFolder() +
                                 " is in use by another server (pid " + std::to_string(First.Pid()) + ","),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(CountOf(First.Log(), "Starting KorvaServer..."), 1u) << "the second wrote into the first's log";
  TPosClient client;
  client.Connect(First.PosPort());
  client.SendFrame(SampleNp6Order(Order));
  EXPECT_EQ(client.ReadByte(), kNp6Ack);
}

// Two servers on one data folder would share its store and day folders and take each
// other's ports: the second refuses to start, naming the folder and the first's pid, and
// the first serves on.
TEST(KorvaServerTest, ASecondServerOnTheSameFolderRefusesToStart) {
  TServerProcess first;
  first.Start();
  ASSERT_TRUE(first.WaitLog(kStarted)) << first.Log() << first.Stderr();
  ASSERT_NO_FATAL_FAILURE(ExpectSecondServerRefused(first, 4711, false));
  ExpectCleanExit(first);
}

// A data folder the server cannot write (its logs; its documents and store) ends the
// start with exit code 1, naming the folder and why on stderr, rather than a server that
// says it runs and keeps nothing. Modes bind the server run as a service user runs it
// (without root's right to override them); a file at the folder's place binds anyone.
TEST(KorvaServerTest, ADataFolderTheServerCannotWriteEndsTheStart) {
  enum class TMade { ReadOnly, AFile, InAReadOnlyFolder };
  const struct {
    const char* Folder;
    TMade Made;  // the folder of mode 0555, a file at its place, or missing in a data folder of mode 0555
    const char* Told;  // "{data}": the data folder without its trailing delimiter
  } cases[] = {
      {"Logs", TMade::ReadOnly, "Permission denied; the folder is owned by "},
      {"Data", TMade::ReadOnly, "Permission denied; the folder is owned by "},
      {"Logs", TMade::AFile, "Not a directory"},
      {"Logs", TMade::InAReadOnlyFolder, "Permission denied; it cannot be made in {data}, which is owned by "},
  };
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.Folder) + " made " + std::to_string(static_cast<int>(test.Made)));
    TServerProcess server;
    const std::string folder = server.DataFolder() + test.Folder;
    const std::string data = server.DataFolder().substr(0, server.DataFolder().size() - 1);
    std::string told = test.Told;
    if (const size_t at = told.find("{data}"); at != std::string::npos) told.replace(at, 6, data);
    if (test.Made == TMade::AFile) {
      WriteFile(folder, "");
    } else if (test.Made == TMade::ReadOnly) {
      fs::create_directories(folder);
      fs::permissions(folder, readOnly);
      server.SetFileModesEnforced();
    } else {
      fs::permissions(data, readOnly);
      server.SetFileModesEnforced();
    }
    server.Start();
    int code = 0;
    ASSERT_TRUE(server.WaitExit(code));
    EXPECT_TRUE(server.ExitedWith(1));
    EXPECT_NE(server.Stderr().find("KorvaServer: cannot run: the data folder " + folder + " cannot be written (" + told),
              std::string::npos)
        << server.Stderr();
    if (test.Made != TMade::AFile)
      EXPECT_NE(server.Stderr().find(", mode 0555, and this process runs as "), std::string::npos);
    EXPECT_EQ(server.Log().find("Starting KorvaServer..."), std::string::npos);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::add);
    if (test.Made == TMade::ReadOnly) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  }
}

// A lock file the service user may not write (left 0444 by a start as another user; the
// servers run bound by file modes) or a folder at its place is locked through a read-only
// descriptor: the first server says so and serves, a second on the same folder is refused
// and names the first's pid (from the system's table of locks: the file keeps the older
// pid it held).
TEST(KorvaServerTest, ALockFileThatCannotBeWrittenStillKeepsASecondServerOff) {
  const struct {
    const char* Name;
    bool Folder;  // a folder stands at the lock file's place; else a file of mode 0444
    const char* Told;
  } cases[] = {
      {"a lock file of mode 0444", false, "Permission denied"},
      {"a folder at its place", true, "Is a directory"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess first;
    const std::string lockFile = first.DataFolder() + "KorvaServer.lock";
    if (test.Folder) {
      fs::create_directories(lockFile);
    } else {
      WriteFile(lockFile, "4194304\n");  // beyond any pid: a start that is long gone
      fs::permissions(lockFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      first.SetFileModesEnforced();
    }
    first.Start();
    ASSERT_TRUE(first.WaitLog(kStarted)) << first.Log() << first.Stderr();
    EXPECT_NE(first.Stderr().find("KorvaServer: the lock file " + lockFile + " cannot be written (" + test.Told +
                                  "): the data folder is locked through a read-only descriptor"),
              std::string::npos)
        << first.Stderr();

    ASSERT_NO_FATAL_FAILURE(ExpectSecondServerRefused(first, 4712, !test.Folder));
    ExpectCleanExit(first);
    if (!test.Folder) EXPECT_EQ(ReadFile(lockFile), "4194304\n") << "a file that cannot be written is not written";
  }
}

// A start request on a server whose start was incomplete (the POS port held) restarts it.
TEST(KorvaServerTest, AStartRequestRestartsAnIncompleteStart) {
  TServerProcess server;
  boost::asio::io_context context;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), server.PosPort()});
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
  EXPECT_TRUE(InOrder(server.Log(), {kStarted, "The server's last start was incomplete: it is restarted.",
                                     "Stopping KorvaServer...", kStopped, "Starting KorvaServer...", kStarted}))
      << server.Log();
  ExpectCleanExit(server);
}

TEST(KorvaServerTest, Sigusr2StopsAndSigusr1StartsAgain) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  ASSERT_TRUE(Accepting(server.PosPort()));

  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped));
  EXPECT_TRUE(InOrder(server.Log(), {
                                        "Stopping KorvaServer...",
                                        "   * Stopping Task Scheduler Controller...",
                                        "   * Task Scheduler Controller stopped.",
                                        "   * Killing all external processes...",
                                        "   * All external processes were killed.",
                                        "   * Stopping PluginManager...",
                                        "   * PluginManager stopped.",
                                        "   * Stopping Order Controller...",
                                        "   * Order Controller stopped.",
                                        "   * Stopping SOAP WebController...",
                                        "   * SOAP WebController stopped.",
                                        "   * Stopping CoreDataController...",
                                        "   * CoreDataController stopped.",
                                        "   * Stopping Global sensor manager...",
                                        "   * Global sensor manager stopped.",
                                        kStopped,
                                    }))
      << server.Log();
  EXPECT_FALSE(Accepting(server.PosPort()));
  EXPECT_FALSE(Accepting(server.SoapPort()));

  // A second stop request on a stopped server does nothing.
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog("stop request ignored"));
  EXPECT_EQ(CountOf(server.Log(), kStopped), 1u);

  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2));
  EXPECT_TRUE(Accepting(server.PosPort()));
  // A start request on a running server does nothing.
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLog("start request ignored"));
  EXPECT_EQ(CountOf(server.Log(), kStarted), 2u);
  ExpectCleanExit(server, SIGINT);  // Ctrl-C
}

TEST(KorvaServerTest, SighupRestartsARunningServerAndLeavesAStoppedOneStopped) {
  TServerProcess server;
  const std::string journal = InstallTestPlugin(server);
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  EXPECT_EQ(SoapReturn(server.SoapPort(), "RegisterSensor",
                       "<SensorConfig><SensorName>Lane 1</SensorName><SensorKey>lane1</SensorKey><Channels>"
                       "<x><ChannelName>loop</ChannelName><ChannelId>1</ChannelId><Scale>1</Scale></x>"
                       "</Channels></SensorConfig>"),
            "lane1");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
  // The sensor's registration survived the restart.
  EXPECT_EQ(SoapReturn(server.SoapPort(), "WriteSensorData",
                       "<SensorKey>lane1</SensorKey><SensorData><Channels><x><ChannelID>1</ChannelID>"
                       "<ChannelData>7</ChannelData></x></Channels></SensorData>"),
            "0");
  EXPECT_TRUE(InOrder(server.Log(), {kStarted, "Signal SIGHUP received.", "Stopping KorvaServer...", kStopped,
                                     kGrid, "Starting KorvaServer...", kStarted}));
  // The plug-in was configured at load and once more by the restart.
  EXPECT_EQ(CountOf(ReadFile(journal), R"("event":"configure")"), 2u) << ReadFile(journal);
  EXPECT_TRUE(Accepting(server.PosPort()));

  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLogCount(kStopped, 2));
  server.Signal(SIGHUP);
  // The restart request stops the stopped server once more and does not start it.
  ASSERT_TRUE(server.WaitLogCount(kStopped, 3));
  server.Signal(SIGUSR2);  // a marker: handled after anything the restart posted
  ASSERT_TRUE(server.WaitLog("stop request ignored"));
  EXPECT_EQ(CountOf(server.Log(), kStarted), 2u);
  EXPECT_FALSE(Accepting(server.PosPort()));
  ExpectCleanExit(server);
}

// ---- bad settings ----

// A disk that fills while a sensor client writes (here: a file size limit put on the
// running server, which its database cannot grow past). Once a write has failed, every
// write is answered -1 (logged) and nothing of them is stored; the only readings answered
// 0 and lost are the few queued when the first write failed. With room again, writes are
// stored and answered 0.
TEST(KorvaServerTest, OnAFullDiskSensorWritesAreAnsweredAsNotStored) {
  TServerProcess server;
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog("KorvaServer started.")) << server.Stderr();
  ASSERT_EQ(SoapRegisterSensor(server.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE");
  const std::string database = server.DataFolder() + "Data/coredata.db3";
  std::error_code ec;
  const uintmax_t wal = fs::file_size(database + "-wal", ec);
  rlimit limit{static_cast<rlim_t>((ec ? 0 : wal) + 256 * 1024), RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  constexpr uint32_t kWrites = 300;
  uint32_t firstFailure = kWrites;
  for (uint32_t i = 0; i < kWrites; ++i) {
    const std::string answer = SoapWriteSensorData(server.SoapPort(), "LANE", {{1, i}});
    if (answer == "-1" && firstFailure == kWrites) firstFailure = i;
    if (firstFailure < i) EXPECT_EQ(answer, "-1") << "write " << i;
    else if (firstFailure > i) EXPECT_EQ(answer, "0") << "write " << i;
  }
  ASSERT_LT(firstFailure, kWrites);
  EXPECT_NE(server.Log("GlobalSensorManager_").find("Error recording sensor data. Reason : Core data cannot write."),
            std::string::npos);

  limit = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  EXPECT_EQ(SoapWriteSensorData(server.SoapPort(), "LANE", {{1, 1000}}), "0");
  ExpectCleanExit(server);

  // Stored: the readings 0, 1, ... up to shortly before the first failure, and 1000.
  const CommandResult stored =
      RunCommand({"sqlite3", database, "select count(*), max(RawValue) from ChannelData where RawValue < 1000;"
                                       "select count(*) from ChannelData where RawValue = 1000"});
  ASSERT_EQ(stored.ExitCode, 0) << stored.Output;
  const size_t bar = stored.Output.find('|');
  ASSERT_NE(bar, std::string::npos) << stored.Output;
  const uint32_t before = static_cast<uint32_t>(std::stoul(stored.Output));
  if (before > 0) EXPECT_EQ(std::stoul(stored.Output.substr(bar + 1)), before - 1);  // no gaps
  EXPECT_LE(before, firstFailure);
  EXPECT_LE(firstFailure - before, 16u) << "readings answered 0 and lost";
  EXPECT_EQ(stored.Output.substr(stored.Output.find('\n') + 1), "1\n");
}

// The server's settings file with its first end tag of a section mistyped: the place the
// parser stops at, as "line L, column C" (the name after "</"), in Place.
std::string MistypedSettings(const std::string& Content, std::string& Place) {
  std::string text = Content;
  const size_t at = text.find("</Section>");
  if (at == std::string::npos) return text;
  text.replace(at, 10, "</Sectoin>");
  const size_t name = at + 2;
  const size_t lineStart = text.rfind('\n', name) + 1;  // 0 when it is the first line
  Place = "line " + std::to_string(1 + std::count(text.begin(), text.begin() + name, '\n')) + ", column " +
          std::to_string(name - lineStart + 1);
  return text;
}

// A settings file that exists but cannot be read ends the start with exit code 1 rather
// than serve on every default, and standard error names the file and, for a typo, the
// parser's line and column. The file is left as it is.
TEST(KorvaServerTest, AnUnreadableSettingsFileEndsTheStartWithTheParsersLineAndColumn) {
  const struct {
    const char* Name;
    bool Folder;       // a folder stands at the file's place
    std::string Told;  // "{place}": the mistyped tag's line and column
  } cases[] = {
      {"a mistyped end tag", false, "({place}: Start-end tags mismatch)"},
      {"another root element", false, "(the root element is <configurations>, not <Configurations>)"},
      {"a folder", true, ": not a file of at most"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    std::string told = test.Told;
    std::string content = ReadFile(server.SettingsFile());
    if (told.find("{place}") != std::string::npos) {
      std::string place;
      content = MistypedSettings(content, place);
      told.replace(told.find("{place}"), 7, place);
    } else if (!test.Folder) {
      content = "<configurations/>";
    }
    fs::remove(server.SettingsFile());
    if (test.Folder)
      fs::create_directory(server.SettingsFile());
    else
      WriteFile(server.SettingsFile(), content);
    server.Start();
    int code = 0;
    ASSERT_TRUE(server.WaitExit(code));
    EXPECT_TRUE(server.ExitedWith(1));
    const std::string line = "KorvaServer: KorvaServer cannot start. Reason : The settings file " +
                             server.SettingsFile() + " cannot be read ";
    EXPECT_NE(server.Stderr().find(line), std::string::npos) << server.Stderr();
    EXPECT_NE(server.Stderr().find(told), std::string::npos) << server.Stderr();
    EXPECT_EQ(server.Log().find("Starting KorvaServer..."), std::string::npos) << server.Log();
    if (!test.Folder) EXPECT_EQ(ReadFile(server.SettingsFile()), content) << "the unreadable file is left as it is";
  }
}

// At a reload (SIGHUP) the settings read at the start stay in use whatever became of the
// file, which is read once: a typo, or the file removed, is told at once (an error line
// and stderr), the ports stay, and the file is left as it is.
TEST(KorvaServerTest, AnUnreadableSettingsFileAtAReloadKeepsTheSettingsInUse) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log() << server.Stderr();
  const std::string good = ReadFile(server.SettingsFile());
  std::string place;
  const std::string mistyped = MistypedSettings(good, place);
  const std::string told = "The settings file " + server.SettingsFile() + " cannot be read (";
  const struct {
    const char* Name;
    std::string Content;  // empty: the file removed
    std::string Told;
  } cases[] = {
      {"a mistyped end tag", mistyped,
       told + place + ": Start-end tags mismatch): the settings read at the start stay in use; the program does not "
                      "start again until it can be read."},
      {"removed", "", told + "the file is missing): the settings read at the start stay in use."},
  };
  size_t reloads = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    if (test.Content.empty())
      fs::remove(server.SettingsFile());
    else
      WriteFile(server.SettingsFile(), test.Content);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitLogCount(kStarted, ++reloads + 1)) << server.Log();
    EXPECT_NE(server.Stderr().find(test.Told), std::string::npos) << server.Stderr();
    EXPECT_TRUE(server.WaitLog("[ERROR] : " + test.Told)) << server.Log();
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(SampleNp6Order(static_cast<int>(reloads)));
    EXPECT_EQ(pos.ReadByte(), kNp6Ack);
    EXPECT_TRUE(Accepting(server.SoapPort()));
    if (test.Content.empty())
      EXPECT_FALSE(fs::exists(server.SettingsFile()));
    else
      EXPECT_EQ(ReadFile(server.SettingsFile()), test.Content);
  }
  // Mended: a reload says nothing more.
  WriteFile(server.SettingsFile(), good);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, reloads + 2)) << server.Log();
  EXPECT_EQ(CountOf(server.Stderr(), told), reloads) << server.Stderr();
  ExpectCleanExit(server);
}

TEST(KorvaServerTest, MissingSettingsFileEndsTheProgramWithAnError) {
  TServerProcess server;
  fs::remove(server.SettingsFile());
  server.Start();
  int code = 0;
  ASSERT_TRUE(server.WaitExit(code));
  EXPECT_TRUE(server.ExitedWith(1));
  EXPECT_NE(server.Stderr().find("KorvaServer cannot start. Reason : "), std::string::npos) << server.Stderr();
  EXPECT_TRUE(server.WaitLog("KorvaServer cannot start. Reason : "));
}

// A number setting that is no number takes its default without a line of its own: the
// start sequence logs what it always logs. (A listener type that is none is told:
// AListenerTypeThatIsNoneIsToldAndNP6IsUsed.)
TEST(KorvaServerTest, BadNumberSettingsTakeTheirDefaultSilently) {
  using TSetting = std::array<std::string, 4>;  // configuration, section, key, value
  const struct {
    std::vector<TSetting> Settings;
    std::vector<std::string> Logged;  // "{pos}" stands for the order listener's port
    bool Np6;                         // the listener acknowledges NP6 frames (listener type 1)
  } cases[] = {
      {{{"OrderAdapter", "NP6Adapter", "SessionTimeout", "ten seconds"}},
       {"   * Order controller port set to {pos}", "   * Order controller session timeout set to 10000",
        "   * Order controller listener type set to 1 (NP6)"},
       true},
      // The default ports may be taken on this machine: only the settings' lines count
      // (the order listener stays off, and the SOAP server logs a port in use by itself).
      {{{"OrderAdapter", "NP6Adapter", "ListeningPort", "twenty-four hundred"},
        {"OrderAdapter", "NP6Adapter", "Enabled", "0"},
        {"SensorManager", "SoapSensors", "ListeningPort", "eighty ninety-three"}},
       {"   * Order controller port set to 2400", "   * SOAP Sensor Listener port set to 8093"},
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Settings[0][2] + "=" + test.Settings[0][3]);
    TServerProcess server;
    for (const auto& [configuration, section, key, value] : test.Settings)
      server.SetSetting(configuration, section, key, value);
    server.Start();
    ASSERT_TRUE(server.WaitLog("   * Finished starting the external applications.")) << server.Log();
    const std::string log = server.Log();
    for (std::string line : test.Logged) {
      if (const size_t at = line.find("{pos}"); at != std::string::npos)
        line.replace(at, 5, std::to_string(server.PosPort()));
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const char* complaint : {"The setting ", "not a number", "unknown value"}) {
      EXPECT_EQ(log.find(complaint), std::string::npos) << log;
      EXPECT_EQ(server.Stderr().find(complaint), std::string::npos) << server.Stderr();
    }
    if (test.Np6) {
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
      TPosClient pos;
      pos.Connect(server.PosPort());
      pos.SendFrame(SampleNp6Order(5));
      EXPECT_EQ(pos.ReadByte(), kNp6Ack);
    }
    EXPECT_TRUE(server.Running());
    ExpectCleanExit(server);
  }
}

// The start lines show the listener type used. One that is none (not a number, or a
// number that names no type) is an error line, also on stderr, naming the value and the
// type used instead: NP6, which then acknowledges NP6 frames.
TEST(KorvaServerTest, AListenerTypeThatIsNoneIsToldAndNP6IsUsed) {
  const struct {
    std::string Value;  // empty: not set
    std::string Used;
    bool Told;
  } cases[] = {
      {"", "1 (NP6)", false},
      {"7", "7 (Simphony)", false},
      {"NP6", "1 (NP6)", true},
      {"99", "1 (NP6)", true},
      {"-1", "1 (NP6)", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE("ListenerType=" + test.Value);
    TServerProcess server;
    if (!test.Value.empty()) server.SetSetting("OrderAdapter", "NP6Adapter", "ListenerType", test.Value);
    server.Start();
    ASSERT_TRUE(server.WaitLog("   * Finished starting the external applications.")) << server.Log();
    const std::string log = server.Log();
    EXPECT_TRUE(InOrder(log, {"   * Order controller session timeout set to",
                              "   * Order controller listener type set to " + test.Used, "   * Starting WebController"}))
        << log;
    const std::string told = "   * Order controller listener type " + test.Value +
                             " is unknown: the listener type 1 (NP6) is used.";
    if (test.Told) {
      EXPECT_NE(log.find("[ERROR] : " + told), std::string::npos) << log;
      EXPECT_NE(server.Stderr().find(told), std::string::npos) << server.Stderr();
      TPosClient pos;
      pos.Connect(server.PosPort());
      pos.SendFrame(SampleNp6Order(5));
      EXPECT_EQ(pos.ReadByte(), kNp6Ack);
    } else {
      EXPECT_EQ(log.find("is unknown"), std::string::npos) << log;
    }
    ExpectCleanExit(server);
  }
}

// A session time-out below 1 would close every POS connection at the first stall pass
// after its last document: the default is taken, and the error line says so.
TEST(KorvaServerTest, ASessionTimeoutBelowOneTakesTheDefaultAndSaysSo) {
  const std::vector<std::string> values = {"0", "-5"};
  std::vector<std::unique_ptr<TServerProcess>> servers;
  std::vector<std::unique_ptr<TPosClient>> clients;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    TServerProcess& server = *servers.emplace_back(std::make_unique<TServerProcess>());
    server.SetSetting("OrderAdapter", "NP6Adapter", "SessionTimeout", value);
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
    EXPECT_TRUE(InOrder(server.Log(), {"[ERROR] :    * Order controller session timeout " + value +
                                           " is below 1: the default 10000 is taken.",
                                       "   * Order controller session timeout set to 10000"}))
        << server.Log();
    EXPECT_NE(server.Stderr().find("Order controller session timeout " + value + " is below 1"), std::string::npos);
    TPosClient& pos = *clients.emplace_back(std::make_unique<TPosClient>());
    pos.Connect(server.PosPort());
    pos.SendFrame(SampleNp6Order(7));
    EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  }
  // The stall pass runs every second: after two passes the quiet connections are open.
  auto wait = std::chrono::milliseconds(2200);
  for (const auto& pos : clients) {
    EXPECT_FALSE(pos->WaitClosed(wait));
    wait = std::chrono::milliseconds(50);  // the others' passes ran meanwhile
  }
  for (const auto& server : servers) ExpectCleanExit(*server);
}

// ---- the program's folder ----

// A program folder whose path is too long for the core database: the store's error names
// the database's path and the limit, and the rest of the server serves.
TEST(KorvaServerTest, AProgramFolderTooLongForTheDatabaseIsNamedInTheStoresError) {
  TempFolder base;
  std::string folder = base.Path();
  while (folder.size() < 560) folder += std::string(100, 'd') + "/";
  fs::create_directories(folder);
  TServerProcess server(folder, "");
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log() << server.Stderr();
  const std::string database = folder + "Data/coredata.db3";
  EXPECT_TRUE(server.WaitLog("Error starting CoreData controller. Reason : the database path " + database + " is " +
                                 std::to_string(database.size()) + " bytes long; SQLite opens paths of at most 504 bytes",
                             "CoreData_"))
      << server.Log("CoreData_");
  TPosClient pos;
  pos.Connect(server.PosPort());
  pos.SendFrame(SampleNp6Order(12));
  EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  ExpectCleanExit(server);
}

// A folder below Base whose path is longer than the system hands out (PATH_MAX): made one
// level at a time, every call on it through a descriptor of the level above.
class TDeepFolder {
 public:
  TDeepFolder(const std::string& Base, size_t Length) : FPath(Base) {
    FLevels.push_back(open(Base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    while (FPath.size() < Length) {
      const std::string name(200, static_cast<char>('a' + FLevels.size() % 26));
      if (mkdirat(FLevels.back(), name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
      FLevels.push_back(openat(FLevels.back(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
      FNames.push_back(name);
      FPath += name + "/";
    }
  }
  ~TDeepFolder() {
    RemoveEntries(FLevels.back());
    for (size_t level = FNames.size(); level > 0; --level) {
      close(FLevels[level]);
      unlinkat(FLevels[level - 1], FNames[level - 1].c_str(), AT_REMOVEDIR);
    }
    close(FLevels.front());
  }
  int Fd() const { return FLevels.back(); }
  const std::string& Path() const { return FPath; }

 private:
  static void RemoveEntries(int Folder) {
    DIR* dir = fdopendir(dup(Folder));
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names)
      if (unlinkat(Folder, name.c_str(), 0) != 0) unlinkat(Folder, name.c_str(), AT_REMOVEDIR);
  }

  std::string FPath;
  std::vector<int> FLevels;
  std::vector<std::string> FNames;
};

// A program folder whose path /proc/self/exe cannot give (over 4,095 bytes): the program
// says so on stderr, naming where it was started, and ends with exit code 1, instead of
// running from its working folder.
TEST(KorvaServerTest, AProgramFolderWhosePathTheSystemCannotGiveEndsTheProgramWithAClearError) {
  TempFolder base;
  TDeepFolder deep(base.Path(), 4200);
  if (linkat(AT_FDCWD, ServerProgram().c_str(), deep.Fd(), "KorvaServer", 0) != 0) {
    const int from = open(ServerProgram().c_str(), O_RDONLY | O_CLOEXEC);
    const int to = openat(deep.Fd(), "KorvaServer", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_TRUE(from >= 0 && to >= 0);
    while (copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0) > 0) {
    }
    close(from);
    close(to);
  }
  const std::string errors = base.Path() + "stderr.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || dup2(file, 2) < 0 || fchdir(deep.Fd()) != 0) _exit(126);
    execl("./KorvaServer", "./KorvaServer", "-autostart", static_cast<char*>(nullptr));
    _exit(127);
  }
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd entry{handle, POLLIN, 0};
  const bool ended = poll(&entry, 1, 20000) == 1;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(handle);
  ASSERT_TRUE(ended) << "still running 20 s after its start";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string text = ReadFile(errors);
  const std::string started = deep.Path() + "KorvaServer";
  // The program's one line (a sanitizer's runtime may write its own before it).
  const std::string line = "KorvaServer: cannot run: its own path cannot be read from /proc/self/exe (File name too "
                           "long). Started as " + started + " (" + std::to_string(started.size()) +
                           " bytes); the program's path must be shorter than 4,096 bytes.\n";
  EXPECT_TRUE(text.ends_with(line) && CountOf(text, "KorvaServer:") == 1) << text;
}

// ---- the end of the program ----

// Orders keep arriving on several connections while SIGTERM ends the program: every
// document the listener acknowledged has its copy on disk when the program has ended.
TEST(KorvaServerTest, SigtermLosesNoAcknowledgedOrder) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));

  std::mutex lock;
  std::set<int> acknowledged;
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> posts;
  for (int lane = 0; lane < 4; ++lane) {
    posts.emplace_back([&, lane] {
      try {
        TPosClient pos;
        pos.Connect(server.PosPort());
        for (int n = lane * 100000; !stop; ++n) {
          pos.SendFrame(SampleNp6Order(n, std::to_string(lane + 1)));
          ++sent;
          if (pos.ReadByte(std::chrono::milliseconds(10000)) != kNp6Ack) return;
          std::lock_guard guard(lock);
          acknowledged.insert(n);
        }
      } catch (const std::exception&) {
        // The server went away.
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return sent >= 200; }, std::chrono::milliseconds(20000)));
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code));
  stop = true;
  for (auto& post : posts) post.join();
  EXPECT_TRUE(server.ExitedWith(0));

  std::set<int> copied;
  for (const std::string& copy : DocumentCopies(server.Folder())) {
    const size_t at = copy.find("OrderSeqNo=\"");
    ASSERT_NE(at, std::string::npos);
    copied.insert(std::stoi(copy.substr(at + 12)));
  }
  ASSERT_FALSE(acknowledged.empty());
  for (const int n : acknowledged) EXPECT_TRUE(copied.count(n)) << "acknowledged order " << n << " has no copy";
}

// ---- a slow plug-in under a flood of large orders ----

// The lines of Log that hold one of Words, for a failure's message.
std::string LinesWith(const std::string& Log, const std::vector<std::string>& Words) {
  std::istringstream lines(Log);
  std::string found;
  for (std::string line; std::getline(lines, line);)
    if (std::any_of(Words.begin(), Words.end(), [&](const std::string& Word) { return line.find(Word) != std::string::npos; }))
      found += line + "\n";
  return found;
}

// The resident memory of a process in MiB; 0 when it is gone.
size_t ResidentMiB(pid_t Pid) { return ResidentKiB(Pid) / 1024; }

// A well-formed order of about Bytes bytes: the sample order with a comment as ballast.
std::string LargeOrder(int Number, const std::string& WorkStation, size_t Bytes) {
  std::string order = SampleNp6Order(Number, WorkStation);
  order.insert(order.rfind("</Np6Order>"), "<!--" + std::string(Bytes, 'x') + "-->");
  return order;
}

// Four POS lanes each send Frames orders of a mebibyte, each after the last one's
// acknowledgement; returns the largest resident size seen meanwhile.
size_t Flood(TServerProcess& Server, int Frames, int FirstNumber) {
  std::atomic<size_t> peak{0};
  std::atomic<int> lanesDone{0};
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 4; ++lane)
    lanes.emplace_back([&, lane] {
      try {
        TPosClient pos;
        pos.Connect(Server.PosPort());
        for (int n = 0; n < Frames; ++n) {
          pos.SendFrame(LargeOrder(FirstNumber + n, std::to_string(lane + 1), 1 << 20));
          if (pos.ReadByte(std::chrono::milliseconds(20000)) != kNp6Ack) break;
        }
      } catch (const std::exception&) {
      }
      ++lanesDone;
    });
  while (lanesDone < 4) {
    peak = std::max<size_t>(peak, ResidentMiB(Server.Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& lane : lanes) lane.join();
  return std::max<size_t>(peak, ResidentMiB(Server.Pid()));
}

// A plug-in that takes 200 ms per notification while four lanes send mebibyte orders: the
// server stays within its memory bound, each lane's newest order still reaches the
// plug-in, and SIGTERM ends the program with the queue still full: what is queued is
// dropped and counted, not handled first (how soon is the program end's bound, see
// MessageThreadTest).
TEST(KorvaServerTest, SlowPluginUnderAFloodKeepsMemoryBoundedTheNewestOrderAndAPromptStop) {
  [[maybe_unused]] constexpr size_t kMemoryBoundMiB = 128;
  TServerProcess server;
  const std::string journal = InstallTestPlugin(server);
  TestPluginControl control;
  control.MessageDelayMs = 200;
  control.JournalTextLimit = 160;
  WriteFile(ControlFileOf(journal), control.ToJson().dump());
  TScreenFeedDisplays displays(server, {{"Lane4", "4"}});  // served after the slow plug-in
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log() << server.Stderr();
  ASSERT_TRUE(displays.WaitStarted());
  TWsClient display;
  displays.Connect(display, "/lane4");

  [[maybe_unused]] const size_t peak = Flood(server, 40, 0);
#ifndef KORVA_ADDRESS_SANITIZER  // AddressSanitizer's allocator and shadow take far more
  EXPECT_LT(peak, kMemoryBoundMiB) << "MiB resident at most during the flood";
#endif

  // One small order per lane after the flood: its document and then its change reach the
  // plug-in once the queue has worked down to them.
  for (int lane = 1; lane <= 4; ++lane) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(SampleNp6Order(900000 + lane, std::to_string(lane)));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
  }
  const auto newestArrived = [&] {
    const std::string text = ReadFile(journal);
    for (int lane = 1; lane <= 4; ++lane) {
      const size_t document = text.find("OrderSeqNo=\\\"" + std::to_string(900000 + lane) + "\\\"");
      if (document == std::string::npos) return false;
      const std::string change = R"("text":"{\"workstationid\":\")" + std::to_string(lane) + R"(\"}")";
      if (text.find(change, document) == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(newestArrived, std::chrono::milliseconds(60000))) << ReadFile(journal).size();
  // The display of lane 4 is pushed that lane's newest order.
  bool displayed = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !displayed && std::chrono::steady_clock::now() < until;)
    if (const auto text = display.Next(std::chrono::seconds(5)))
      displayed = text->find("\"OrderNumber\":\"900004\"") != std::string::npos;
  EXPECT_TRUE(displayed) << "the newest order of lane 4 reached its display; its connection "
                         << (display.WaitClosed(std::chrono::milliseconds(0)) ? "was closed" : "is open") << "\n"
                         << LinesWith(server.Log("CODPlugin_"), {"closed", "rror", "900004", "dropped"})
                         << LinesWith(server.Log("DMPluginManager_"), {"failed to handle"});
  EXPECT_TRUE(server.WaitLog("[ERROR] : Notification thread : Queue full : ", "DMPluginManager_"))
      << server.Log("DMPluginManager_");

  // Flood again and stop while the queue is full.
  Flood(server, 10, 1000);
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExit(code)) << server.Stderr();
  EXPECT_TRUE(server.ExitedWith(0));
  EXPECT_TRUE(server.WaitLog("[ERROR] : Notification thread : Stopped : ", "DMPluginManager_"))
      << server.Log("DMPluginManager_");
}

// ---- external processes ----

class KorvaServerProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program of its own name, so that "Single" can only meet the test's processes.
    Tool = "korvatool" + std::to_string(getpid()) + "x" + std::to_string(Counter++);
    fs::create_directories(server.Folder() + "tools");
    fs::copy_file("/bin/sleep", server.Folder() + "tools/" + Tool);
  }
  void TearDown() override {
    for (const std::string& script : Scripts)
      for (const pid_t pid : ProcessesNaming(script)) EndProcess(pid);
    for (const std::string& program : {ToolPath(), OtherToolPath(), ChildToolPath()})
      for (const pid_t pid : ProcessesRunning(program)) EndProcess(pid);
  }

  std::string ToolPath() { return server.Folder() + "tools/" + Tool; }
  // The same program file under another folder.
  std::string OtherToolPath() { return server.Folder() + "other/" + Tool; }
  // Another program, for a script to start.
  std::string ChildToolPath() { return server.Folder() + "tools/" + Tool + "c"; }
  // The processes of the test's program, wherever started and with whatever arguments.
  std::vector<pid_t> Running() { return ProcessesRunning(ToolPath()); }
  // Writes tools/<Name>, a shell script, and returns its path.
  std::string WriteScript(const std::string& Name, const std::string& Body) {
    const std::string path = server.Folder() + "tools/" + Name;
    WriteFile(path, "#!/bin/sh\n" + Body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    Scripts.push_back(path);
    return path;
  }
  std::vector<std::string> Scripts;

  static inline int Counter = 0;
  TServerProcess server;
  std::string Tool;
};

// A field of /proc/<Pid>/status ("PPid", "State"); empty when the process is gone.
std::string StatusField(const std::string& Pid, const std::string& Name) {
  if (Pid.empty() || Pid.find_first_not_of("0123456789") != std::string::npos) return "";
  return ProcStatusField(static_cast<pid_t>(std::stol(Pid)), Name);
}

std::string ParentOf(pid_t Pid) { return StatusField(std::to_string(Pid), "PPid"); }

// True when one of Parent's children has ended and waits to be collected (a zombie). A
// process's program file leaves /proc when its memory goes, before its exit is complete:
// until then it is not ended for its parent, and a signal still reaches it.
bool HasEndedChild(pid_t Parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (StatusField(pid, "PPid") == std::to_string(Parent) && StatusField(pid, "State").starts_with("Z")) return true;
  }
  return false;
}

TEST_F(KorvaServerProcessesTest, StartedInTheirFolderAndEndedAtStopThroughTheirHandle) {
  server.SetSettingsGroup("External", "Processes", "ProcessList",
                          {{"Tool", "tools/" + Tool + " 300"}, {"Missing", "tools/nothere -x"}});
  // Another instance runs already: "Single" ends it before the launch.
  TProcess earlier;
  ASSERT_TRUE(earlier.Start(ToolPath(), {"300"}, ""));
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  uint32_t code = 0;
  EXPECT_TRUE(earlier.Wait(5000, code));
  const std::string log = server.Log();
  EXPECT_TRUE(InOrder(log, {"   * Starting external applications...",
                            "Process named " + Tool + " was found running and killed.",
                            "       * Launching processTool with command " + ToolPath() + "  300",
                            "       * ProcessTool with command " + ToolPath() + "  300 launched.",
                            "       * File " + server.Folder() + "tools/nothere does not exists. Will skip launch.",
                            "   * Finished starting the external applications.", kStarted}))
      << log;

  ASSERT_EQ(Running().size(), 1u);
  const pid_t child = Running()[0];
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), fs::path(server.Folder() + "tools"));
  EXPECT_EQ(ParentOf(child), std::to_string(server.Pid()));

  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped));
  const std::string id = std::to_string(child);
  EXPECT_TRUE(InOrder(server.Log(), {"       * Killing process with PID " + id + " ...",
                                     "       * Process with PID " + id + " has been terminated.",
                                     "   * All external processes were killed."}));
  EXPECT_TRUE(Running().empty());

  // Started again with the server; the end of the program leaves it running.
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2));
  ASSERT_EQ(Running().size(), 1u);
  ExpectCleanExit(server);
  EXPECT_EQ(Running().size(), 1u);
}

// A process the server started is ended at the stop with what it started: here scripts
// that start a child, one waiting for it and one ending at once. A restart therefore
// leaves one set of children, not one more each time.
TEST_F(KorvaServerProcessesTest, WhatAStartedProcessStartedEndsWithItAtTheStop) {
  const std::string waits = WriteScript("waits.sh", "./" + Tool + " 301 &\nwait\n");
  const std::string leaves = WriteScript("leaves.sh", "./" + Tool + " 302 &\n");
  server.SetSettingsGroup("External", "Processes", "ProcessList", {{"Waits", "tools/waits.sh"}, {"Leaves", "tools/leaves.sh"}});
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  ASSERT_TRUE(WaitFor([&] { return Running().size() == 2; })) << Running().size();
  const std::vector<pid_t> first = Running();

  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
  ASSERT_TRUE(WaitFor([&] { return Running().size() == 2; })) << Running().size();
  const std::vector<pid_t> second = Running();
  for (const pid_t pid : first) EXPECT_EQ(std::count(second.begin(), second.end(), pid), 0) << pid;
  const std::vector<pid_t> scripts = ProcessesNaming(waits);
  ASSERT_EQ(scripts.size(), 1u);

  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLogCount(kStopped, 2));
  const std::string log = server.Log();
  EXPECT_NE(log.find("       * Process with PID " + std::to_string(scripts[0]) + " has been terminated."),
            std::string::npos) << log;
  EXPECT_TRUE(WaitFor([&] { return Running().empty(); })) << Running().size();
  EXPECT_TRUE(ProcessesNaming(waits).empty());
  EXPECT_TRUE(ProcessesNaming(leaves).empty());
  ExpectCleanExit(server);
}

// A handle on each of Pids, to see them end without mistaking a later process of a reused id.
std::vector<int> OpenHandles(const std::vector<pid_t>& Pids) {
  std::vector<int> handles;
  for (const pid_t pid : Pids) handles.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return handles;
}

// True when every process of Handles ended within 5 s; closes the handles.
bool AllEnded(const std::vector<int>& Handles) {
  bool ended = true;
  for (const int handle : Handles) {
    pollfd entry{handle, POLLIN, 0};
    ended = handle >= 0 && poll(&entry, 1, 5000) == 1 && ended;
    if (handle >= 0) close(handle);
  }
  return ended;
}

// "Single" ends the user's processes that run the same program (by its full path),
// whatever their arguments, also a script run by its interpreter, each with what it
// started. The program ended (its external processes keep running) and an argument of
// each command changed: the next start leaves one instance of each. The same file name in
// another folder, an editor that has the script open and an interpreter that runs another
// script given the script's path are left alone.
TEST_F(KorvaServerProcessesTest, SingleEndsTheSameProgramWhateverItsArguments) {
  fs::create_directories(server.Folder() + "other");
  fs::copy_file(ToolPath(), OtherToolPath());
  fs::copy_file(ToolPath(), ChildToolPath());
  const std::string driver = WriteScript("driver.sh", "./" + Tool + "c 303 &\nwait\n");
  const std::string viewer = WriteScript("viewer.sh", "sleep 300 &\nwait\n");
  const auto commands = [&](const std::string& ToolArgument, const std::string& DriverArgument) {
    return std::vector<std::pair<std::string, std::string>>{{"Tool", "tools/" + Tool + " " + ToolArgument},
                                                            {"Driver", "tools/driver.sh " + DriverArgument}};
  };
  server.SetSettingsGroup("External", "Processes", "ProcessList", commands("300", "-x"));
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  // The tool, the script and the script's child.
  const auto launched = [&](size_t Scripts) {
    return Running().size() == 1 && ProcessesRunning(ChildToolPath()).size() == 1 &&
           ProcessesNaming(driver).size() == Scripts;
  };
  ASSERT_TRUE(WaitFor([&] { return launched(1); })) << Running().size();
  std::vector<pid_t> first{Running()[0], ProcessesRunning(ChildToolPath())[0], ProcessesNaming(driver)[0]};
  const std::vector<int> firstHandles = OpenHandles(first);
  ExpectCleanExit(server);
  EXPECT_TRUE(launched(1)) << "the external processes outlive the program";

  TProcess elsewhere, viewing, editing;
  ASSERT_TRUE(elsewhere.Start(OtherToolPath(), {"300"}, ""));
  ASSERT_TRUE(viewing.Start(viewer, {driver}, server.Folder() + "tools"));
  ASSERT_TRUE(editing.Start("/usr/bin/tail", {"-f", driver}, ""));
  TServerProcess again(server.Folder(), server.DataFolder());
  again.SetSettingsGroup("External", "Processes", "ProcessList", commands("299", "-y"));
  again.Start();
  ASSERT_TRUE(again.WaitLogCount(kStarted, 2)) << again.Log();
  const std::string log = again.Log().substr(again.Log().find(kStarted));
  EXPECT_TRUE(InOrder(log, {"Process named " + Tool + " was found running and killed.",
                            "Process named driver.sh was found running and killed.",
                            "       * ProcessTool with command " + ToolPath() + "  299 launched.",
                            "       * ProcessDriver with command " + driver + "  -y launched."}))
      << log;
  EXPECT_TRUE(AllEnded(firstHandles)) << "an instance of the first start still runs";
  // One instance of each: the new tool, the new script and its child (the viewer and the
  // editor name the script too).
  EXPECT_TRUE(WaitFor([&] { return launched(3); }))
      << Running().size() << " " << ProcessesNaming(driver).size();
  for (const pid_t pid : Running()) EXPECT_EQ(std::count(first.begin(), first.end(), pid), 0) << pid;
  uint32_t code = 0;
  EXPECT_FALSE(elsewhere.Wait(0, code));
  EXPECT_FALSE(viewing.Wait(0, code));
  EXPECT_FALSE(editing.Wait(0, code));
  ExpectCleanExit(again);
  elsewhere.Terminate();
  viewing.TerminateGroup();
  editing.Terminate();
}

// The processes whose command line holds every word of Words.
std::vector<pid_t> ProcessesNamingAll(const std::vector<std::string>& Words) {
  std::vector<pid_t> found;
  for (const pid_t pid : ProcessesNaming(Words.front())) {
    const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    for (size_t from = 0; from < line.size();) {
      const size_t end = std::min(line.find('\0', from), line.size());
      words.push_back(line.substr(from, end - from));
      from = end + 1;
    }
    if (std::all_of(Words.begin(), Words.end(),
                    [&](const std::string& Word) { return std::count(words.begin(), words.end(), Word) > 0; }))
      found.push_back(pid);
  }
  return found;
}

// "Single" ends what an earlier run left, and only that: two scripts run by one
// interpreter, and one script listed twice with different arguments (one per lane), all
// run after a start, beside an unrelated process of the same interpreter and user. After
// the end of the program (its external processes keep running) a new start leaves
// exactly one instance of each line, and the unrelated process still runs.
TEST_F(KorvaServerProcessesTest, SingleEndsOnlyWhatAnEarlierRunOfEachLineLeft) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "needs " << python;
  const std::string sleeper = "import time\ntime.sleep(300)\n";
  const std::string first = server.Folder() + "tools/first.py";
  const std::string second = server.Folder() + "tools/second.py";
  WriteFile(first, sleeper);
  WriteFile(second, sleeper);
  Scripts.insert(Scripts.end(), {first, second});
  const std::string lane = WriteScript("drv.sh", "./" + Tool + " 300 &\nwait\n");
  const std::vector<std::pair<std::string, std::string>> lines = {{"First", python + " " + first},
                                                                  {"Second", python + " -u " + second + " x"},
                                                                  {"Lane1", "tools/drv.sh 1"},
                                                                  {"Lane2", "tools/drv.sh 2"}};
  // The instances of each line, by words of its command line.
  const std::vector<std::vector<std::string>> instances = {{first}, {second}, {lane, "1"}, {lane, "2"}};
  const auto eachOnce = [&] {
    return std::all_of(instances.begin(), instances.end(),
                       [](const auto& Words) { return ProcessesNamingAll(Words).size() == 1; }) &&
           Running().size() == 2;  // each lane's child
  };
  TProcess unrelated;
  ASSERT_TRUE(unrelated.Start(python, {"-c", sleeper}, ""));

  server.SetSettingsGroup("External", "Processes", "ProcessList", lines);
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  ASSERT_TRUE(WaitFor(eachOnce)) << server.Log();
  EXPECT_EQ(server.Log().find("was found running and killed"), std::string::npos) << server.Log();
  std::vector<pid_t> earlier;
  for (const auto& words : instances) earlier.push_back(ProcessesNamingAll(words)[0]);
  const std::vector<int> earlierHandles = OpenHandles(earlier);
  ExpectCleanExit(server);
  EXPECT_TRUE(eachOnce()) << "the external processes outlive the program";

  TServerProcess again(server.Folder(), server.DataFolder());
  again.SetSettingsGroup("External", "Processes", "ProcessList", lines);
  again.Start();
  ASSERT_TRUE(again.WaitLogCount(kStarted, 2)) << again.Log();
  const std::string log = again.Log().substr(again.Log().find(kStarted));
  EXPECT_TRUE(InOrder(log, {"Process named first.py was found running and killed.",
                            "Process named second.py was found running and killed.",
                            "Process named drv.sh was found running and killed.",
                            "       * ProcessFirst with command ", "       * ProcessLane2 with command "}))
      << log;
  EXPECT_TRUE(AllEnded(earlierHandles)) << "an instance of the first run still runs";
  EXPECT_TRUE(WaitFor(eachOnce)) << log;
  for (const auto& words : instances)
    for (const pid_t pid : ProcessesNamingAll(words)) EXPECT_EQ(std::count(earlier.begin(), earlier.end(), pid), 0);
  uint32_t code = 0;
  EXPECT_FALSE(unrelated.Wait(0, code)) << "the unrelated process was ended";
  ExpectCleanExit(again);
  unrelated.Terminate();
}

// A name listed twice launches twice, each time with the command of its first line.
TEST_F(KorvaServerProcessesTest, ANameListedTwiceTakesItsFirstLinesCommand) {
  server.SetSettingsGroup("External", "Processes", "ProcessList",
                          {{"Tool", "tools/" + Tool + " 300"}, {"Tool", "tools/nothere -x"}});
  server.SetSetting("External", "Processes", "Single", "0");
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  const std::string log = server.Log();
  const std::string launched = "       * ProcessTool with command " + ToolPath() + "  300 launched.";
  EXPECT_EQ(CountOf(log, launched), 2u) << log;
  EXPECT_EQ(log.find("nothere"), std::string::npos) << log;
  EXPECT_EQ(Running().size(), 2u);
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped));
  EXPECT_TRUE(Running().empty());
  ExpectCleanExit(server);
}

TEST_F(KorvaServerProcessesTest, AProcessThatEndedByItselfIsNotSignalledAtStop) {
  server.SetSettingsGroup("External", "Processes", "ProcessList", {{"Short", "tools/" + Tool + " 0"}});
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  ASSERT_TRUE(WaitFor([&] { return Running().empty() && HasEndedChild(server.Pid()); }));
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped));
  EXPECT_NE(server.Log().find(". Process may be already dead."), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("   * Could not kill all external processes. Some of them may be inaccessible or "
                              "already dead."),
            std::string::npos);
  ExpectCleanExit(server);
}

TEST_F(KorvaServerProcessesTest, WithoutSingleRunningInstancesAreLeftAlone) {
  server.SetSettingsGroup("External", "Processes", "ProcessList", {{"Tool", "tools/" + Tool + " 300"}});
  server.SetSetting("External", "Processes", "Single", "0");
  TProcess earlier;
  ASSERT_TRUE(earlier.Start(ToolPath(), {"300"}, ""));
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  EXPECT_EQ(Running().size(), 2u);
  EXPECT_EQ(server.Log().find("was found running and killed"), std::string::npos);
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog(kStopped));
  // Only the process the server started is ended.
  EXPECT_EQ(Running(), std::vector<pid_t>{earlier.Id()});
  ExpectCleanExit(server);
  earlier.Terminate();
}

// "Single" ends the server user's processes only.
TEST_F(KorvaServerProcessesTest, SingleLeavesOtherUsersProcessesAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  fs::permissions(server.Folder(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  fs::permissions(server.Folder() + "tools", fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    const std::string tool = ToolPath();
    execl(tool.c_str(), tool.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(other) + "/cmdline").find("300") != std::string::npos; }));
  server.SetSettingsGroup("External", "Processes", "ProcessList", {{"Tool", "tools/" + Tool + " 300"}});
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  EXPECT_EQ(server.Log().find("was found running and killed"), std::string::npos);
  EXPECT_EQ(kill(other, 0), 0) << "the other user's process was ended";
  ExpectCleanExit(server);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// ---- plug-ins ----

// The first Size bytes of File.
std::string FileStart(const std::string& File, size_t Size) {
  std::ifstream in(File, std::ios::binary);
  std::string bytes(Size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(Size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Plug-in files that cannot be loaded: each is named in the error log with the reason,
// and the server starts without them and serves. A module cut short (what a copy
// interrupted by a full disk or a power cut leaves) is refused before the loader maps it:
// mapping it would end the program with SIGBUS before its first log line.
TEST(KorvaServerTest, UnloadablePluginFilesAreLoggedWithTheirReasonAndTheRestStarts) {
  struct TCase {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Files;  // in Plugins/: name, content
    bool Folder;                                             // Plugins/ exists
    std::vector<std::string> Logged;                         // "{plugins}" stands for the folder
  };
  const std::string cut = "Reason : the file is cut short: ";
  const TCase cases[] = {
      {"ScreenFeed cut at 64 KiB", {{"ScreenFeed.so", FileStart(ScreenFeedModule(), 64 << 10)}}, true,
       {"Plugin file {plugins}/ScreenFeed.so not loaded. " + cut}},
      {"ScreenFeed cut at 1 MiB", {{"ScreenFeed.so", FileStart(ScreenFeedModule(), 1 << 20)}}, true,
       {"Plugin file {plugins}/ScreenFeed.so not loaded. " + cut}},
      {"ScreenFeed cut at 4 MiB", {{"ScreenFeed.so", FileStart(ScreenFeedModule(), 4 << 20)}}, true,
       {"Plugin file {plugins}/ScreenFeed.so not loaded. " + cut}},
      {"garbage, empty, text",
       {{"garbage.so", std::string("\x01\x02\x03\xff garbage", 12)}, {"empty.so", ""}, {"notes.so", "see the manual\n"}},
       true,
       {"Plugin file {plugins}/empty.so not loaded. Reason : the file is empty",
        "Plugin file {plugins}/garbage.so not loaded. Reason : not an ELF file",
        "Plugin file {plugins}/notes.so not loaded. Reason : not an ELF file"}},
      {"no plug-in folder", {}, false, {"Plugin folder {plugins} does not exist: no plugin is loaded."}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    const std::string plugins = server.Folder() + "Plugins";
    std::string journal;
    if (test.Folder) journal = InstallTestPlugin(server);
    for (const auto& [name, content] : test.Files) WriteFile(plugins + "/" + name, content);
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log() << server.Stderr();

    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(SampleNp6Order(4711));
    EXPECT_EQ(pos.ReadByte(), kNp6Ack);
    for (std::string line : test.Logged) {
      line.replace(line.find("{plugins}"), 9, plugins);
      EXPECT_TRUE(server.WaitLog(line, "DMPluginManager_Errors_")) << line << "\n" << server.Log("DMPluginManager_");
    }
    if (test.Folder)  // the good plug-in beside the bad files loads and hears of the order
      EXPECT_TRUE(WaitFor([&] { return ReadFile(journal).find(R"("text":"{\"workstationid\":\"1\"}")") != std::string::npos; }))
          << ReadFile(journal);
    ExpectCleanExit(server);
  }
}

// Writes Bytes into File in place: the same file (inode), truncated and written again, as
// `cp` does over an existing file.
void WriteInPlace(const std::string& File, const std::string& Bytes) {
  ASSERT_EQ(fs::hard_link_count(File), 1u) << File << " must be a file of its own, not a link to the build's";
  std::ofstream out(File, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  out.close();
  ASSERT_TRUE(out) << File;
}

// A module refused at load makes the start incomplete, as a port not yet taken does: the
// start line names it, in the log and on stderr. The next SIGUSR1 or SIGHUP loads it
// again, and once it is sound the displays light up.
TEST(KorvaServerTest, ARefusedModuleMakesTheStartIncompleteAndIsLoadedAgainAtTheNextStartRequest) {
  struct TCase {
    const char* Name;
    std::string Refused;  // the file's bytes
    std::string Reason;   // in the start line; "{module}" stands for the module's file
    int Signal;
  };
  const TCase cases[] = {
      {"another build, SIGUSR1", ReadFile(TestModuleFile(TestModule::OtherBuild)),
       std::string("the module comes from another build: its build stamp is ") + OtherBuildStamp, SIGUSR1},
      {"cut short, SIGHUP", FileStart(ScreenFeedModule(), 1 << 20), "the file is cut short: ", SIGHUP},
      {"an unresolved symbol, SIGUSR1", ReadFile(TestModuleFile(TestModule::Unresolved)),
       "{module}: undefined symbol: korva_test_plugin_unresolved", SIGUSR1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
    const std::string module = server.Folder() + "Plugins/ScreenFeed.so";
    fs::remove(module);  // a link to the build's module: never written through
    WriteFile(module, test.Refused);
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
    std::string reason = test.Reason;
    if (const size_t at = reason.find("{module}"); at != std::string::npos) reason.replace(at, 8, module);
    const std::string incomplete =
        "KorvaServer started. The start is incomplete, not running yet: plugin module " + module + " (" + reason;
    EXPECT_TRUE(server.WaitLog(incomplete, "frmMain_Errors_")) << server.Log();
    EXPECT_TRUE(WaitFor([&] { return server.Stderr().find(incomplete) != std::string::npos; })) << server.Stderr();

    // The sound module in its place, by a rename as an upgrade does.
    fs::copy_file(ScreenFeedModule(), module + ".new");
    fs::rename(module + ".new", module);
    server.Signal(test.Signal);
    ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
    EXPECT_TRUE(server.WaitLog("Plugin CODPlugin loaded from " + module, "DMPluginManager_"))
        << server.Log("DMPluginManager_");
    EXPECT_EQ(CountOf(server.Log(), "The start is incomplete"), 1u) << server.Log();
    ASSERT_TRUE(displays.WaitStarted()) << server.Log("DMPluginManager_");
    TWsClient display;
    displays.Connect(display, "/genericapp");
    EXPECT_TRUE(displays.ShowsOrder(display, 4711));
    ExpectCleanExit(server);
  }
}

// The server runs its modules from private copies: a module file written in place while
// it runs (another build copied over it with `cp`) changes nothing of what runs, and the
// next reload (SIGHUP) loads the file as it is then; a file the server would refuse (of
// another build) leaves the module loaded before running, and the start line names it.
TEST(KorvaServerTest, AModuleWrittenInPlaceLeavesTheServerServingAndTheNextReloadLoadsIt) {
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  const std::string module = server.Folder() + "Plugins/ScreenFeed.so";
  fs::remove(module);  // a file of its own, not a link to the build's module
  fs::copy_file(ScreenFeedModule(), module);
  const std::string screenFeed = ReadFile(module);
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
  ASSERT_TRUE(displays.WaitStarted());
  TWsClient display;
  displays.Connect(display, "/genericapp");
  ASSERT_TRUE(displays.ShowsOrder(display, 1001));

  // A module of another build written over it in place: the display keeps being served by
  // the code loaded before, and the reload keeps that code too.
  WriteInPlace(module, ReadFile(TestModuleFile(TestModule::OtherBuild)));
  EXPECT_TRUE(displays.ShowsOrder(display, 1002));
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
  const std::string kept = "KorvaServer started. The start is incomplete, not running yet: plugin module " + module +
                           " (the module comes from another build: its build stamp is " + OtherBuildStamp;
  EXPECT_TRUE(server.WaitLog(kept, "frmMain_Errors_")) << server.Log();
  EXPECT_TRUE(server.WaitLog("; the module loaded before runs on", "DMPluginManager_"));
  TWsClient after;
  displays.Connect(after, "/genericapp");
  EXPECT_TRUE(displays.ShowsOrder(after, 1003));

  // Another module (the test plug-in) written over it: the reload loads what the file holds
  // now, and the test plug-in journals beside it.
  WriteInPlace(module, ReadFile(TestModuleFile(TestModule::Plain)));
  EXPECT_TRUE(displays.ShowsOrder(after, 1004));
  const std::string journal = server.Folder() + "Plugins/ScreenFeed.journal";
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 3)) << server.Log();
  EXPECT_TRUE(server.WaitLog("Plugin TestPlugin loaded from " + module, "DMPluginManager_"))
      << server.Log("DMPluginManager_");
  EXPECT_NE(ReadFile(journal).find("\"event\":\"start\""), std::string::npos) << ReadFile(journal);

  // ScreenFeed written back in place while the test plug-in runs, then reloaded: the
  // displays are served again.
  WriteInPlace(module, screenFeed);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 4)) << server.Log();
  EXPECT_TRUE(server.WaitLog("Plugin CODPlugin loaded from " + module, "DMPluginManager_"));
  TWsClient again;
  displays.Connect(again, "/genericapp");
  EXPECT_TRUE(displays.ShowsOrder(again, 1005));
  EXPECT_EQ(CountOf(server.Log(), "The start is incomplete"), 1u) << server.Log();
  ExpectCleanExit(server);
}

// Failures that leave displays dark or orders unseen reach the journal (stderr), not only
// the log files, once per cause: a restart that meets one again writes it no more.
TEST(KorvaServerTest, FailuresThatLeaveDisplaysDarkReachStderrOncePerCause) {
  enum class TCause { CutShort, OtherBuild, DisplayPortHeld, LowDescriptorLimit };
  struct TCase {
    const char* Name;
    TCause Cause;
    std::string Line;  // "{plugins}" stands for the plug-in folder, "{display}" for the display port
  };
  const TCase cases[] = {
      {"ScreenFeed.so cut short", TCause::CutShort,
       "Plugin file {plugins}/ScreenFeed.so not loaded. Reason : the file is cut short"},
      {"ScreenFeed.so of another build", TCause::OtherBuild,
       std::string("Plugin file {plugins}/ScreenFeed.so not loaded. Reason : the module comes from another build: "
                   "its build stamp is ") + OtherBuildStamp + ", the server's "},
      {"display port held", TCause::DisplayPortHeld, "ScreenFeed: Display port {display} cannot be listened on"},
      {"low descriptor limit", TCause::LowDescriptorLimit, "CODPlugin on port {display}: Connections capped at "},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TServerProcess server;
    TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
    const std::string plugins = server.Folder() + "Plugins";
    const std::string module = plugins + "/ScreenFeed.so";
    boost::asio::io_context context;
    std::optional<boost::asio::ip::tcp::acceptor> holder;
    switch (test.Cause) {
      case TCause::CutShort:
        fs::remove(module);  // a link to the build's module: never written through
        WriteFile(module, FileStart(ScreenFeedModule(), 64 << 10));
        break;
      case TCause::OtherBuild:
        fs::remove(module);
        fs::copy_file(TestModuleFile(TestModule::OtherBuild), module);
        break;
      case TCause::DisplayPortHeld:
        holder.emplace(context, boost::asio::ip::tcp::endpoint{boost::asio::ip::tcp::v4(), displays.Port()});
        break;
      case TCause::LowDescriptorLimit:
        server.SetDescriptorLimit(512);
        break;
    }
    std::string line = test.Line;
    if (const size_t at = line.find("{plugins}"); at != std::string::npos) line.replace(at, 9, plugins);
    if (const size_t at = line.find("{display}"); at != std::string::npos)
      line.replace(at, 9, std::to_string(displays.Port()));
    server.Start();
    ASSERT_TRUE(server.WaitLog(kStarted)) << server.Log();
    EXPECT_TRUE(WaitFor([&] { return server.Stderr().find(line) != std::string::npos; })) << line << "\n"
                                                                                          << server.Stderr();
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Log();
    EXPECT_EQ(CountOf(server.Stderr(), line), 1u) << server.Stderr();
    ExpectCleanExit(server);
  }
}

// A plug-in's request is relayed to the plug-ins on the main loop and returns their answer;
// a stop while a request waits for the loop ends that request with an empty response
// instead of waiting for it (the module's stop joins the thread that waits).
TEST(KorvaServerTest, PluginRequestsAreRelayedAndAStopNeverWaitsForAWaitingOne) {
  TServerProcess server;
  server.InstallPlugin(KORVA_RELAY_PLUGIN);
  const std::string journal = server.Folder() + "Plugins/" + fs::path(KORVA_RELAY_PLUGIN).stem().string() + ".journal";
  server.Start();
  // The first start: the module's request "block" posts a restart and lets "late" wait
  // behind it. The restart must not wait for "late" (which waits for the restart).
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2, "frmMain_", std::chrono::milliseconds(15000)))
      << server.Log() << ReadFile(journal);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(journal).find("hello: [") != std::string::npos; }));
  const std::string lines = ReadFile(journal);
  // The two threads of the first start write in either order, both before the stop ends.
  EXPECT_TRUE(InOrder(lines, {"relayed block as {\"lparam\"", "block: [echo:block]", "stopped", "relayed hello",
                              "hello: [echo:hello]"}))
      << lines;
  EXPECT_TRUE(InOrder(lines, {"late: []", "stopped"})) << lines;
  EXPECT_EQ(lines.find("relayed late"), std::string::npos) << lines;
  EXPECT_TRUE(WaitFor([&] { return InOrder(server.Log(), {"Plugin grid : 0 | RelayPlugin | ", " | Yes | Yes"}); }))
      << server.Log();
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
