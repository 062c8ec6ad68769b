// Hostile NP6 frames against the real server program: what one POS connection can make
// the server do to its stack and its disk. Each test ends with an ordinary order that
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

// The document copies under Data/NP6: path and size.
std::vector<std::pair<std::string, uintmax_t>> Copies(const std::string& Folder) {
  std::vector<std::pair<std::string, uintmax_t>> copies;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(Folder + "Data/NP6", ec))
    if (entry.is_regular_file()) copies.emplace_back(entry.path().string(), entry.file_size());
  return copies;
}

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

// A deeply nested document costs its own size on disk at most: one within the depth
// limit is copied as received, one beyond it is refused before anything is written.
TEST(PosIntakeServerTest, ADeepDocumentsCopyIsNoLargerThanTheDocument) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  const auto nested = [](int depth) {
    std::string text = "<?xml version=\"1.0\"?><Np6Order>";
    for (int i = 1; i < depth; ++i) text += "<Item>";
    for (int i = 1; i < depth; ++i) text += "</Item>";
    return text + "</Np6Order>";
  };
  const std::string within = nested(250), beyond = nested(20000);
  for (const std::string* document : {&within, &beyond}) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(*document);
    EXPECT_EQ(pos.ReadByte(), kNp6Ack);
  }
  ASSERT_TRUE(server.WaitLog("ImportOrder error : Invalid XML document: elements nested deeper than 256 levels",
                             "XMLTCPListener_"))
      << server.Log("XMLTCPListener_");
  ASSERT_TRUE(server.WaitLog(" backed up successfully", kLog));
  const auto copies = Copies(server.Folder());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_LE(copies[0].second, within.size() + 64) << copies[0].first;

  ExpectOrderTaken(server, 7003);
  EXPECT_TRUE(server.WaitLogCount(" backed up successfully", 2, kLog));
  for (const auto& [path, size] : Copies(server.Folder())) EXPECT_LE(size, within.size() + 64) << path;
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
