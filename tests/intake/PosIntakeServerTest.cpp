// Hostile NP6 frames against the real server program: what POS connections can make the
// server do to its stack, its disk and its memory. Each test ends with an ordinary order
// that the running server still acknowledges and files.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/CodePage.h"
#include "intake/XMLTCPListener.h"
#include "support/Curl.h"
#include "support/PosClient.h"
#include "support/ProcStatus.h"
#include "support/SampleDocuments.h"
#include "support/ScreenFeedDisplays.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/Sanitizers.h"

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

// The attacks on memory: documents within every limit whose parsed form, order or JSON is
// many times their size.
std::string DeepItemsOrder(int Number, size_t Bytes) {
  std::string order = SampleNp6Order(Number);
  std::string items;
  while (items.size() < Bytes) {
    std::string group;
    for (int level = 0; level < 200; ++level)
      group += "<Item Cod=\"" + std::to_string(level) + "\" Qty=\"1\" Level=\"" + std::to_string(level) +
               "\" Price=\"1.00\" TotalPrice=\"1.00\" Name=\"Part\" Type=\"Product\">";
    for (int level = 0; level < 200; ++level) group += "</Item>";
    items += group;
  }
  return order.insert(order.find("<TenderList>"), items);
}

std::string ManyAttributesOrder(int Number, size_t Bytes) {
  std::string order = SampleNp6Order(Number);
  std::string attributes;
  for (size_t n = 0; attributes.size() < Bytes; ++n) attributes += " a" + std::to_string(n) + "=\"1\"";
  return order.insert(order.find(" CurrentScreenName="), attributes);
}

// An order of SampleNp6Order's kind (17 lines with its tender) with Count more empty
// <Item/> lines: 7 bytes each.
std::string OrderWithEmptyLines(int Number, int Count) {
  return SampleNp6OrderWithItems(Number, "1", Count, [](int) { return "<Item/>"; });
}

std::string HostileScanStatus(size_t Bytes) {
  std::string values;
  while (values.size() < Bytes) values += "[1,\"v\",{\"k\":2}],";
  values.pop_back();
  return "<ScanStatus messageID=\"1\">{\"status\":[" + values + "]}</ScanStatus>";
}

// A JSON object of as many distinct member names as fit.
std::string ManyMembersScanStatus(size_t Bytes) {
  std::string members;
  for (size_t n = 0; members.size() < Bytes; ++n) members += "\"m" + std::to_string(n) + "\":1,";
  members.pop_back();
  return "<ScanStatus messageID=\"2\">{" + members + "}</ScanStatus>";
}

// A document's copy is the document as it came: with a declared encoding other than UTF-8
// it is the POS's bytes, declaration and all (any XML reader decodes it as the POS meant,
// and it can be sent again as it came); without one it is the decoded UTF-8 text.
TEST(PosIntakeServerTest, ACopyIsTheDocumentAsItCame) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  const std::string body = "<Np6Order><Header OrderSeqNo=\"71\" WorkStation_Id=\"1\" BusinessDate=\"20240517\" "
                           "OrderStartTime=\"121503\"/><Order><Item Cod=\"1\" Qty=\"1\" Name=\"Caf\xE9 \x80\"/>"
                           "</Order></Np6Order>";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n" + body;
  const std::string undeclared = body;
  for (const std::string* document : {&declared, &undeclared}) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(*document);
    ASSERT_EQ(pos.ReadByte(), kNp6Ack);
    ASSERT_TRUE(server.WaitLogCount(" backed up successfully", document == &declared ? 1 : 2, kLog));
  }
  auto copies = Copies(server.Folder());
  ASSERT_EQ(copies.size(), 2u);
  std::sort(copies.begin(), copies.end());  // by name: by time
  EXPECT_EQ(ReadFile(copies[0].first), declared);
  EXPECT_EQ(ReadFile(copies[1].first), AnsiToUtf8(undeclared));
  EXPECT_NE(ReadFile(copies[1].first).find("Caf\xC3\xA9 \xE2\x82\xAC"), std::string::npos);
  ExpectCleanExit(server);
}

// After documents that take many times their size in memory (or, read carelessly, the
// square of their size in time), and an ordinary order that
// replaces what they left as the workstation's entry, the server's resident memory
// returns to within 10% of what it was before them.
TEST(PosIntakeServerTest, ResidentMemoryReturnsAfterLargeDocuments) {
#ifdef KORVA_ADDRESS_SANITIZER
  // AddressSanitizer's allocator keeps freed memory in quarantine; the plain build runs this.
  GTEST_SKIP() << "resident memory is the sanitizer allocator's";
#endif
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  size_t finished = 0;
  // Taken, or refused by a bound of the orders (the listener logs the refusal).
  const auto handled = [&] {
    return CountOf(server.Log(kLog), "OnNewXML finished!") +
           CountOf(server.Log("XMLTCPListener_"), "ImportOrder error : ");
  };
  const auto send = [&](const std::string& document, std::chrono::milliseconds wait = 60s) {
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(document);
    EXPECT_EQ(pos.ReadByte(wait), kNp6Ack);
    ++finished;
    EXPECT_TRUE(WaitFor([&] { return handled() >= finished; }, wait)) << server.Log(kLog).size();
  };
  for (int n = 0; n < 3; ++n) send(SampleNp6Order(8000 + n));  // the road warmed up
  const size_t base = ResidentKiB(server.Pid());
  ASSERT_GT(base, 0u);

  constexpr size_t kAttack = 4 * 1024 * 1024;
  send(DeepItemsOrder(8101, kAttack));
  for (int n = 0; n < 3; ++n) send(HostileScanStatus(kAttack));
  send(ManyMembersScanStatus(kAttack));
  send(ManyAttributesOrder(8102, kAttack));
  send(OrderWithEmptyLines(8104, kAttack / 7));
  const size_t peak = ResidentKiB(server.Pid());
  send(SampleNp6Order(8103));  // the workstation's entry is an ordinary order again

  size_t after = 0;
  const bool returned = WaitFor([&] {
    after = ResidentKiB(server.Pid());
    return after <= base + base / 10;
  });
  std::printf("resident memory: base %zu KiB, after the attacks %zu KiB, after the return %zu KiB\n", base, peak,
              after);
  EXPECT_TRUE(returned) << "base " << base << " KiB, after " << after << " KiB";
  EXPECT_TRUE(server.Running());
  ExpectCleanExit(server);
}

// An order of SampleNp6Order's kind with Lines more lines: about 150 bytes each.
std::string OrderWithLines(int Number, const std::string& WorkStation, int Lines) {
  return SampleNp6OrderWithItems(Number, WorkStation, Lines, [](int i) {
    return "<Item Cod=\"" + std::to_string(i) +
           "\" Qty=\"1\" Level=\"0\" Price=\"1.00\" TotalPrice=\"1.00\" Name=\"Extra item\" Type=\"Product\"/>";
  });
}

// An order holds at most MaxOrderLines lines (10,000 by default: lines at every depth and
// tenders), and beyond 64 lines each line needs 32 bytes of its document, so that what
// an order keeps stays within about ten times what was sent. What is refused is logged
// and leaves the workstation's order as it was.
// Many POS connections from several addresses sending large orders at once: their
// hand-overs run on at most PosHandOverThreadsMost handler threads, the documents beyond
// wait their turn, and every one is acknowledged and taken.
TEST(PosIntakeServerTest, ABurstOfLargeOrdersRunsOnABoundedNumberOfHandOverThreads) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  const std::string frame = Np6Frame(MakeNP6Document(367 * 1024));
  constexpr int kConnections = 48;
  constexpr int kOrders = 3;
  std::atomic<bool> sent{false};
  size_t most = 0;  // the watcher's until it is joined
  std::thread watcher([&] {
    while (!sent) {
      const auto threads = ThreadNames(server.Pid());
      most = std::max<size_t>(most, std::count_if(threads.begin(), threads.end(), [](const TThreadName& thread) {
                                      return thread.Name.starts_with("pos-work");
                                    }));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> posThreads;
  for (int i = 0; i < kConnections; ++i)
    posThreads.emplace_back([&, i] {
      TPosClient pos;
      pos.Connect(server.PosPort(), "127.0.0." + std::to_string(1 + i % 4));
      for (int n = 0; n < kOrders; ++n) {
        pos.Send(frame);
        if (pos.ReadByte(60s) == kNp6Ack) ++acknowledged;
      }
    });
  for (auto& thread : posThreads) thread.join();
  EXPECT_TRUE(server.WaitLogCount("OnNewXML finished!", kConnections * kOrders, kLog, 60s));
  sent = true;
  watcher.join();
  EXPECT_EQ(acknowledged, kConnections * kOrders);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, PosHandOverThreadsMost);
  ExpectOrderTaken(server, 7301);
}

TEST(PosIntakeServerTest, OrdersOfTooManyLinesAreRefused) {
  TServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitLog(kStarted));
  struct Case {
    int Number;
    std::string Document;
    std::string Refusal;  // empty: taken
  };
  const std::vector<Case> cases = {
      {7101, OrderWithLines(7101, "1", 10000 - 17), ""},
      {7102, OrderWithLines(7102, "1", 10001 - 17), "The order has more than 10000 lines (MaxOrderLines)"},
      {7103, OrderWithEmptyLines(7103, 64 - 17), ""},
      {7104, OrderWithEmptyLines(7104, 5000 - 17), "The order has more lines than its "},
  };
  size_t taken = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Number);
    TPosClient pos;
    pos.Connect(server.PosPort());
    pos.SendFrame(c.Document);
    EXPECT_EQ(pos.ReadByte(20s), kNp6Ack);
    if (c.Refusal.empty()) {
      ++taken;
      EXPECT_TRUE(server.WaitLog("Order " + std::to_string(c.Number) + " / ", kLog)) << server.Log(kLog).size();
      EXPECT_TRUE(server.WaitLogCount("OnNewXML finished!", taken, kLog));
    } else {
      ++refused;
      EXPECT_TRUE(pos.WaitClosed(20s));
      EXPECT_TRUE(server.WaitLogCount("ImportOrder error : " + c.Refusal, 1, "XMLTCPListener_"))
          << server.Log("XMLTCPListener_");
      EXPECT_EQ(CountOf(server.Log(kLog), "Order " + std::to_string(c.Number) + " / "), 0u);
    }
  }
  EXPECT_TRUE(server.WaitLog(" bytes hold (beyond 64 lines, each needs 32 bytes)", "XMLTCPListener_"));
  EXPECT_EQ(CountOf(server.Log("XMLTCPListener_"), "ImportOrder error : "), refused);
  ExpectOrderTaken(server, 7105);
  ExpectCleanExit(server);
}

// The table of current orders holds MaxWorkstations workstations. A flood of made-up
// workstations takes the places of the workstations updated longest ago (logged), never
// of a till that sends orders, and costs nothing once handled; a real new till's orders
// are stored and shown, also once the flood has filled the table again.
TEST(PosIntakeServerTest, ANewWorkstationInAFullTableTakesThePlaceOfTheOneUpdatedLongestAgo) {
  constexpr int kMost = 16;
  constexpr int kFlood = 400;
  TServerProcess server;
  server.SetSetting("OrderAdapter", "NP6Adapter", "MaxWorkstations", std::to_string(kMost));
  TScreenFeedDisplays displays(server, {{"GenericApp", "1"}});
  server.Start();
  ASSERT_TRUE(displays.WaitStarted()) << server.Log() << server.Stderr();
  TPosClient pos;
  pos.Connect(server.PosPort());
  // Each order keeps about 200 KB in memory while it is a current one.
  int sent = 0;
  const auto send = [&](int Number, int WorkStation) {
    pos.SendFrame(OrderWithLines(Number, std::to_string(WorkStation), 500));
    ASSERT_EQ(pos.ReadByte(20s), kNp6Ack);
    ++sent;
  };
  for (int ws = 1; ws <= kMost; ++ws) send(100 + ws, ws);
  ASSERT_TRUE(server.WaitLogCount("OnNewXML finished!", sent, kLog));
  const size_t base = ResidentKiB(server.Pid());
  send(5000, 1);

  // Workstation 1 is a till that sends an order now and then; the flood names each
  // workstation once.
  for (int ws = kMost + 1; ws <= kMost + kFlood; ++ws) {
    send(1000 + ws, ws);
    if (ws % 8 == 0) send(5000 + ws, 1);
  }
  const std::string eviction = ": " + std::to_string(kMost) +
                               " workstations have orders, the most this server keeps (MaxWorkstations), and it was "
                               "updated longest ago";
  ASSERT_TRUE(server.WaitLogCount("OnNewXML finished!", sent, kLog)) << server.Log(kLog).size();
  EXPECT_TRUE(server.WaitLog("The current order (Order 102 / 2024-05-17 12:15:03) of workstation 2 gives its place "
                             "to workstation 17" + eviction, kLog + std::string("Errors_")));
  EXPECT_TRUE(server.WaitLogCount(eviction, kFlood, kLog + std::string("Errors_")));
  EXPECT_EQ(CountOf(server.Log(kLog), "of workstation 1 gives its place"), 0u);

  const auto current = [&](int WorkStation) {
    return Curl("GET", "http://127.0.0.1:" + std::to_string(displays.Port()) + "/rest/order/getorderbyws/" +
                           std::to_string(WorkStation));
  };
  EXPECT_EQ(current(2).Status, 404u);
  EXPECT_NE(current(1).Body.find("OrderSeqNo=\"" + std::to_string(5000 + kMost + kFlood) + "\""), std::string::npos);
  send(9003, 7777);  // a real new till
  ASSERT_TRUE(server.WaitLogCount("OnNewXML finished!", sent, kLog));
  EXPECT_NE(current(7777).Body.find("OrderSeqNo=\"9003\""), std::string::npos);
#ifndef KORVA_ADDRESS_SANITIZER
  // Kept, the flood's orders would take about 80 MiB.
  const size_t after = ResidentKiB(server.Pid());
  std::printf("resident memory: %d workstations %zu KiB, after a flood of %d new ones %zu KiB\n", kMost, base, kFlood,
              after);
  EXPECT_LT(after, base + 32 * 1024) << "base " << base << " KiB";
#endif
  ExpectOrderTaken(server, 9100);
  ExpectCleanExit(server);
}

}  // namespace
}  // namespace korva::test
