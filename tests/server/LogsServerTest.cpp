// The logs of the running server under what a year brings: a Logs folder it may not
// write, and a peer that floods it with documents that each log.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "common/LogBudget.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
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
// error (the service's journal) with the file and the reason, and says when its logs are
// written again.
TEST(LogsServerTest, LogsThatCannotBeWrittenAreToldOnStandardErrorAndSoIsTheirRecovery) {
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
  EXPECT_TRUE(WaitFor([&] { return server.Stderr().find("log files are written again; ") != std::string::npos; }))
      << server.Stderr();
  EXPECT_TRUE(server.WaitLog("Order entry created for order 4", "OrdersAdapter_"));
  ExpectCleanExit(server);
}

// A peer that floods the POS port with orders, each of which logs about ten lines: the
// order log grows by at most its budget a minute, and once the minute is over one line
// counts what was dropped. Every order is still acknowledged and kept.
TEST(LogsServerTest, AFloodOfOrdersGrowsItsLogByAtMostItsBudgetAMinute) {
  TServerProcess server;
  const auto begun = std::chrono::steady_clock::now();  // the log's minute begins at the start
  server.Start({"-autostart"});
  ASSERT_TRUE(server.WaitLog(kStarted)) << server.Stderr();
  const std::string log = server.DataFolder() + "Logs";
  const auto logBytes = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(log))
      if (entry.path().filename().string().rfind("OrdersAdapter_", 0) == 0 &&
          entry.path().filename().string().find("Errors_") == std::string::npos)
        bytes += entry.file_size();
    return bytes;
  };

  int sent = 0;
  for (; std::chrono::steady_clock::now() - begun < 40s && !server.Log("OrdersAdapter_").empty() &&
         logBytes() < LogBudgetBytesPerMinute - 64 * 1024;
       sent += 500)
    SendOrders(server.PosPort(), sent + 1, 500);
  SendOrders(server.PosPort(), sent + 1, 1000);  // beyond the budget
  sent += 1000;
  ASSERT_LT(std::chrono::steady_clock::now() - begun, 50s) << "the flood did not fill the budget within its minute";
  // The logger has written what it took once the log stops growing.
  uintmax_t flooded = logBytes();
  for (uintmax_t last = flooded + 1; last != flooded;) {
    std::this_thread::sleep_for(200ms);
    last = std::exchange(flooded, logBytes());
  }
  EXPECT_LE(flooded, LogBudgetBytesPerMinute);

  // Once the minute is over (it began with the log's first line, during the start) the
  // count comes before the next line, whichever log that is for; an order then is logged
  // whole.
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(LogBudgetWindowMs));
  const auto counted = [&] { return server.Log("OrdersAdapter_").find("Log budget spent: ") != std::string::npos; };
  while (!counted() && std::chrono::steady_clock::now() - begun < 100s) {
    SendOrders(server.PosPort(), ++sent, 1);
    std::this_thread::sleep_for(200ms);
  }
  SendOrders(server.PosPort(), ++sent, 1);
  ASSERT_TRUE(server.WaitLog("Order entry created for order " + std::to_string(sent), "OrdersAdapter_"));
  const std::string text = server.Log("OrdersAdapter_");
  const size_t count = text.find("[ERROR] : Log budget spent: ");
  ASSERT_NE(count, std::string::npos);
  EXPECT_LT(count, text.find("order " + std::to_string(sent)));
  std::cout << sent << " orders: the order log took " << flooded << " bytes in its first minute (budget "
            << LogBudgetBytesPerMinute << "); " << text.substr(count, text.find('\r', count) - count) << "\n";
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
