// The logs of the running server under what a year brings: a Logs folder it may not
// write, and a peer that floods it with documents that each log.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "common/LogBudget.h"
#include "support/PosClient.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/SoapCalls.h"
#include "support/TempFolder.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStarted[] = "KorvaServer started.";

// Sends Count NP6 orders on one connection, each acknowledged before the next.
void SendOrders(uint16_t Port, int First, int Count) {
  TPosClient pos;
  pos.Connect(Port);
  for (int i = First; i < First + Count; ++i) {
    pos.SendFrame(SampleNp6Order(i));
    ASSERT_EQ(pos.ReadByte(), kNp6Ack) << "order " << i;
  }
}

// Sets the mode of the Logs folder and of every file in it.
void SetLogsMode(const std::string& Folder, fs::perms Files, fs::perms Logs) {
  for (const auto& entry : fs::directory_iterator(Folder + "Logs"))
    if (entry.is_regular_file()) fs::permissions(entry.path(), Files);
  fs::permissions(Folder + "Logs", Logs);
}

// A Logs folder the service may not write: the server serves on, says so on standard
// error (the service's journal) with the file and the reason, and writes its logs again
// once it may. (When the recovery is told: LoggerManagerTest, on a clock of its own.)
TEST(LogsServerTest, LogsThatCannotBeWrittenAreToldOnStandardErrorAndAreWrittenAgain) {
  TServerProcess server;
  server.SetFileModesEnforced();
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  SetLogsMode(server.DataFolder(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
              fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);

  SendOrders(server.PosPort(), 1, 3);  // acknowledged: the server serves on
  EXPECT_TRUE(WaitFor([&] { return server.Stderr().find("cannot write the log file ") != std::string::npos; }))
      << server.Stderr();
  EXPECT_NE(server.Stderr().find("Permission denied; log lines are lost until they can be written again"),
            std::string::npos)
      << server.Stderr();

  SetLogsMode(server.DataFolder(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  SendOrders(server.PosPort(), 4, 1);
  EXPECT_TRUE(server.WaitLog("Order entry created for order 4", "OrdersAdapter_"));
  ExpectCleanExit(server);
}

// The Logs folder removed while the server runs: the next line makes it again, the
// journal hears of it, and the logs go on.
TEST(LogsServerTest, ALogsFolderRemovedWhileRunningIsMadeAgain) {
  TServerProcess server;
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  SendOrders(server.PosPort(), 1, 1);
  ASSERT_TRUE(server.WaitLog("Order entry created for order 1", "OrdersAdapter_"));
  fs::remove_all(server.DataFolder() + "Logs");
  SendOrders(server.PosPort(), 2, 1);
  EXPECT_TRUE(server.WaitLog("Order entry created for order 2", "OrdersAdapter_")) << server.Stderr();
  EXPECT_NE(server.Stderr().find("the log folder " + server.DataFolder() + "Logs was missing and has been made again"),
            std::string::npos)
      << server.Stderr();
  ExpectCleanExit(server);
}

// The lines of one daily log file that its budget counted (complete lines; the count
// lines the budget adds are not counted against it): their bytes, and the milliseconds
// from the earliest line's time to the latest's.
struct TBudgetedLines {
  uintmax_t Bytes = 0;
  int64_t SpanMs = 0;
};

TBudgetedLines BudgetedLines(const std::string& Content) {
  TBudgetedLines lines;
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (size_t at = 0, end; (end = Content.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(Content.data() + at, end + 1 - at);
    if (line.find(" : Log budget spent: ") != std::string_view::npos) continue;
    lines.Bytes += line.size();
    // hhnnsszzz, then a blank; a line of an entry that spans lines has no time.
    if (line.size() < 10 || line[9] != ' ' ||
        !std::all_of(line.begin(), line.begin() + 9, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto number = [&](size_t From, size_t Count) { return std::stoll(std::string(line.substr(From, Count))); };
    const int64_t ms = ((number(0, 2) * 60 + number(2, 2)) * 60 + number(4, 2)) * 1000 + number(6, 3);
    first = std::min(first, ms);
    last = std::max(last, ms);
  }
  if (last >= first) lines.SpanMs = last - first;
  return lines;
}

// Sends Count (at least 2) orders on each of Connections POS connections at once
// (workstations 1 to Connections), numbered from First on. Returns for each connection the
// number of its last order but one: the server reads a connection's next document only once
// it has handled the last (an acknowledgement does not wait for that), so every line that
// order logged while handled has been logged once the orders were acknowledged.
std::vector<int> SendOrdersAtOnce(uint16_t Port, int First, int Count, int Connections) {
  std::vector<int> handled;
  std::vector<std::thread> senders;
  for (int c = 0; c < Connections; ++c) {
    const int from = First + c * Count;
    handled.push_back(from + Count - 2);
    senders.emplace_back([=] {
      TPosClient pos;
      pos.Connect(Port);
      for (int i = from; i < from + Count; ++i) {
        pos.SendFrame(SampleNp6Order(i, std::to_string(c + 1)));
        ASSERT_EQ(pos.ReadByte(), kNp6Ack) << "order " << i;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  return handled;
}

// Writes a line to the SOAP log and waits for it: the logger writes the lines of every log
// on one thread, in the order they came, so once it is written every line logged before
// it has been written or dropped.
class TLogFlush {
 public:
  explicit TLogFlush(TServerProcess& Server) : FServer(Server) {}
  bool operator()() {
    EXPECT_EQ(SoapReturn(FServer.SoapPort(), "NoSuchOperation", "").rfind("fault: ", 0), 0u);
    return FServer.WaitLogCount("SOAP fault for ", ++FFlushes, "WebController_");
  }

 private:
  TServerProcess& FServer;
  size_t FFlushes = 0;
};

constexpr int kFloodConnections = 4;
constexpr int kFloodRound = 125;  // orders a connection sends in a round

// Rounds of orders from the flood's connections until the order log's budget refuses
// lines (a handled order of the round then misses its lines), at most some six times the
// orders whose lines fill the budget; Sent counts the orders sent.
void FloodUntilTheBudgetRefuses(TServerProcess& Server, TLogFlush& Flush, int& Sent) {
  constexpr int kMostRounds = 40;
  for (bool refusing = false; !refusing;) {
    ASSERT_LT(Sent, kMostRounds * kFloodRound * kFloodConnections)
        << "the order log took every line of " << Sent << " orders";
    const std::vector<int> handled = SendOrdersAtOnce(Server.PosPort(), Sent + 1, kFloodRound, kFloodConnections);
    Sent += kFloodRound * kFloodConnections;
    ASSERT_TRUE(Flush());
    const std::string text = Server.Log("OrdersAdapter_");
    for (int order : handled)
      refusing |= text.find("Order entry created for order " + std::to_string(order) + " /") == std::string::npos;
  }
}

// A peer that floods the POS port with orders, each of which logs about ten lines: the
// order log grows by at most its budget a minute, and once the minute is over one line
// counts what was dropped. Every order is still acknowledged and kept.
TEST(LogsServerTest, AFloodOfOrdersGrowsItsLogByAtMostItsBudgetAMinute) {
  TServerProcess server;
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  TLogFlush flushLogs(server);
  int sent = 0;
  ASSERT_NO_FATAL_FAILURE(FloodUntilTheBudgetRefuses(server, flushLogs, sent));
  SendOrdersAtOnce(server.PosPort(), sent + 1, 250, kFloodConnections);  // beyond the budget
  sent += 250 * kFloodConnections;
  // The window the budget refuses lines in ends within a minute from here.
  const auto countDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(LogBudgetWindowMs) + kExpectedWithin;
  ASSERT_TRUE(flushLogs());

  // Each daily file (the error files have their own budget) took at most its budget in
  // every minute its lines span: the flood fills the first in a fraction of it, but a
  // loaded machine may take longer. A line's time is taken just before the budget counts
  // it: the span may fall short of the minutes the budget counted by that delay.
  constexpr int64_t kTimeBeforeCount = 1000;
  uintmax_t flooded = 0;
  int64_t minutes = 0;
  for (const auto& entry : fs::directory_iterator(server.DataFolder() + "Logs")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("OrdersAdapter_", 0) != 0 || name.find("Errors_") != std::string::npos) continue;
    const TBudgetedLines lines = BudgetedLines(ReadFile(entry.path().string()));
    const int64_t windows = 1 + (lines.SpanMs + kTimeBeforeCount) / LogBudgetWindowMs;
    EXPECT_LE(lines.Bytes, windows * LogBudgetBytesPerMinute) << name << ": lines over " << lines.SpanMs << " ms";
    flooded += lines.Bytes;
    minutes += windows;
  }

  // Once the minute is over (it began with the log's first line, during the start) the
  // count comes before the next line, whichever log that is for; an order then is logged
  // whole. Orders go now and then until the count is there.
  const auto counted = [&] { return server.Log("OrdersAdapter_").find("Log budget spent: ") != std::string::npos; };
  while (!counted() && std::chrono::steady_clock::now() < countDue) {
    SendOrders(server.PosPort(), ++sent, 1);
    std::this_thread::sleep_for(200ms);
  }
  SendOrders(server.PosPort(), ++sent, 1);
  ASSERT_TRUE(server.WaitLog("Order entry created for order " + std::to_string(sent), "OrdersAdapter_"));
  const std::string text = server.Log("OrdersAdapter_");
  const size_t count = text.find("[ERROR] : Log budget spent: ");
  ASSERT_NE(count, std::string::npos);
  EXPECT_LT(count, text.find("order " + std::to_string(sent)));
  std::cout << sent << " orders: the order log took " << flooded << " bytes in " << minutes << " minute(s) (budget "
            << LogBudgetBytesPerMinute << " a minute); " << text.substr(count, text.find('\r', count) - count) << "\n";
  ExpectCleanExit(server);
}

// A peer that floods the POS port until its lines are dropped leaves room in the same
// minute for a real till at another address: the till's order is logged whole. The flood
// spends at most its quarter of the order log.
TEST(LogsServerTest, ARealTillsLinesSurviveAFloodOfAnotherAddressInTheSameMinute) {
  TServerProcess server;
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  TLogFlush flushLogs(server);
  int sent = 0;
  ASSERT_NO_FATAL_FAILURE(FloodUntilTheBudgetRefuses(server, flushLogs, sent));

  // The till at 127.0.0.2, between rounds of the flood that go on being dropped.
  const int till = 900000;
  TIdleConnection pos(server.PosPort(), "127.0.0.2");
  ASSERT_TRUE(pos.Connected());
  ASSERT_TRUE(pos.Send(Np6Frame(SampleNp6Order(till, "7"))));
  SendOrdersAtOnce(server.PosPort(), sent + 1, kFloodRound, kFloodConnections);
  sent += kFloodRound * kFloodConnections;
  ASSERT_TRUE(flushLogs());
  EXPECT_NE(server.Log("OrdersAdapter_").find("Order entry created for order " + std::to_string(till) + " /"),
            std::string::npos)
      << "the till's order lost its lines to a flood of " << sent << " orders";
  // A slow machine may spread the flood over more than one minute of the log.
  const TBudgetedLines lines = BudgetedLines(server.Log("OrdersAdapter_"));
  const int64_t windows = 1 + (lines.SpanMs + 1000) / LogBudgetWindowMs;
  EXPECT_LE(lines.Bytes, windows * LogBudgetBytesPerMinute / LogBudgetPeerShare + 64 * 1024)
      << "the flood's address took more than its quarter";
  ExpectCleanExit(server);
}


// The count line of the budget of the log Prefix (its first since the start), or empty.
std::string CountLineOf(TServerProcess& Server, const std::string& Prefix) {
  const std::string text = Server.Log(Prefix);
  const size_t count = text.find("Log budget spent: ");
  return count == std::string::npos ? std::string() : text.substr(count, text.find('\r', count) - count);
}

// A churn of connections from one address (each of its newcomers beyond its cap closes
// one of its own idle connections, and says so) and a flood of its orders (each of which
// ScreenFeed logs) spend that address's share of the listener's and ScreenFeed's logs,
// not the quarter kept for the server's own lines: the listener's own lines of a restart
// in the same minute are written, and once the minute is over each count line names the
// address and no line of no peer.
TEST(LogsServerTest, LinesAboutAChurningAddressCountAgainstItAndLeaveTheServersOwnLines) {
  constexpr char kChurner[] = "127.0.0.2";
  constexpr int kChurn = 9000;   // connections: their lines are some 1.8 MiB
  constexpr int kOrders = 4000;  // ScreenFeed's lines of them some 700 KiB
  constexpr int kRound = 500;    // connections held at once
  constexpr size_t kShare = 64;  // connections one address may hold
  TServerProcess server;
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  const auto begun = std::chrono::steady_clock::now();  // the logs' minute begins at the start
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  ASSERT_TRUE(displays.WaitStarted());
  const size_t ownBefore = CountOf(server.Log("XMLTCPListener_"), "Listener socket activated on port");

  // In rounds: the round's connections are held until the server has closed all but the
  // address's share of them, each for a newcomer of its own.
  for (int round = 0; round < kChurn / kRound; ++round) {
    std::vector<std::unique_ptr<TIdleConnection>> held;
    for (int i = 0; i < kRound; ++i) held.push_back(std::make_unique<TIdleConnection>(server.PosPort(), kChurner));
    ASSERT_TRUE(WaitFor([&] {
      std::erase_if(held, [](const auto& connection) { return connection->WaitClosed(2ms); });
      return held.size() <= kShare;
    })) << "round " << round << ": " << held.size() << " connections still open";
  }
  {
    TPosClient pos;
    pos.Connect(server.PosPort(), kChurner);
    for (int i = 0; i < kOrders; ++i) {
      pos.SendFrame(SampleNp6Order(20000 + i, std::to_string(100 + i % 500)));
      ASSERT_EQ(pos.ReadByte(), kNp6Ack) << "order " << i;
    }
  }
  // The server's own lines of the same minute: a stop and a start.
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog("NP6 controller stopped", "OrdersAdapter_"));
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitLogCount(kStarted, 2)) << server.Stderr();
  EXPECT_TRUE(server.WaitLogCount("Listener socket activated on port", ownBefore + 1, "XMLTCPListener_"));
  ASSERT_LT(std::chrono::steady_clock::now(), begun + std::chrono::milliseconds(LogBudgetWindowMs))
      << "the churn outlasted the minute it was to fill";

  // Once the minute is over, the next line of each logger brings its count lines: orders
  // go now and then until both are there.
  const auto counted = [&] {
    return !CountLineOf(server, "XMLTCPListener_").empty() && !CountLineOf(server, "CODPlugin_").empty();
  };
  const auto countDue = begun + std::chrono::milliseconds(LogBudgetWindowMs) + kExpectedWithin;
  for (int order = 1; !counted() && std::chrono::steady_clock::now() < countDue; ++order) {
    SendOrders(server.PosPort(), 30000 + order, 1);
    std::this_thread::sleep_for(200ms);
  }
  for (const char* log : {"XMLTCPListener_", "CODPlugin_"}) {
    const std::string count = CountLineOf(server, log);
    std::cout << log << ": " << count << "\n";
    EXPECT_NE(count.find("lines dropped by peer: 127.0.0.2 "), std::string::npos) << log << ": " << count;
    EXPECT_EQ(count.find("no peer"), std::string::npos) << log << ": " << count;
  }
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
