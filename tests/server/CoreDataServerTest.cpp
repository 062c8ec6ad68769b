// The core data store of the running server under the faults an operator's years bring:
// another program holding a lock on Data/coredata.db3, a store file the service may not
// write, a restart while the store is locked. Readings come from a real SOAP sensor
// client; what was stored is read back with the sqlite3 tool after the server ended.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/SoapCalls.h"
#include "support/SmallDisk.h"
#include "support/SqliteLock.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kSensor[] = "LANE";
// The pace of the sensor client: 20 readings a second, one call at a time.
constexpr auto kReadingPace = 50ms;

std::string Database(const TServerProcess& Server) { return Server.DataFolder() + "Data/coredata.db3"; }

// The raw values of the readings stored (the server has ended).
std::set<uint32_t> StoredValues(const std::string& Database) {
  return SqliteNumbers(Database, "select RawValue from ChannelData");
}

// A sensor client writing one reading at a time, each with a new value; it keeps every
// answer.
class TSensorClient {
 public:
  explicit TSensorClient(uint16_t Port) : FPort(Port) {}

  std::string Write() {
    const uint32_t value = FNext++;
    FCallStart = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string answer;
    try {
      answer = SoapWriteSensorData(FPort, kSensor, {{1, value}});
    } catch (const std::exception& e) {  // the service is down (a restart): not stored
      answer = std::string("no answer: ") + e.what();
    }
    FCallStart = 0;
    std::lock_guard lock(FLock);
    FAnswers[value] = answer;
    return answer;
  }
  // True while a call has been waiting for its answer for at least Span.
  bool WaitingFor(std::chrono::milliseconds Span) const {
    const auto start = FCallStart.load();
    return start != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - start >=
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(Span).count();
  }
  // Writes at the client's pace for Span; returns how many were answered "0".
  size_t WriteFor(std::chrono::milliseconds Span) {
    size_t accepted = 0;
    for (const auto end = std::chrono::steady_clock::now() + Span; std::chrono::steady_clock::now() < end;) {
      accepted += Write() == "0";
      std::this_thread::sleep_for(kReadingPace);
    }
    return accepted;
  }
  std::map<uint32_t, std::string> Answers() const {
    std::lock_guard lock(FLock);
    return FAnswers;
  }

 private:
  const uint16_t FPort;
  std::atomic<uint32_t> FNext{0};
  std::atomic<std::chrono::steady_clock::rep> FCallStart{0};  // of the call in progress; 0: none
  mutable std::mutex FLock;  // guards FAnswers
  std::map<uint32_t, std::string> FAnswers;
};

// The readings answered "0" that are not in the file (the server has ended).
std::vector<uint32_t> AcceptedAndLost(const TSensorClient& Client, const std::string& Database) {
  const std::set<uint32_t> stored = StoredValues(Database);
  std::vector<uint32_t> lost;
  for (const auto& [value, answer] : Client.Answers())
    if (answer == "0" && !stored.count(value)) lost.push_back(value);
  return lost;
}

// Every reading answered "0" was stored; returns how many were answered "0".
size_t ExpectEveryAcceptedReadingStored(const TSensorClient& Client, const std::string& Database) {
  for (const uint32_t value : AcceptedAndLost(Client, Database))
    ADD_FAILURE() << "reading " << value << " was answered 0 and lost";
  size_t accepted = 0;
  for (const auto& [value, answer] : Client.Answers()) accepted += answer == "0";
  return accepted;
}

// Writes at the client's pace on a thread of its own until the object goes.
class TSensorWriting {
 public:
  explicit TSensorWriting(TSensorClient& Client)
      : FThread([&Client](std::stop_token Stop) {
          while (!Stop.stop_requested()) {
            Client.Write();
            std::this_thread::sleep_for(kReadingPace);
          }
        }) {}

 private:
  std::jthread FThread;
};

// The milliseconds of the day at which the first line of Log holding Text was logged.
int64_t LoggedAt(const std::string& Log, const std::string& Text) {
  const size_t at = Log.find(Text);
  if (at == std::string::npos) return -1;
  const size_t line = Log.rfind('\n', at) == std::string::npos ? 0 : Log.rfind('\n', at) + 1;
  const std::string stamp = Log.substr(line, 9);  // hhnnsszzz
  return ((std::stoll(stamp.substr(0, 2)) * 60 + std::stoll(stamp.substr(2, 2))) * 60 + std::stoll(stamp.substr(4, 2))) *
             1000 +
         std::stoll(stamp.substr(6, 3));
}

void StartWithSensor(TServerProcess& Server) {
  Server.Start({"-autostart"});
  ASSERT_TRUE(Server.WaitLog(kStarted)) << Server.Stderr();
  ASSERT_EQ(SoapRegisterSensor(Server.SoapPort(), kSensor, "Drive lane", {{1, "Loop1"}}), kSensor);
}

// Another program takes the write lock while a sensor client writes 20 readings a second:
// the readings answered 0 before the writer was seen held up are kept and written once the
// lock goes; then a reading waits for its commit and is answered -1 (the lock goes once one
// has been); afterwards every reading is answered 0 and stored again.
TEST(CoreDataServerTest, AWriteLockOfAnotherProgramLosesNoReadingAnsweredZero) {
  TServerProcess server;
  StartWithSensor(server);
  TSensorClient client(server.SoapPort());
  const size_t acceptedBefore = client.WriteFor(500ms);
  EXPECT_EQ(acceptedBefore, client.Answers().size());

  TSqliteLock lock(Database(server));
  const size_t before = client.Answers().size();
  size_t acceptedDuringLock = 0;
  const bool refused = WaitFor([&] {
    const std::string answer = client.Write();
    acceptedDuringLock += answer == "0";
    if (answer == "-1") return true;
    std::this_thread::sleep_for(kReadingPace);
    return false;
  });
  const size_t writesDuringLock = client.Answers().size() - before;
  lock.Release();
  EXPECT_TRUE(refused) << "no reading waited for its commit: " << acceptedDuringLock << " of " << writesDuringLock
                       << " answered 0 while the lock was held";
  ASSERT_TRUE(WaitFor([&] { return client.Write() == "0"; }));
  const size_t afterLock = client.Answers().size();
  const size_t acceptedAfterLock = client.WriteFor(500ms);
  EXPECT_EQ(acceptedAfterLock, client.Answers().size() - afterLock);
  ExpectCleanExit(server);

  const size_t accepted = ExpectEveryAcceptedReadingStored(client, Database(server));
  std::cout << "lock held until a reading was answered -1: " << acceptedDuringLock << " of " << writesDuringLock
            << " readings answered 0 (all written after the lock), " << accepted << " answered 0 in all\n";
}

// Once a store that could not open has opened by itself: every reading written for a while
// after it is answered 0 (the one answered -1 while it was shut excepted), and after the
// end of the program every reading answered 0 is in the file.
void ExpectStoredOnceOpened(TServerProcess& Server, TSensorClient& Client, std::chrono::milliseconds For) {
  ASSERT_TRUE(Server.WaitLog("CoreData controller started after", "CoreData_"));
  const size_t accepted = Client.WriteFor(For);
  EXPECT_EQ(accepted, Client.Answers().size() - 1);
  ExpectCleanExit(Server);
  ExpectEveryAcceptedReadingStored(Client, Database(Server));
}

// A file locked by another program before the server ever opened it (a rollback-journal
// file in an exclusive transaction keeps readers out too): the start says the store did
// not start, readings are answered -1, and once the lock goes the store opens by itself
// and readings are stored again.
TEST(CoreDataServerTest, AStoreLockedAtTheStartOpensByItselfOnceTheLockGoes) {
  TServerProcess server;
  fs::create_directories(server.DataFolder() + "Data");
  ASSERT_EQ(RunCommand({"sqlite3", Database(server), "PRAGMA journal_mode=DELETE; create table Probe (x)"}).ExitCode, 0);
  TSqliteLock lock(Database(server), "BEGIN EXCLUSIVE");
  StartWithSensor(server);
  EXPECT_TRUE(server.WaitLog("Error starting CoreData controller. Reason : database is locked", "CoreData_"));
  EXPECT_NE(server.Log().find("   * CoreDataController did not start; opening it is tried again"), std::string::npos);
  EXPECT_EQ(server.Log().find("   * CoreDataController started."), std::string::npos);
  TSensorClient client(server.SoapPort());
  EXPECT_EQ(client.Write(), "-1");

  lock.Release();
  ExpectStoredOnceOpened(server, client, 500ms);
}

// A restart (SIGHUP) while another program holds the lock and readings wait for it: the
// stop gives the lock up (a stop that waited for it would never end) and keeps what waited
// for the next start, the store opens again at once (the lock does not keep a file in WAL
// mode shut), and once the lock goes readings are stored again.
TEST(CoreDataServerTest, ARestartWithTheStoreLockedGivesTheLockUpAndStoresAgainOnceItGoes) {
  TServerProcess server;
  StartWithSensor(server);
  TSensorClient client(server.SoapPort());
  TSqliteLock lock(Database(server));
  std::atomic<bool> writing{true};
  std::thread sensor([&] {
    while (writing) {
      client.Write();
      std::this_thread::sleep_for(kReadingPace);
    }
  });
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& [value, answer] : client.Answers())
      if (answer == "-1") return true;
    return false;
  })) << "no reading waited for the lock";
  // The stop comes while a call waits for the writer.
  ASSERT_TRUE(WaitFor([&] { return client.WaitingFor(300ms); }));

  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLog("KorvaServer has stopped."));
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2));
  const std::string log = server.Log();
  int64_t took = LoggedAt(log, "KorvaServer has stopped.") - LoggedAt(log, "Stopping KorvaServer...");
  if (took < 0) took += 24 * 3600 * 1000;  // across midnight
  std::cout << "stop with the store locked and readings waiting took " << took << " ms\n";
  ::testing::Test::RecordProperty("StopWithTheStoreLockedMs", std::to_string(took));
  EXPECT_EQ(CountOf(log, "   * CoreDataController started."), 2u);
  EXPECT_TRUE(server.WaitLog("they are written at the next start", "CoreData_"));

  lock.Release();
  writing = false;
  sensor.join();
  ASSERT_TRUE(WaitFor([&] { return client.Write() == "0"; }));
  ExpectCleanExit(server);
  ExpectEveryAcceptedReadingStored(client, Database(server));
}

// A store file the service user may not write (mode 0444) is seen when the store opens:
// logged, readings answered -1 from the first; once the mode is mended the store opens by
// itself.
TEST(CoreDataServerTest, AReadOnlyStoreIsSeenAtTheStartAndOpensOnceWritable) {
  TServerProcess first;
  first.SetFileModesEnforced();
  first.Start({"-autostart"});
  ASSERT_TRUE(first.WaitLog(kStarted)) << first.Stderr();
  ExpectCleanExit(first);
  fs::permissions(Database(first), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  TServerProcess server(first.Folder(), first.DataFolder());
  server.SetFileModesEnforced();
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Stderr();
  ASSERT_EQ(SoapRegisterSensor(server.SoapPort(), kSensor, "Drive lane", {{1, "Loop1"}}), kSensor);
  EXPECT_TRUE(server.WaitLog("cannot be written (read-only)", "CoreData_Errors_"));
  TSensorClient client(server.SoapPort());
  EXPECT_EQ(client.Write(), "-1") << "the first reading of the start was answered as stored";

  fs::permissions(Database(first), fs::perms::owner_write, fs::perm_options::add);
  ExpectStoredOnceOpened(server, client, 300ms);
}

// The prune docs/operations.md gives the operator, run as written against a running server
// while a sensor client writes: the old readings and their channel values go in several
// passes, every reading answered 0 meanwhile is stored, and the file stays whole.
TEST(CoreDataServerTest, TheDocumentedPruneRunsBesideTheServerAndLosesNoNewReading) {
  constexpr int kOldReadings = 12000;  // three passes of 5,000
  std::string prune;
  {
    std::istringstream doc(ReadFile(KORVA_OPERATIONS_DOC));
    for (std::string line; std::getline(doc, line);)
      if (line.rfind("while n=$(sqlite3", 0) == 0) prune = line;
  }
  ASSERT_FALSE(prune.empty()) << "no prune command in docs/operations.md";

  TServerProcess first;
  first.Start({"-autostart"});
  ASSERT_TRUE(first.WaitLog(kStarted)) << first.Stderr();
  ExpectCleanExit(first);
  const std::string history =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOldReadings) +
      ") INSERT INTO SensorData SELECT i, 'LANE', '2020-06-01 12:00:00.000', 'Drive lane' FROM n;"
      "INSERT INTO ChannelData SELECT ID, 1, 1000000 + ID, 0 FROM SensorData;";
  ASSERT_EQ(RunCommand({"sqlite3", Database(first), history}).ExitCode, 0);

  TServerProcess server(first.Folder(), first.DataFolder());
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Stderr();
  ASSERT_EQ(SoapRegisterSensor(server.SoapPort(), kSensor, "Drive lane", {{1, "Loop1"}}), kSensor);
  TSensorClient client(server.SoapPort());
  std::atomic<bool> writing{true};
  std::thread sensor([&] {
    while (writing) {
      client.Write();
      std::this_thread::sleep_for(kReadingPace);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return client.Answers().size() >= 5; }));
  const auto start = std::chrono::steady_clock::now();
  const CommandResult pruned = RunCommand({"sh", "-c", "cd '" + server.DataFolder() + "' && before=2021-01-01 && " + prune});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const size_t before = client.Answers().size();
  ASSERT_TRUE(WaitFor([&] { return client.Answers().size() >= before + 5; }));
  writing = false;
  sensor.join();
  EXPECT_EQ(pruned.ExitCode, 0) << pruned.Output;
  ExpectCleanExit(server);

  const CommandResult left = RunCommand({"sqlite3", Database(server),
                                         "select count(*) from SensorData where Timestamp < '2021';"
                                         "select count(*) from ChannelData where RawValue >= 1000000;"
                                         "select count(*) from ChannelData where ID not in (select ID from SensorData);"
                                         "PRAGMA integrity_check;"});
  EXPECT_EQ(left.Output, "0\n0\n0\nok\n");
  const size_t accepted = ExpectEveryAcceptedReadingStored(client, Database(server));
  EXPECT_GT(accepted, 0u);
  std::cout << "pruned " << kOldReadings << " readings in " << took.count() << " ms while " << accepted << " of "
            << client.Answers().size() << " new readings were answered 0 (all stored)\n";
}

// The store file deleted while a sensor client writes (alone, or with its WAL and shared
// memory files): the loss is logged, a new store is opened at once, and every reading
// answered 0 from the deletion on is in the new file.
TEST(CoreDataServerTest, AStoreFileDeletedWhileRunningLosesNoReadingAnsweredZero) {
  const std::vector<std::vector<std::string>> cases = {{""}, {"", "-wal", "-shm"}};
  for (const auto& suffixes : cases) {
    SCOPED_TRACE(std::to_string(suffixes.size()) + " file(s) deleted");
    TServerProcess server;
    StartWithSensor(server);
    TSensorClient client(server.SoapPort());
    size_t deletedAt = 0;
    {
      TSensorWriting writing(client);
      ASSERT_TRUE(WaitFor([&] { return client.Answers().size() >= 5; }));
      deletedAt = client.Answers().size() + 1;  // the call in progress may have been written before
      for (const std::string& suffix : suffixes) fs::remove(Database(server) + suffix);
      ASSERT_TRUE(WaitFor([&] {
        const auto answers = client.Answers();
        return std::count_if(answers.upper_bound(static_cast<uint32_t>(deletedAt)), answers.end(),
                             [](const auto& Answer) { return Answer.second == "0"; }) >= 10;
      }));
    }
    EXPECT_TRUE(server.WaitLog("coredata.db3 was deleted or replaced while open: a new store is opened there",
                               "CoreData_Errors_"));
    EXPECT_TRUE(server.WaitLog("A new store is open at ", "CoreData_"));
    ExpectCleanExit(server);
    ASSERT_TRUE(fs::exists(Database(server)));
    std::vector<uint32_t> lost = AcceptedAndLost(client, Database(server));
    std::erase_if(lost, [&](uint32_t Value) { return Value <= deletedAt; });
    EXPECT_TRUE(lost.empty()) << lost.size() << " reading(s) answered 0 after the deletion were lost, the first "
                              << (lost.empty() ? 0 : lost.front());
  }
}

// While a sensor client writes, the store's writes begin to fail (Fill) and the server is
// restarted four times; then they succeed again (Free). The reading queued when the first
// write failed is the only one answered 0 and lost; after each restart readings still wait
// for their commit and are answered -1; once the disk has room they are stored.
void ExpectRestartsWhileWritesFailToLoseOneReadingAtMost(TServerProcess& Server, const std::function<void()>& Fill,
                                                         const std::function<void()>& Free) {
  constexpr int kRestarts = 4;
  StartWithSensor(Server);
  TSensorClient client(Server.SoapPort());
  const size_t accepted = client.WriteFor(300ms);
  ASSERT_EQ(accepted, client.Answers().size());
  Fill();
  const auto refusedSince = [&](size_t Answers) {
    return WaitFor([&] {
      const auto answers = client.Answers();
      return std::any_of(answers.upper_bound(static_cast<uint32_t>(Answers)), answers.end(),
                         [](const auto& Answer) { return Answer.second == "-1"; });
    });
  };
  {
    TSensorWriting writing(client);
    ASSERT_TRUE(refusedSince(0)) << "no reading was refused while writes fail";
    for (int restart = 1; restart <= kRestarts; ++restart) {
      Server.Signal(SIGHUP);
      ASSERT_TRUE(Server.WaitLogCount(kStarted, restart + 1)) << Server.Stderr();
      const size_t started = client.Answers().size() + 1;  // the call in progress may predate the start
      ASSERT_TRUE(refusedSince(started)) << "restart " << restart;
    }
    Free();
    const size_t freed = client.Answers().size() + 1;
    ASSERT_TRUE(WaitFor([&] {
      const auto answers = client.Answers();
      return std::count_if(answers.upper_bound(static_cast<uint32_t>(freed)), answers.end(),
                           [](const auto& Answer) { return Answer.second == "0"; }) >= 3;
    }));
  }
  ExpectCleanExit(Server);
  const std::vector<uint32_t> lost = AcceptedAndLost(client, Database(Server));
  EXPECT_LE(lost.size(), 1u) << "readings answered 0 and lost with " << kRestarts << " restarts: " << lost.size();
  std::cout << kRestarts << " restarts while writes failed: " << lost.size() << " reading(s) answered 0 and lost of "
            << client.Answers().size() << "\n";
}

// Here a trigger fails every insert as a full disk does.
TEST(CoreDataServerTest, RestartsWhileWritesFailLoseNoReadingBeyondTheFailuresOne) {
  TServerProcess server;
  const auto sql = [&](const std::string& Script) {
    const CommandResult result = RunCommand({"sqlite3", "-cmd", ".timeout 10000", Database(server), Script});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
  };
  ExpectRestartsWhileWritesFailToLoseOneReadingAtMost(
      server,
      [&] {
        sql("create trigger Full before insert on SensorData begin select raise(fail, 'database or disk is full'); "
            "end");
      },
      [&] { sql("drop trigger Full"); });
}

// Here the disk of the store (a small tmpfs at Data/) is full: a restart closes the store,
// which frees its write-ahead log's room, so the first write after it may succeed.
TEST(CoreDataServerTest, RestartsOnAFullDiskLoseNoReadingBeyondTheFailuresOne) {
  TServerProcess server;
  server.SetSetting("Settings", "Disk", "MinFreeBytes", "0");  // the store's own failures, not the floor
  TSmallDisk disk(server.DataFolder() + "Data", 16ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Problem();
  ExpectRestartsWhileWritesFailToLoseOneReadingAtMost(
      server, [&] { disk.FillTo(0); }, [&] { disk.Unfill(); });
}

}  // namespace
}  // namespace korva::test
