// Hostile NP6 frames against the real server program: what one POS connection can make
// the server do to its stack. Each test ends with an ordinary order that
// the running server still acknowledges and files.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/PosClient.h"
#include "support/ServerProcess.h"

namespace korva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStarted[] = "KorvaServer started.";
constexpr char kLog[] = "OrdersAdapter_";

// An order the server must still take after an attack: acknowledged and inserted.
void ExpectOrderTaken(TServerProcess& Server, int Number) {
  TPosClient pos;
  pos.Connect(Server.PosPort());
  pos.SendFrame(SampleNp6Order(Number));
  EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  EXPECT_TRUE(Server.WaitLog("Order " + std::to_string(Number) + " / ", kLog)) << Server.Log(kLog);
  EXPECT_TRUE(Server.Running());
}

void ExpectCleanExit(TServerProcess& Server) {
  Server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(Server.WaitExit(code));
  EXPECT_EQ(code, 0);
}

// The encoding name of the declaration is read in one pass: a name of 4 MiB is dropped
// from the document like any other 8-bit name, and the server goes on.
TEST(PosIntakeServerTest, AnEncodingNameOfSeveralMebibytesIsReadWithoutHarm) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  std::string document = SampleNp6Order(7001);
  const std::string declared = "encoding=\"windows-1252\"";
  document.replace(document.find(declared), declared.size(),
                   "encoding=\"" + std::string(4 * 1024 * 1024, 'w') + "\"");
  TPosClient pos;
  pos.Connect(server.PosPort());
  pos.SendFrame(document);
  EXPECT_EQ(pos.ReadByte(20s), kNp6Ack);
  EXPECT_TRUE(server.WaitLog("Order 7001 / ", kLog)) << server.Log(kLog);
  ExpectOrderTaken(server, 7002);
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
