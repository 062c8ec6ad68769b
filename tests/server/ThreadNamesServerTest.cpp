// The names of the running server's threads, as `top -H` and a debugger show them: the
// real KorvaServer with both plug-ins, after an order went from a POS to a display, a REST
// POS event and a sensor reading came in, so the threads started on demand are there too.
// A thread that names nothing keeps its creator's name: the program's name for one
// started by the main thread, another thread's name otherwise (so the names of one-owner
// threads are counted too).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/WsClient.h"

namespace korva::test {
namespace {

constexpr char kProgram[] = "KorvaServer";

// How many threads carry each name while the server runs: one logger per module (the
// server and its two plug-ins), one of each other named thread, and the two I/O threads
// of each server's runtime (the POS listener, the SOAP server, ScreenFeed's and
// TillGate's HTTP servers), each under its owner's prefix.
const std::map<std::string, size_t> kNamed = {
    {"log", 3},         {"pos-stall", 1},  {"copy-writer", 1}, {"notify", 1},     {"core-data", 1},
    {"scheduler", 1},   {"cod-clean", 1},  {"sensor-tpl", 1},  {"lane-notify", 1}, {"tillgate-q", 1},
    {"cod-sensor", 1},
    {"pos-io-1", 1},    {"pos-io-2", 1},   {"soap-io-1", 1},   {"soap-io-2", 1},   {"cod-io-1", 1},
    {"cod-io-2", 1},    {"tg-io-1", 1},    {"tg-io-2", 1},
};

// Threads started on demand, numbered in the order they start ("<family>-N"): the
// servers' handler threads, ScreenFeed's send threads and the scheduled tasks' jobs.
const std::vector<std::string> kNumberedFamilies = {"pos-work", "soap-work", "cod-work", "tg-work", "cod-send", "job"};
// Threads that come and go: one per external process the server no longer watches, and the
// memory give-back after a large document or a burst.
const std::vector<std::string> kTransient = {"proc-reap", "mem-return"};

bool IsNumberedName(const std::string& Name) {
  for (const std::string& family : kNumberedFamilies) {
    if (Name.size() <= family.size() + 1 || Name.compare(0, family.size(), family) != 0 || Name[family.size()] != '-')
      continue;
    const std::string number = Name.substr(family.size() + 1);
    if (number.front() != '0' && number.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  return false;
}

bool IsKnownName(const std::string& Name) {
  return kNamed.contains(Name) || IsNumberedName(Name) ||
         std::find(kTransient.begin(), kTransient.end(), Name) != kTransient.end();
}

std::string Listing(const std::vector<TThreadName>& Threads) {
  std::ostringstream text;
  for (const TThreadName& thread : Threads) text << "  " << thread.Id << " \"" << thread.Name << "\"\n";
  return text.str();
}

class ThreadNamesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t tillGatePort = Server.InstallTillGate(KORVA_TILLGATE_MODULE);
    // A scheduled task, so that the scheduler runs; first due in 12 hours.
    const std::time_t later = std::time(nullptr) + 12 * 3600;
    std::tm local{};
    localtime_r(&later, &local);
    char firstRun[16];
    std::strftime(firstRun, sizeof firstRun, "%H:%M:%S", &local);
    Server.SetSetting("ScheduledTasks", "TaskList", "LogBackup", "LogBackupParams");
    Server.SetSettingsGroup("ScheduledTasks", "TaskParams", "LogBackupParams",
                            {{"ActionType", "atMethod"}, {"ActionName", "BackupLogFiles"},
                             {"ActionParams", "HistoryLength=7"}, {"RunInterval", "24 h"}, {"FirstRun", firstRun}});
    Server.Start();
    ASSERT_TRUE(Displays.WaitStarted()) << Server.Log() << Server.Stderr();
    ASSERT_TRUE(Server.WaitAccepting(tillGatePort));

    TWsClient display;
    Displays.Connect(display, "/genericapp");
    TPosClient pos;
    pos.Connect(Server.PosPort());
    pos.SendFrame(SampleNp6Order(4711, "1"));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    bool displayed = false;
    while (const auto text = display.Next()) {
      displayed = text->find("\"OrderNumber\":\"4711\"") != std::string::npos;
      if (displayed) break;
    }
    ASSERT_TRUE(displayed) << "the order reached its display";
    const TCurlReply reply = Curl("POST", "http://127.0.0.1:" + std::to_string(tillGatePort) + "/page_changed",
                                  R"({"PageIdentifier":"Main"})");
    ASSERT_EQ(reply.Status, 200u) << reply.Output;
    ASSERT_EQ(SoapRegisterSensor(Server.SoapPort(), "LANE", "Drive lane", {{1, "Loop1"}}), "LANE");
    ASSERT_EQ(SoapWriteSensorData(Server.SoapPort(), "LANE", {{1, 3}}), "0");
    Threads = ThreadNames(Server.Pid());
  }

  // The threads other than the main one that carry the program's name or none.
  std::vector<TThreadName> Unnamed() const {
    std::vector<TThreadName> unnamed;
    for (const TThreadName& thread : Threads)
      if (thread.Id != Server.Pid() && (thread.Name.empty() || thread.Name == kProgram)) unnamed.push_back(thread);
    return unnamed;
  }

  TServerProcess Server;
  TScreenFeedDisplays Displays{Server, {{"GenericApp", "1"}}};
  std::vector<TThreadName> Threads;  // of the server once it served
};

TEST_F(ThreadNamesServerTest, EachComponentThreadCarriesItsNameAndTheMainThreadTheProgramsName) {
  std::map<std::string, size_t> counted;
  for (const TThreadName& thread : Threads) {
    if (thread.Id == Server.Pid()) {
      EXPECT_EQ(thread.Name, kProgram) << "pidof and pkill find the server by its main thread's name";
      continue;
    }
    if (kNamed.contains(thread.Name)) ++counted[thread.Name];
  }
  for (const auto& [name, count] : kNamed) EXPECT_EQ(counted[name], count) << name << "\n" << Listing(Threads);
}

// Every thread's name is one of the known ones: a runtime or pool without its owner's
// prefix ("io-1", "work-3") or a thread named by nobody would leave `top -H` guessing.
TEST_F(ThreadNamesServerTest, EveryThreadCarriesAKnownName) {
  std::vector<TThreadName> unknown;
  for (const TThreadName& thread : Threads)
    if (thread.Id != Server.Pid() && !IsKnownName(thread.Name)) unknown.push_back(thread);
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " threads with names outside the known set:\n"
                               << Listing(unknown) << "all threads:\n"
                               << Listing(Threads);
  // The handler threads the HTTP requests above ran on carry their server's prefix.
  for (const char* family : {"soap-work-1", "tg-work-1"}) {
    const bool present = std::any_of(Threads.begin(), Threads.end(),
                                     [&](const TThreadName& thread) { return thread.Name == family; });
    EXPECT_TRUE(present) << family << "\n" << Listing(Threads);
  }
}

TEST_F(ThreadNamesServerTest, NoThreadButTheMainOneCarriesTheProgramsNameOrNone) {
  const std::vector<TThreadName> unnamed = Unnamed();
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " of " << Threads.size() << " threads unnamed:\n"
                               << Listing(unnamed) << "all threads:\n"
                               << Listing(Threads);
}

}  // namespace
}  // namespace korva::test
