#include "intake/NP6Controller.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/DateTime.h"
#include "common/DiskFloor.h"
#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/MessageBus.h"
#include "common/TextUtils.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"
#include "common/platform/Zip.h"
#include "intake/Importers.h"
#include "intake/Order.h"
#include "intake/OrderImporter.h"
#include "server/MessageRegistry.h"
#include "support/Archives.h"
#include "support/BusRecorder.h"
#include "support/FakeSettings.h"
#include "support/HoldGate.h"
#include "support/LogFiles.h"
#include "support/PosClient.h"
#include "support/ServerProcess.h"
#include "support/SampleDocuments.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TFakeSettings;
using test::TempFolder;
using test::TPosClient;
using test::WaitFor;
using namespace std::chrono_literals;

// An NP6 order of one workstation; Lines 0 makes an empty order.
std::string Np6Order(const std::string& workStation, const std::string& number,
                     const std::string& saleTime = "093112", int lines = 1) {
  std::string items;
  for (int i = 0; i < lines; ++i)
    items += R"(<Item Cod="1200" Qty="1" Level="0" Price="1.20" TotalPrice="1.20" Name="Cheeseburger" Type="Product"/>)";
  return R"(<?xml version="1.0" encoding="UTF-8"?><eCOCsaleInfo><Header OrderSeqNo=")" + number +
         R"(" OrderState="2" BusinessDate="20210720" OrderStartTime="093005" OrderSaleTime=")" + saleTime +
         R"(" WorkStation_Id=")" + workStation + R"("/><Order>)" + items + "</Order></eCOCsaleInfo>";
}

// Reads <Doc WorkStation=".." Number=".." Event=".." Lines=".."/>: one line per document
// (or Lines), events collected in OrderState, so a reused order shows every event applied
// to it. The event "nomemory" fails the import as memory running out does.
class TTestImporter final : public TInterfacedObject<Answers<IImporter>, IImporter> {
 public:
  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* Value) override { FOrder = Value; }
  bool ImportOrder(const std::string& aInput, TImportFormats) override {
    pugi::xml_document doc;
    if (!doc.load_string(aInput.c_str()) || !doc.child("Doc")) {
      FError = "not a test document";
      return false;
    }
    const pugi::xml_node root = doc.child("Doc");
    if (root.attribute("Event").value() == std::string("nomemory")) throw std::bad_alloc();
    FOrder->SetWorkStation(root.attribute("WorkStation").value());
    FOrder->SetOrderNumber(root.attribute("Number").value());
    FOrder->SetOrderState(FOrder->OrderState() + root.attribute("Event").value());
    for (int line = 0; line < root.attribute("Lines").as_int(1); ++line)
      FOrder->Items().push_back(std::make_unique<TOrderLine>());
    return true;
  }
  bool ImportOrder(std::istream&) override { return false; }
  std::string GetLastError() override { return FError; }
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}

 private:
  TOrder* FOrder = nullptr;
  std::string FError;
};

class NP6ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Root.Path());
    Settings = IPtr<TFakeSettings>(new TFakeSettings);
    Registry = IPtr<IMessageRegistry>(new TMessageRegistry(1000));
    Controller = IPtr<TNP6Controller>(new TNP6Controller(Root.Path(), Clock));
    Controller->SetServices(Services());
    Recorder = std::make_unique<test::TBusRecorder>(Controller.get());
  }
  void TearDown() override {
    Recorder.reset();
    Controller->SetActive(false);
  }

  TNP6ControllerServices Services() {
    TNP6ControllerServices services;
    services.Settings = [this] { return IPtr<ISettingsController>(Settings.get()); };
    services.MessageRegistry = [this] { return Registry; };
    services.Importers = [](TListenerType type) {
      if (type == TListenerType::ltMicros || type == TListenerType::ltSimphony)
        return IPtr<IImporter>(new TTestImporter);
      return NewImporter(type);
    };
    return services;
  }
  void Start(TListenerType type = TListenerType::ltNewpos6) {
    Controller->SetPort(0);  // a free port, chosen at start
    Controller->SetListenerType(type);
    Controller->SetActive(true);
    ASSERT_TRUE(Controller->GetActive());
  }
  uint16_t Port() { return Controller->ListeningPort(); }

  void SendNp6(const std::string& document) {
    TPosClient pos;
    pos.Connect(Port());
    pos.SendFrame(document);
    ASSERT_EQ(pos.ReadByte(), test::kNp6Ack);
  }
  void SendUnframed(const std::string& document) {
    TPosClient pos;
    pos.Connect(Port());
    pos.Send(document);
    pos.ShutdownSend();
    pos.WaitClosed();
  }
  std::vector<test::TSeen> WaitForSeen(size_t count) { return Recorder->Wait(count); }
  // The order number of a workstation's current entry, "" without one.
  std::string CurrentNumber(const std::string& workStation) {
    const TOrderEntryRead entry = ReadOrderEntry(*Controller, workStation);
    return entry && entry->GetOrder() ? entry->GetOrder()->OrderNumber() : "";
  }
  // The state of a workstation's current order (the test importer's events), "" without one.
  std::string CurrentState(const std::string& workStation) {
    const TOrderEntryRead entry = ReadOrderEntry(*Controller, workStation);
    return entry && entry->GetOrder() ? entry->GetOrder()->OrderState() : "";
  }
  std::string LastNumber(const std::vector<std::string>& workStations) {
    const TOrderEntryRead entry = ReadLastOrderEntry(*Controller, workStations);
    return entry ? entry->GetOrder()->OrderNumber() : "";
  }
  std::vector<std::string> Copies(const std::string& mask) {
    return ListFiles(Controller->DataFolder() + FormatDateTime("yymmdd", Clock.Now()) + "/", mask, true);
  }
  std::string Log() {
    return ReadFile(CombinePath(Root.Path(), "Logs/OrdersAdapter_" + FormatDateTime("yymmdd", Now()) + ".log"));
  }

  TempFolder Root;
  // The controller's: the empty-order window, the stalled-session pass, the documents'
  // stamps. It starts at the real time (a whole millisecond, so that each millisecond it
  // moves on makes a stamp of its own), so the copies lie in today's folder.
  TManualClock Clock{1000, std::round(Now() * MSecsPerDay) / MSecsPerDay};
  IPtr<TFakeSettings> Settings;
  IPtr<IMessageRegistry> Registry;
  IPtr<TNP6Controller> Controller;
  std::unique_ptr<test::TBusRecorder> Recorder;
};

TEST_F(NP6ControllerTest, Np6DocumentIsCopiedStoredAndAnnounced) {
  Start();
  const std::string document(test::kNP6Order);
  SendNp6(document);
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Message, pnNewOrderDocument);
  EXPECT_EQ(seen[0].Params, document);
  EXPECT_EQ(seen[1].Message, pnOrderEntryChanged);
  EXPECT_EQ(seen[1].Params, R"({"workstationid":"3"})");

  EXPECT_EQ(CurrentNumber("3"), "1042");
  TOrderEntryRead entry = ReadOrderEntry(*Controller, "3");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetOrderDocument(), document);
  entry.Release();

  // The copy writer writes it beside the road.
  ASSERT_TRUE(WaitFor([&] { return Log().find("backed up successfully") != std::string::npos; }));
  const auto copies = Copies("NP6Order_*.xml");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ExtractFileName(copies[0]).size(), std::string("NP6Order_210720_093005_123.xml").size());
  pugi::xml_document copy;
  EXPECT_TRUE(copy.load_file(copies[0].c_str()));
  EXPECT_EQ(std::string(copy.document_element().name()), "eCOCsaleInfo");

  ASSERT_TRUE(WaitFor([&] { return Log().find("OnNewXML finished!") != std::string::npos; }));
  const std::string log = Log();
  for (const char* line : {"OnNewXML started!", "Import started!", "Import finished!",
                           "Order 1042 / 2021-07-20 09:30:05  [State=2] inserted!",
                           "Order entry created for order 1042 / 2021-07-20 09:30:05"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(NP6ControllerTest, LocaleSettingsGiveTheImportersSeparators) {
  struct TCase {
    std::vector<std::string> Settings;
    char Decimal, Thousand;
  };
  const TCase cases[] = {
      {{}, '.', ','},
      {{"LCID=1031"}, ',', '.'},
      {{"LCID=not a number"}, '.', ','},
      {{"LCID=99999"}, '.', ','},
      {{"LCID=1033", "LocaleName=de-DE"}, ',', '.'},
      {{"LocaleName=fr_FR.UTF-8"}, ',', ' '},
      {{"LCID=1031", "LocaleName=xx-YY"}, ',', '.'},
      {{"LocaleName=de-DE", "DecimalSeparator=.x", "ThousandsSeparator=,"}, '.', ','},
  };
  for (const TCase& c : cases) {
    Settings->SetStrings("OrderAdapter/NP6Adapter/LocaleSettings", c.Settings);
    Controller->SetServices(Services());  // read once, when the controller gets its settings
    EXPECT_EQ(Controller->DecimalSeparator(), c.Decimal) << testing::PrintToString(c.Settings);
    EXPECT_EQ(Controller->ThousandSeparator(), c.Thousand) << testing::PrintToString(c.Settings);
  }
}

TEST_F(NP6ControllerTest, LastOrderEntryIsTheNewestSaleAmongTheListedWorkstations) {
  Controller->AddOrderEntry(Np6Order("1", "101", "100000"));
  Controller->AddOrderEntry(Np6Order("2", "201", "110000"));
  EXPECT_EQ(LastNumber({"1", "2"}), "201");
  EXPECT_EQ(LastNumber({"*"}), "201");
  EXPECT_EQ(LastNumber({"1", "9"}), "101");
  EXPECT_EQ(LastNumber({}), "");  // still returns holding the lock: released by the guard

  Controller->AddOrderEntry(Np6Order("2", "202", "100000"));  // same sale time as workstation 1
  EXPECT_EQ(LastNumber({"1", "2"}), "101");
  EXPECT_EQ(LastNumber({"2", "1"}), "202");
}

TEST_F(NP6ControllerTest, EmptyOrderSoonAfterTheWorkstationsLastOrderIsDropped) {
  Start();
  SendNp6(Np6Order("1", "1"));
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("1") == "1"; }));  // acknowledged before it is stored
  SendNp6(Np6Order("1", "2", "093112", 0));  // empty, right after: dropped
  SendNp6(Np6Order("2", "3", "093112", 0));  // another workstation: kept
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("2") == "3"; }));
  EXPECT_EQ(CurrentNumber("1"), "1");
  EXPECT_TRUE(WaitFor([&] { return Log().find("Order dropped!") != std::string::npos; }));

  Clock.Advance(std::chrono::milliseconds(EmptyOrderDropWindowMs - 1));  // still inside the window
  SendNp6(Np6Order("1", "5", "093112", 0));
  EXPECT_TRUE(WaitFor([&] { return test::CountOf(Log(), "Order dropped!") == 2; }));
  EXPECT_EQ(CurrentNumber("1"), "1");
  Clock.Advance(std::chrono::milliseconds(1));  // the window has passed
  SendNp6(Np6Order("1", "4", "093112", 0));
  EXPECT_TRUE(WaitFor([&] { return CurrentNumber("1") == "4"; }));
}

TEST_F(NP6ControllerTest, MicrosDocumentWithoutWorkstationIsFiledUnderThePeersWorkstation) {
  Settings->SetStrings("OrderAdapter/NP6Adapter/MicrosIPMapTable", {"127.0.0.1=7"});
  Start(TListenerType::ltMicros);
  SendUnframed(R"(<Doc Number="m1" WorkStation=""/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("7") == "m1"; }));
  TOrderEntryRead entry = ReadOrderEntry(*Controller, "7");
  EXPECT_EQ(entry->GetOrder()->WorkStation(), "");  // the order keeps what the document says
  entry.Release();
  EXPECT_TRUE(WaitFor([&] { return Copies("MicrosOrder_*.xml").size() == 1u; }));

  Controller->SetActive(false);
  Controller->SetListenerType(TListenerType::ltNewpos6);
  Settings->SetStrings("OrderAdapter/NP6Adapter/MicrosIPMapTable", {"10.0.0.5=7"});
  Start(TListenerType::ltMicros);  // the table is read again when Micros is chosen anew
  SendUnframed(R"(<Doc Number="m2" WorkStation=""/>)");
  EXPECT_TRUE(WaitFor([&] { return CurrentNumber("1") == "m2"; }));
}

TEST_F(NP6ControllerTest, ScanStatusIsRelayedWithMessageIdAndTimestamp) {
  Start();
  SendNp6(R"(<ScanStatus messageID="42">{"status":"OK","code":7}</ScanStatus>)");
  WaitForSeen(1);  // acknowledged before it is relayed
  SendNp6(R"(<scanstatus>{"status":"NOK"}</scanstatus>)");
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  const int id = Registry->GetMessageId(ScanResponseMessageName);
  EXPECT_EQ(seen[0].Message, id);
  const auto first = nlohmann::ordered_json::parse(seen[0].Params);
  EXPECT_EQ(first["status"], "OK");
  EXPECT_EQ(first["code"], 7);
  EXPECT_EQ(first["messageId"], "42");
  const std::string stamp = first["timestamp"];
  ASSERT_EQ(stamp.size(), std::string("2021-07-20T09:30:05.123Z").size());
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(nlohmann::ordered_json::parse(seen[1].Params)["messageId"], "-1");
  EXPECT_TRUE(WaitFor([&] { return Copies("ScanMsg_*.xml").size() == 2u; }));
}

TEST_F(NP6ControllerTest, ScanStatusThatIsNotJsonIsNotRelayed) {
  Start();
  TPosClient pos;
  pos.Connect(Port());
  pos.SendFrame("<ScanStatus>not json</ScanStatus>");
  EXPECT_EQ(pos.ReadByte(), test::kNp6Ack);
  EXPECT_TRUE(pos.WaitClosed());  // the failure closes the connection
  EXPECT_TRUE(WaitForSeen(0).empty());
}

TEST_F(NP6ControllerTest, DeeplyNestedScanStatusIsDroppedAndTheServerKeepsServing) {
  Start();
  const auto nested = [](int arrays) {
    return R"(<ScanStatus messageID="1">{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}</ScanStatus>";
  };
  {
    TPosClient pos;
    pos.Connect(Port());
    pos.SendFrame(nested(25000));  // a 50 KB frame
    EXPECT_EQ(pos.ReadByte(), test::kNp6Ack);
    EXPECT_TRUE(pos.WaitClosed());
  }
  EXPECT_TRUE(WaitForSeen(0).empty());
  SendNp6(nested(MaxJsonDepth - 1));  // the object and its arrays: exactly the limit
  const auto seen = WaitForSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(seen[0].Params)["messageId"], "1");
  SendNp6(Np6Order("4", "401"));
  EXPECT_TRUE(WaitFor([&] { return CurrentNumber("4") == "401"; }));
}

// The copy is the received text, byte for byte (not re-indented: a deep document would
// grow with the square of its depth); a document beyond the importers' depth limit is
// refused before anything is written.
TEST_F(NP6ControllerTest, CopyIsTheReceivedTextAndADocumentBeyondTheLimitsLeavesNone) {
  Start();
  const auto nested = [](int depth) {
    std::string text = "<Np6Order>";
    for (int i = 1; i < depth; ++i) text += "<Item Level=\"" + std::to_string(i) + "\">";
    for (int i = 1; i < depth; ++i) text += "</Item>";
    return text + "</Np6Order>";
  };
  const std::string deep = nested(TOrderImporter::kMaxDocumentDepth);
  for (const std::string& document : {std::string(test::kNP6Order), deep}) {
    const size_t before = Copies("NP6Order_*.xml").size();
    TPosClient pos;
    pos.Connect(Port());
    pos.SendFrame(document);
    ASSERT_EQ(pos.ReadByte(), test::kNp6Ack);
    ASSERT_TRUE(WaitFor([&] { return Copies("NP6Order_*.xml").size() == before + 1; }));
    const std::string copy = Copies("NP6Order_*.xml").back();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(copy) == document; })) << ReadFile(copy).size();
  }

  const size_t before = Copies("*.xml").size();
  for (const std::string& document :
       {nested(TOrderImporter::kMaxDocumentDepth + 2), "<ScanStatus>" + nested(5000) + "</ScanStatus>"}) {
    TPosClient pos;
    pos.Connect(Port());
    pos.SendFrame(document);
    EXPECT_EQ(pos.ReadByte(), test::kNp6Ack);
    EXPECT_TRUE(pos.WaitClosed());  // the listener logs the refusal and closes
  }
  // The listener logs what the road refused.
  for (const char* refused : {"ImportOrder error : Invalid XML document: elements nested deeper than 256 levels",
                              "ScanStatus content dropped: Invalid XML document: elements nested deeper than 256 levels"})
    EXPECT_TRUE(test::WaitForLogText(Root.Path(), "XMLTCPListener_", refused)) << refused;
  EXPECT_EQ(Copies("*.xml").size(), before);
}

// The road does not wait for the disk: with the copy writer held, orders are stored and
// announced; once it goes on, every copy appears under the name the road gave it. A full
// queue makes the road write the copies itself, so none is lost.
TEST_F(NP6ControllerTest, OrdersGoOnWhileTheCopyWriterIsHeldAndTheCopiesFollow) {
  test::THoldGate gate(true);  // holds the copy writer
  TNP6ControllerServices services = Services();
  services.BeforeCopyWrite = [&gate] { gate.Pass(); };
  Controller->SetServices(services);
  Start();
  SendNp6(Np6Order("3", "301"));
  ASSERT_TRUE(gate.WaitHeld());
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Params, R"({"workstationid":"3"})");
  EXPECT_EQ(CurrentNumber("3"), "301");
  EXPECT_TRUE(Copies("*.xml").empty());
  ASSERT_TRUE(WaitFor([&] { return Log().find("Start backing up file NP6Order_") != std::string::npos; }));
  const std::string log = Log();
  const std::string name = test::CopiesBegun(log).at(0);
  EXPECT_EQ(log.find("backed up successfully"), std::string::npos);

  // The queue fills: one copy is being written, MaxQueuedCopies - 1 wait, the rest are
  // written on the road.
  constexpr size_t kMore = MaxQueuedCopies + 3;
  TPosClient pos;
  pos.Connect(Port());
  for (size_t n = 0; n < kMore; ++n) {
    pos.SendFrame(Np6Order("4", std::to_string(1000 + n)));
    ASSERT_EQ(pos.ReadByte(), test::kNp6Ack);
  }
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("4") == std::to_string(1000 + kMore - 1); }));
  EXPECT_EQ(Copies("*.xml").size(), kMore + 1 - MaxQueuedCopies);

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return Copies("*.xml").size() == kMore + 1; }));
  const std::string first = Controller->DataFolder() + FormatDateTime("yymmdd", Clock.Now()) + "/" + name;
  EXPECT_TRUE(std::filesystem::exists(first)) << first;
  EXPECT_TRUE(WaitFor([&] { return Log().find("File " + first + " backed up successfully") != std::string::npos; }))
      << Log();
}

// The wall clock repeats its milliseconds at the end of daylight saving time (or when it
// is set back): a copy whose name is taken goes to the next free name, none is replaced.
TEST_F(NP6ControllerTest, CopiesAreNeverReplacedWhenTheClockStepsBack) {
  Start();
  constexpr int kOrders = 5;
  const TDateTime start = Clock.Now();
  size_t announced = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) Clock.SetNow(start);  // back to the first round's milliseconds
    for (int n = 0; n < kOrders; ++n) {
      Clock.Advance(1ms);
      SendNp6(Np6Order("6", std::to_string(100 * round + n)));
      // Stamped by then: the clock moves on for the next one only.
      announced += 2;
      ASSERT_EQ(WaitForSeen(announced).size(), announced);
    }
  }
  // Written once the log says so.
  ASSERT_TRUE(WaitFor([&] { return test::CountOf(Log(), "backed up successfully") == 2 * kOrders; })) << Log();
  ASSERT_EQ(Copies("*.xml").size(), 2u * kOrders);
  std::set<std::string> numbers;
  for (const std::string& copy : Copies("*.xml")) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(copy.c_str())) << copy;
    const std::string number = document.child("eCOCsaleInfo").child("Header").attribute("OrderSeqNo").value();
    // The first round's copies kept their names; the second round's took the next ones.
    const bool repeated = ExtractFileName(copy).ends_with("_1.xml");
    EXPECT_EQ(repeated, number.size() == 3) << copy << " holds " << number;
    numbers.insert(number);
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2", "3", "4", "100", "101", "102", "103", "104"}));
  EXPECT_EQ(test::CountOf(Log(), "_1.xml backed up successfully"), size_t{kOrders});
}

// A copy that cannot be written is logged; the order arrives all the same.
TEST_F(NP6ControllerTest, AFailedCopyIsLoggedAndTheOrderArrives) {
  Start();
  // The day's folder cannot be made: a file has its name.
  const std::string day = Controller->DataFolder() + FormatDateTime("yymmdd", Clock.Now());
  test::WriteFile(day, "in the way");
  SendNp6(Np6Order("5", "501"));
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(CurrentNumber("5"), "501");
  EXPECT_TRUE(WaitFor([&] { return Log().find("Error saving np6 xml document. Reason : ") != std::string::npos; }))
      << Log();
  EXPECT_EQ(Log().find("backed up successfully"), std::string::npos);
}

// As the floor nears, the copies of a peer that sends too much are not written (said once
// a minute, naming it), while the server's own copies (a document of no peer) are.
TEST_F(NP6ControllerTest, AsTheFloorNearsThePeerThatSendsTooMuchHasNoCopiesWrittenAndIsNamed) {
  const std::string order = Np6Order("7", "701");
  // A disk of 100 MiB, its floor 15 MiB: with room above it for 15 orders, a peer may send
  // one and a half orders a minute.
  const uint64_t size = 100ull << 20;
  const uint64_t free = DefaultMinFreeBytes(size) + 15 * order.size();
  TDiskShares shares(Clock);
  TNP6ControllerServices services = Services();
  services.DiskSpace = [&](const std::string&) { return std::optional<TDiskSpace>(TDiskSpace{free, size}); };
  services.DiskShares = &shares;
  Controller->SetServices(services);
  Start();
  SendNp6(order);
  ASSERT_TRUE(WaitFor([&] { return Copies("*.xml").size() == 1; })) << Log();
  SendNp6(Np6Order("7", "702"));
  SendNp6(Np6Order("7", "703"));
  const std::string refused = "Document copies of 127.0.0.1 are not written: it sent ";
  ASSERT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; })) << Log();
  // A quiet POS of another address has its copy written. The copy writer takes copies in
  // turn: once this one is written, those before it were handled.
  TPosClient quiet;
  quiet.Connect(Port(), "127.0.0.2");
  quiet.SendFrame(Np6Order("8", "801"));
  ASSERT_EQ(quiet.ReadByte(), test::kNp6Ack);
  ASSERT_TRUE(WaitFor([&] { return Copies("*.xml").size() >= 2; })) << Log();
  EXPECT_EQ(Copies("*.xml").size(), 2u);
  EXPECT_EQ(test::CountOf(Log(), refused), 1u) << Log();
  EXPECT_EQ(CurrentNumber("7"), "703");  // the orders themselves arrive
  EXPECT_EQ(CurrentNumber("8"), "801");
}

// Below the free-space floor no copy is written, so that a flood leaves the store and the
// logs their room: the orders still arrive, and the error log and standard error say so
// once a minute, with the copies not written; their return is told the same way.
TEST_F(NP6ControllerTest, BelowTheFreeSpaceFloorNoCopyIsWrittenAndThatIsToldOnceAMinute) {
  // A disk of 100 GiB: its floor is MinFreeBytesMost.
  constexpr uint64_t kSize = 100 * MinFreeBytesMost;
  std::atomic<uint64_t> free{MinFreeBytesMost - 1};
  std::atomic<int> readings{0};  // a copy's time is taken before its reading
  TNP6ControllerServices services = Services();
  services.DiskSpace = [&](const std::string&) {
    ++readings;
    return std::optional<TDiskSpace>(TDiskSpace{free.load(), kSize});
  };
  Controller->SetServices(services);
  Start();
  const std::string notWritten = "Document copies are not written: " + std::to_string(MinFreeBytesMost - 1) +
                                 " bytes free in " + Controller->DataFolder() + ", below the floor of " +
                                 std::to_string(MinFreeBytesMost) + " bytes (MinFreeBytes); ";
  const auto send = [&](int Number, size_t Seen) {
    SendNp6(Np6Order("7", std::to_string(Number)));
    ASSERT_EQ(WaitForSeen(Seen).size(), Seen);
    EXPECT_EQ(CurrentNumber("7"), std::to_string(Number));
  };
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 3; ++n) send(701 + n, 2 * (n + 1));
  ASSERT_TRUE(WaitFor([&] { return readings == 3; }));
  Clock.Advance(std::chrono::milliseconds(CopyFloorReportMs));
  send(704, 8);
  ASSERT_TRUE(WaitFor([&] { return Log().find(notWritten + "4 document copies") != std::string::npos; })) << Log();
  EXPECT_EQ(test::CountOf(Log(), "Document copies are not written: "), 2u) << Log();
  EXPECT_NE(Log().find(notWritten + "1 document copies not written since "), std::string::npos) << Log();
  EXPECT_TRUE(Copies("*.xml").empty());

  // Room again (well above the floor: a peer may write there).
  constexpr uint64_t kRoom = 2 * MinFreeBytesMost;
  free = kRoom;
  ASSERT_TRUE(WaitFor([&] { return readings == 4; }));
  Clock.Advance(std::chrono::milliseconds(CopyFloorReportMs));
  send(705, 10);
  ASSERT_TRUE(WaitFor([&] { return Log().find("backed up successfully") != std::string::npos; })) << Log();
  EXPECT_EQ(Copies("*.xml").size(), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Log().find("Document copies are written again (" + std::to_string(kRoom) +
                       " bytes free in " + Controller->DataFolder() + "); 4 document copies not written since "),
            std::string::npos)
      << Log();
  EXPECT_EQ(test::CountOf(err, "Document copies are not written: "), 2u) << err;
  EXPECT_EQ(test::CountOf(err, "Document copies are written again ("), 1u) << err;
  EXPECT_NE(test::CountOf(ReadFile(CombinePath(Root.Path(), "Logs/OrdersAdapter_Errors_" +
                                                              FormatDateTime("yymmdd", Now()) + ".log")),
                          "Document copies are not written: "),
            0u);
}

TEST_F(NP6ControllerTest, AddOrderEntryStoresWithoutCopyAndAnnouncesOnly8) {
  Controller->AddOrderEntry(Np6Order("5", "501"));
  const auto seen = WaitForSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Message, pnOrderEntryChanged);
  EXPECT_EQ(seen[0].Params, R"({"workstationid":"5"})");
  EXPECT_EQ(CurrentNumber("5"), "501");
  EXPECT_TRUE(Copies("*.xml").empty());

  Controller->AddOrderEntry("not xml at all");
  Controller->AddOrderEntryOfType(Np6Order("6", "601"), TListenerType::ltElog, 0);  // no importer
  EXPECT_EQ(CurrentNumber("6"), "");
  EXPECT_EQ(WaitForSeen(1).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Log().find("Invalid document received. AddOrderEntry finished!") != std::string::npos; }));

  // A document of its own format leaves the controller's listener type as it is.
  Controller->AddOrderEntryOfType(R"(<Doc Number="s1" WorkStation="6" Event="a"/>)", TListenerType::ltSimphony, 0);
  EXPECT_EQ(CurrentNumber("6"), "s1");
}

// A document that arrived before the workstation's current entry (its hand-over ended
// later) is logged and leaves the entry as it is, unannounced; another workstation's
// entry is not held back by it.
TEST_F(NP6ControllerTest, AnOlderDocumentNeverReplacesTheCurrentEntry) {
  const uint64_t first = Controller->TakeArrival();
  const uint64_t second = Controller->TakeArrival();
  const uint64_t other = Controller->TakeArrival();
  Controller->AddOrderEntryOfType(Np6Order("5", "502"), TListenerType::ltNewpos6, second);
  Controller->AddOrderEntryOfType(Np6Order("5", "501"), TListenerType::ltNewpos6, first);
  Controller->AddOrderEntryOfType(Np6Order("6", "601"), TListenerType::ltNewpos6, first);
  EXPECT_EQ(CurrentNumber("5"), "502");
  EXPECT_EQ(CurrentNumber("6"), "601");
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Order 501 / 2021-07-20 09:30:05 arrived before the current order of workstation 5: "
                      "it does not replace it") != std::string::npos;
  })) << Log();
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Params, R"({"workstationid":"5"})");
  EXPECT_EQ(seen[1].Params, R"({"workstationid":"6"})");
  // A later one replaces it as before.
  Controller->AddOrderEntryOfType(Np6Order("5", "503"), TListenerType::ltNewpos6, other);
  EXPECT_EQ(CurrentNumber("5"), "503");
}

TEST_F(NP6ControllerTest, FailedImportOnTheTcpRoadStoresNothingButKeepsTheCopy) {
  Start();
  // Formats without importer on the TCP road, for documents of the running NP6 sessions.
  // Generic order XML is taken from plug-ins only (AddOrderEntry), even when the document
  // is one the generic importer reads.
  const std::string generic = R"(<Order><Header ReceiptNumber="g1" WorkstationID="1"/><Items><Item Code="7"/></Items></Order>)";
  const TListenerType types[] = {TListenerType::ltExternalCommand, TListenerType::ltGenericXML};
  for (size_t i = 0; i < std::size(types); ++i) {
    Controller->SetListenerType(types[i]);
    TPosClient pos;
    pos.Connect(Port());
    pos.SendFrame(generic);
    EXPECT_EQ(pos.ReadByte(), test::kNp6Ack);
    EXPECT_TRUE(pos.WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return Copies("Unknown_*.xml").size() == i + 1; })) << i;
    EXPECT_EQ(CurrentNumber("1"), "") << i;
    EXPECT_TRUE(WaitForSeen(0).empty()) << i;
  }
  Controller->AddOrderEntry(generic);
  EXPECT_EQ(CurrentNumber("1"), "g1");
}

// Memory running out for a document after it was copied (its POS has the
// acknowledgement: the copy is all that is left of it) is an error that names the copy.
TEST_F(NP6ControllerTest, ADocumentMemoryRunsOutForAfterItsCopyIsAnErrorNamingTheCopy) {
  Start(TListenerType::ltMicros);
  SendUnframed(R"(<Doc WorkStation="5" Number="m1" Event="nomemory"/>)");
  std::vector<std::string> copies;
  ASSERT_TRUE(WaitFor([&] {
    copies = Copies("MicrosOrder_*.xml");
    return copies.size() == 1;
  }));
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("[ERROR] : The document copied as " + copies[0] +
                      " was not imported. Reason : std::bad_alloc") != std::string::npos;
  })) << Log();
  EXPECT_EQ(CurrentNumber("5"), "");
  SendUnframed(R"(<Doc WorkStation="5" Number="m2"/>)");  // the road goes on
  EXPECT_TRUE(WaitFor([&] { return CurrentNumber("5") == "m2"; }));
}

// An importer of the common frame (TOrderImporter) reading <Doc Fail=".."/>: "memory" runs
// out of memory inside the import, which the frame turns into its own error text, as the
// real importers do; "text" fails with a text of its own. Before runs first.
class TFailingFrameImporter final : public TOrderImporter {
 public:
  explicit TFailingFrameImporter(std::function<void()> Before) : FBefore(std::move(Before)) {}
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}

 protected:
  bool ImportXMLOrder(const pugi::xml_document& Document) override {
    if (FBefore) FBefore();
    if (Document.child("Doc").attribute("Fail").value() == std::string("memory")) throw std::bad_alloc();
    return InvalidDocument("refused by the test");
  }

 private:
  std::function<void()> FBefore;
};

// The controller's NP6 documents go to TFailingFrameImporter, which runs ImportHook first
// (when set) and the copy writer CopyHook (when set).
class NP6ControllerNotImportedTest : public NP6ControllerTest {
 protected:
  void SetUp() override {
    NP6ControllerTest::SetUp();
    TNP6ControllerServices services = Services();
    services.Importers = [this](TListenerType) {
      return IPtr<IImporter>(new TFailingFrameImporter([this] {
        if (test::THoldGate* gate = ImportGate.load()) gate->Pass();
      }));
    };
    services.BeforeCopyWrite = [this] {
      if (test::THoldGate* gate = CopyGate.load()) gate->Pass();
      if (CopyFails) throw std::bad_alloc();
    };
    Controller->SetServices(services);
    Start();
  }
  std::string ErrorLine(const std::string& Text) { return "[ERROR] : " + Text; }
  std::string NoCopyLine(const std::string& Reason) {
    return ErrorLine("A document received from 127.0.0.1 was not imported, and no copy of it could be kept. "
                     "Reason : " + Reason);
  }

  std::atomic<test::THoldGate*> ImportGate{nullptr};
  std::atomic<test::THoldGate*> CopyGate{nullptr};
  std::atomic<bool> CopyFails{false};
};

// An acknowledged document that is not imported is an error line naming its copy,
// whichever ends first, its copy or its import: memory running out inside an importer
// (which the importer frame turns into its own error text) as well as an ordinary import
// failure, whose own line the listener still writes.
TEST_F(NP6ControllerNotImportedTest, ADocumentNotImportedIsAnErrorNamingItsCopy) {
  const auto copyLine = [&](const std::string& Copy, const std::string& Reason) {
    return ErrorLine("The document copied as " + Copy + " was not imported. Reason : " + Reason);
  };
  const std::string noMemory = "ImportOrder error : std::bad_alloc";
  const std::string refused = "ImportOrder error : refused by the test";
  // Memory runs out in the import while the copy writer is held: the line follows the copy.
  {
    test::THoldGate writer(true);
    CopyGate = &writer;
    Clock.Advance(1ms);  // a stamp, and a copy name, of its own
    SendNp6(R"(<Doc Fail="memory"/>)");
    ASSERT_TRUE(writer.WaitHeld());
    ASSERT_TRUE(test::WaitForLogText(Root.Path(), "XMLTCPListener_", noMemory));
    EXPECT_EQ(test::CountOf(Log(), "was not imported"), 0u);
    CopyGate = nullptr;
    writer.Open();
    ASSERT_TRUE(WaitFor([&] { return Copies("*.xml").size() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return Log().find(copyLine(Copies("*.xml")[0], noMemory)) != std::string::npos; }))
        << Log();
  }
  // The copy ends first: the writer, held on an earlier copy, writes the next one while
  // its import is held, and the line follows the failed import. The earlier document's
  // import failed for an ordinary reason, which the listener logs as always.
  {
    test::THoldGate writer(true);
    test::THoldGate import(true);
    CopyGate = &writer;
    Clock.Advance(1ms);  // a stamp, and a copy name, of its own
    SendNp6(R"(<Doc Fail="text"/>)");
    ASSERT_TRUE(writer.WaitHeld());
    ASSERT_TRUE(test::WaitForLogText(Root.Path(), "XMLTCPListener_", refused));
    CopyGate = nullptr;
    ImportGate = &import;
    Clock.Advance(1ms);  // a stamp, and a copy name, of its own
    SendNp6(R"(<Doc Fail="memory"/>)");
    ASSERT_TRUE(import.WaitHeld());
    ImportGate = nullptr;
    writer.Open();
    // (The log is not read while the import is held: its writer wakes once the hand-over
    // that held its wake-up has ended.)
    ASSERT_TRUE(WaitFor([&] { return Copies("*.xml").size() == 3; }));
    import.Open();
    const std::vector<std::string> copies = Copies("*.xml");
    EXPECT_TRUE(WaitFor([&] { return Log().find(copyLine(copies[1], refused)) != std::string::npos; })) << Log();
    EXPECT_TRUE(WaitFor([&] { return Log().find(copyLine(copies[2], noMemory)) != std::string::npos; })) << Log();
  }
  EXPECT_EQ(test::CountOf(Log(), "was not imported"), 3u) << Log();
}

// Pugixml's allocations fail while Armed, for blocks of at least kLarge bytes: the next
// large document parsed finds no memory. Installed for the life of the object.
class TPugiAllocationFailure {
 public:
  static constexpr size_t kLarge = 64 * 1024;
  TPugiAllocationFailure() { pugi::set_memory_management_functions(&Allocate, &std::free); }
  ~TPugiAllocationFailure() { pugi::set_memory_management_functions(&std::malloc, &std::free); }
  static inline std::atomic<bool> Armed{false};

 private:
  static void* Allocate(size_t Size) {
    if (Size >= kLarge && Armed.exchange(false)) return nullptr;
    return std::malloc(Size);
  }
};

// An acknowledged document lost before its copy was kept, at each step: its copy failed for
// memory (and its import too), it passes a limit of the importers, it does not parse, or
// memory ran out while it was parsed. The error line says that no copy could be kept.
TEST_F(NP6ControllerNotImportedTest, ADocumentLostWithoutCopyIsAnErrorSayingSo) {
  std::string deep = "<Doc>";
  for (size_t i = 0; i <= TOrderImporter::kMaxDocumentDepth; ++i) deep += "<a>";
  for (size_t i = 0; i <= TOrderImporter::kMaxDocumentDepth; ++i) deep += "</a>";
  deep += "</Doc>";
  const std::string large = R"(<Doc Fail="memory" Pad=")" + std::string(2 * TPugiAllocationFailure::kLarge, 'x') + R"("/>)";
  TPugiAllocationFailure allocations;
  struct TCase {
    std::string Name, Document, Reason;
    bool CopyFails = false, ParseFails = false;
  };
  const TCase cases[] = {
      {"copy", R"(<Doc Fail="memory"/>)", "ImportOrder error : std::bad_alloc", true},
      {"limit", deep, "ImportOrder error : Invalid XML document: elements nested deeper than 256 levels"},
      {"parse", "<Doc><Open></Doc>", "Invalid XML document: Start-end tags mismatch at offset "},
      {"parse memory", large, "Invalid XML document: Could not allocate memory at offset ", false, true},
  };
  for (const TCase& c : cases) {
    const size_t linesBefore = test::CountOf(Log(), "was not imported");
    CopyFails = c.CopyFails;
    TPugiAllocationFailure::Armed = c.ParseFails;
    SendNp6(c.Document);
    EXPECT_TRUE(WaitFor([&] { return Log().find(NoCopyLine(c.Reason)) != std::string::npos; }))
        << c.Name << "\n" << Log();
    EXPECT_TRUE(WaitFor([&] { return test::CountOf(Log(), "was not imported") == linesBefore + 1; })) << c.Name;
    EXPECT_FALSE(TPugiAllocationFailure::Armed) << c.Name;
  }
  EXPECT_TRUE(Copies("*.xml").empty());
  EXPECT_NE(Log().find(ErrorLine("Error saving np6 xml document. Reason : std::bad_alloc")), std::string::npos);
  // The listener's own lines stay.
  EXPECT_TRUE(test::WaitForLogText(Root.Path(), "XMLTCPListener_",
                                   "Invalid XML message received. Reason : Could not allocate memory"));
}

TEST_F(NP6ControllerTest, PersistentModeAppliesEveryEventToTheWorkstationsOrder) {
  Start(TListenerType::ltSimphony);
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="a"/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("3") == "s1"; }));
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="b"/>)");
  const auto seen = WaitForSeen(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].Message, pnNewOrderDocument);
  EXPECT_EQ(seen[3].Message, pnOrderEntryChanged);

  const TOrderEntryRead entry = ReadOrderEntry(*Controller, "3");
  EXPECT_EQ(entry->GetOrder()->OrderState(), "ab");
  EXPECT_EQ(entry->GetOrderDocument(), R"(<Doc Number="s1" WorkStation="3" Event="b"/>)");
}

// A kept order takes each event on a copy: the event that would bring it over
// MaxOrderLines is refused and leaves the kept order as it was, so the next event that
// fits is applied to the order before the refused one.
TEST_F(NP6ControllerTest, AnEventBeyondTheLineBoundLeavesTheKeptOrderAsItWas) {
  Settings->Set("OrderAdapter/NP6Adapter/MaxOrderLines", "3");
  Start(TListenerType::ltSimphony);
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="a"/>)");
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="b"/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentState("3") == "ab"; }));
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="c" Lines="2"/>)");
  ASSERT_TRUE(WaitFor([&] {
    return test::ReadLogFiles(Root.Path(), "XMLTCPListener_")
               .find("ImportOrder error : The order has more than 3 lines (MaxOrderLines)") != std::string::npos;
  }));
  EXPECT_EQ(CurrentState("3"), "ab");
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="d"/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentState("3") == "abd"; })) << CurrentState("3");
}

TEST_F(NP6ControllerTest, PersistentOrdersEndWithTheStop) {
  Start(TListenerType::ltSimphony);
  SendUnframed(R"(<Doc Number="s1" WorkStation="3" Event="a"/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("3") == "s1"; }));
  Controller->SetActive(false);
  Start(TListenerType::ltSimphony);
  SendUnframed(R"(<Doc Number="s2" WorkStation="3" Event="b"/>)");
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("3") == "s2"; }));
  IPtr<IOrderEntry> entry;
  Controller->GetOrderEntry("3", entry);
  TOrderEntriesReadGuard guard(Controller.get());
  EXPECT_EQ(entry->GetOrder()->OrderState(), "b") << "the event before the stop is gone";
}

TEST_F(NP6ControllerTest, AnEightBitDeclarationLeavesTheKeptAndAnnouncedText) {
  Start();
  const std::string sent =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><eCOCsaleInfo><Header OrderSeqNo=\"7\" "
      "WorkStation_Id=\"2\" BusinessDate=\"20210720\" OrderStartTime=\"093005\"/><Order><Item Cod=\"1\" "
      "Qty=\"1\" Level=\"0\" Price=\"1.20\" TotalPrice=\"1.20\" Name=\"Caf\xE9\" Type=\"Product\"/>"
      "</Order></eCOCsaleInfo>";
  SendNp6(sent);
  const auto seen = WaitForSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  const std::string text = seen[0].Params;
  EXPECT_EQ(text.find("encoding"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?><eCOCsaleInfo>", 0), 0u) << text;
  EXPECT_NE(text.find("Name=\"Caf\xC3\xA9\""), std::string::npos) << "decoded to UTF-8";
  IPtr<IOrderEntry> entry;
  Controller->GetOrderEntry("2", entry);
  TOrderEntriesReadGuard guard(Controller.get());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetOrderDocument(), text);
  // The copy keeps what came: the 8-bit bytes under their declaration.
  ASSERT_TRUE(WaitFor([&] { return Copies("NP6Order_*.xml").size() == 1u; }));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(Copies("NP6Order_*.xml")[0]) == sent; }));
}

TEST_F(NP6ControllerTest, TheEntrysImportLinesAreLoggedOnBothRoads) {
  Start();
  SendNp6(Np6Order("1", "11"));
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber("1") == "11"; }));
  Controller->AddOrderEntry(Np6Order("2", "12"));
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("[DEBUG] : Order imported"); at != std::string::npos;
         at = log.find("[DEBUG] : Order imported", at + 1))
      ++count;
    return count == 2 && log.find("[DEBUG] : Format type: 1\r\n") != std::string::npos;
  })) << Log();
}

// A workstation's entry is kept under its name: a name beyond the bound is refused, so a
// POS cannot make the table hold names of any size.
TEST_F(NP6ControllerTest, AWorkstationIdBeyondItsBoundIsRefused) {
  Start();
  const std::string longest(MaxPeerNameLength, 'w'), tooLong(MaxPeerNameLength + 1, 'w');
  SendNp6(Np6Order(tooLong, "21"));
  SendNp6(Np6Order(longest, "22"));
  ASSERT_TRUE(WaitFor([&] { return CurrentNumber(longest) == "22"; }));
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = Log();
    const size_t first = log.find("Import finished!");
    return first != std::string::npos && log.find("Import finished!", first + 1) != std::string::npos;
  })) << Log();
  EXPECT_EQ(CurrentNumber(tooLong), "");
}

TEST_F(NP6ControllerTest, PortChangeTakesEffectAtTheNextStartAndStopEmptiesTheTable) {
  Start();
  const uint16_t first = Port();
  Controller->AddOrderEntry(Np6Order("1", "1"));
  Controller->SetPort(1);
  EXPECT_EQ(Port(), first);
  SendNp6(Np6Order("2", "2"));
  Controller->SetActive(false);
  EXPECT_EQ(CurrentNumber("1"), "");
  EXPECT_EQ(CurrentNumber("2"), "");
  EXPECT_EQ(Controller->GetPort(), 1);
}

// Sets a file's last write Days days before the real time.
void SetAgeInDays(const std::string& File, double Days) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(Days * 86400);
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(File.c_str(), &times), 0) << File;
}

// The entry names of an archive, in their order; the one line "unreadable: ..." when it
// cannot be read.
std::vector<std::string> Entries(const std::string& Archive) {
  const std::string listing = test::ZipListing(Archive);
  if (listing.rfind("unreadable: ", 0) == 0) return {listing};
  std::vector<std::string> names;
  for (size_t at = 0, end; at < listing.size(); at = end + 1) {
    end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    names.push_back(listing.substr(at, end - at));
  }
  return names;
}

// The names of the folders directly in Folder, sorted.
std::vector<std::string> FolderNames(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The days 1 to HistoryLength before today are archived and their folders removed; today's
// folder, the days beyond the history (a server that was off for a week), and what is no
// day folder stay as they were. No archive is ever deleted, however old: HistoryLength 0
// or below archives nothing and deletes nothing, and a history beyond ten years counts as
// ten years.
TEST_F(NP6ControllerTest, BackupArchivesTheDaysOfTheHistoryAndDeletesNoArchive) {
  struct TCase {
    int HistoryLength;
    int Archived;  // days 1 to Archived
  };
  const TCase cases[] = {{3, 3}, {1, 1}, {0, 0}, {-1, 0}, {std::numeric_limits<int>::max(), MaxLogHistoryDays}};
  Clock.SetNow(EncodeDate(2026, 3, 10) + EncodeTime(2, 0, 0, 0));
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.HistoryLength);
    const TempFolder root;
    const IPtr<TNP6Controller> controller(new TNP6Controller(root.Path(), Clock));
    const std::string data = controller->DataFolder();
    const auto day = [&](int Back) { return FormatDateTime("yymmdd", Clock.Now() - Back); };
    std::vector<int> days{0, 1, 2, 3, 4, 7, MaxLogHistoryDays, MaxLogHistoryDays + 1};
    for (const int back : days) {
      test::WriteFile(data + day(back) + "/NP6Order_a.xml", "<a/>");
      test::WriteFile(data + day(back) + "/notes.txt", "x");
    }
    for (const char* other : {"260311", "260230", "2603", "notes"})  // tomorrow, no date, no day folder
      test::WriteFile(data + other + "/NP6Order_a.xml", "<a/>");
    // Archives of earlier runs, by the time they were written.
    const std::map<std::string, double> earlier{{"250101.zip", 400}, {"260201.zip", 1.5}, {"260202.zip", 0.5},
                                                {"260305.zip", 5}};
    for (const auto& [name, age] : earlier) {
      test::WriteFile(data + "Backup/" + name, "written " + std::to_string(age) + " days ago");
      SetAgeInDays(data + "Backup/" + name, age);
    }

    controller->BackupNP6Logs(test.HistoryLength);

    std::vector<std::string> kept{"260230", "2603", "260311", "Backup", "notes"};
    for (const int back : days) {
      const bool archived = back >= 1 && back <= test.Archived;
      EXPECT_EQ(DirectoryExists(data + day(back)), !archived) << day(back);
      if (archived) {
        EXPECT_EQ(Entries(data + "Backup/" + day(back) + ".zip"), std::vector<std::string>{day(back) + "/NP6Order_a.xml"})
            << day(back);
      } else {
        EXPECT_EQ(ReadFile(data + day(back) + "/NP6Order_a.xml"), "<a/>") << day(back);
        EXPECT_EQ(ReadFile(data + day(back) + "/notes.txt"), "x") << day(back);
        EXPECT_FALSE(FileExists(data + "Backup/" + day(back) + ".zip")) << day(back);
        kept.push_back(day(back));
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(FolderNames(data), kept);
    for (const auto& [name, age] : earlier)
      EXPECT_EQ(ReadFile(data + "Backup/" + name), "written " + std::to_string(age) + " days ago") << name;
  }
  EXPECT_TRUE(WaitFor([&] { return test::CountOf(Log(), "NP6 logs backup finished. The process took ") == 5; }))
      << Log();
  EXPECT_EQ(Log().find("removed"), std::string::npos) << Log();
}

// An archive that cannot be added to (damaged) is left as it is, and so is the day.
TEST_F(NP6ControllerTest, ADayWhoseArchiveCannotBeWrittenIsKept) {
  const std::string data = Controller->DataFolder();
  const std::string yesterday = FormatDateTime("yymmdd", Clock.Now() - 1);
  test::WriteFile(data + yesterday + "/NP6Order_a.xml", "<a/>");
  const std::string archive = data + "Backup/" + yesterday + ".zip";
  test::WriteFile(archive, "a damaged archive left by an earlier run");
  Controller->BackupNP6Logs(1);

  EXPECT_EQ(ReadFile(data + yesterday + "/NP6Order_a.xml"), "<a/>");
  EXPECT_EQ(ReadFile(archive), "a damaged archive left by an earlier run");
  ASSERT_TRUE(WaitFor([&] { return Log().find("NP6 logs backup finished") != std::string::npos; }));
  const std::string log = Log();
  EXPECT_NE(log.find("Some erros occured while backing up folder " + yesterday + ". Reason : NOK . ADD " + yesterday +
                     "/*.xml->" + archive + "Error:Not a zip archive"),
            std::string::npos)
      << log;
  const std::regex elapsed(R"(NP6 logs backup finished\. The process took \d+\.\d\d seconds\r\n)");
  EXPECT_TRUE(std::regex_search(log, elapsed)) << log;
}

// A day holds more copies than one archive takes: the last part of the day is filled up,
// the rest goes to the next part. What is no copy goes with the folder.
TEST_F(NP6ControllerTest, ALargeDayIsArchivedInPartsOfBoundedSize) {
  const std::string data = Controller->DataFolder();
  const std::string day = FormatDateTime("yymmdd", Clock.Now() - 2);
  // An earlier run's first part, three entries short of full.
  {
    const TempFolder earlier;
    std::vector<std::string> files;
    for (size_t i = 0; i < MaxArchiveEntries - 3; ++i) {
      files.push_back(earlier.Path() + day + "/NP6Order_old" + std::to_string(i) + ".xml");
      test::WriteFile(files.back(), "<o/>");
    }
    ASSERT_TRUE(ZipFileList(earlier.Path(), day + "/*.xml", files, data + "Backup/" + day + ".zip"));
  }
  std::set<std::string> copies;
  for (int i = 0; i < 5; ++i) {
    const std::string name = day + "/NP6Order_" + std::to_string(i) + ".xml";
    test::WriteFile(data + name, "<a/>");
    copies.insert(name);
  }
  test::WriteFile(data + day + "/notes.txt", "x");
  Controller->BackupNP6Logs(2);

  EXPECT_FALSE(DirectoryExists(data + day));
  const std::vector<std::string> first = Entries(data + "Backup/" + day + ".zip");
  const std::vector<std::string> second = Entries(data + "Backup/" + day + "_2.zip");
  EXPECT_EQ(first.size(), MaxArchiveEntries);
  EXPECT_EQ(second.size(), 2u);
  std::set<std::string> archived(second.begin(), second.end());
  for (const std::string& entry : first)
    if (entry.find("_old") == std::string::npos) archived.insert(entry);
  EXPECT_EQ(archived, copies);
  EXPECT_FALSE(FileExists(data + "Backup/" + day + "_3.zip"));
}

// Writes Count copies "<Day>/NP6Order_<n>.xml" (n from First), each holding its name;
// returns their entry names.
std::set<std::string> WriteCopies(const std::string& Data, const std::string& Day, int First, int Count) {
  std::set<std::string> names;
  for (int i = First; i < First + Count; ++i) {
    const std::string name = Day + "/NP6Order_" + std::to_string(i) + ".xml";
    test::WriteFile(Data + name, "<" + name + "/>");
    names.insert(name);
  }
  return names;
}

// Every entry of the day's archive parts, counting repeats.
std::multiset<std::string> DayEntries(const std::string& Data, const std::string& Day) {
  std::multiset<std::string> entries;
  const auto archive = [&](int Part) {
    return Data + "Backup/" + Day + (Part == 1 ? "" : "_" + std::to_string(Part)) + ".zip";
  };
  for (int part = 1; FileExists(archive(part)); ++part)
    for (const std::string& entry : Entries(archive(part))) entries.insert(entry);
  return entries;
}

// A copy that takes the name of one archived before (the clock went back over midnight
// after the day was archived) goes in beside it: an archived copy is never replaced.
TEST_F(NP6ControllerTest, ACopyTakingTheNameOfAnArchivedOneIsArchivedBesideIt) {
  const std::string data = Controller->DataFolder();
  const std::string day = FormatDateTime("yymmdd", Clock.Now() - 1);
  test::WriteFile(data + day + "/NP6Order_a.xml", "<first/>");
  Controller->BackupNP6Logs(1);
  ASSERT_FALSE(DirectoryExists(data + day));
  test::WriteFile(data + day + "/NP6Order_a.xml", "<second/>");
  test::WriteFile(data + day + "/NP6Order_b.xml", "<b/>");
  Controller->BackupNP6Logs(1);

  EXPECT_FALSE(DirectoryExists(data + day));
  const std::string archive = data + "Backup/" + day + ".zip";
  EXPECT_EQ(test::ZipEntryText(archive, day + "/NP6Order_a.xml"), "<first/>");
  EXPECT_EQ(test::ZipEntryText(archive, day + "/NP6Order_a_1.xml"), "<second/>");
  EXPECT_EQ(test::ZipEntryText(archive, day + "/NP6Order_b.xml"), "<b/>");
  EXPECT_EQ(Entries(archive).size(), 3u);
}

// What a run stopped while it deleted the copies of a full part leaves: the part whole, half
// of its copies still in the folder, and copies not archived yet; one of the copies left
// took the name of an archived one with other bytes. The next run deletes the copies the
// part holds without archiving them again and puts the rest into the next part.
TEST_F(NP6ControllerTest, TheRunAfterAStopWhileDeletingArchivesEachCopyOnce) {
  const std::string data = Controller->DataFolder();
  const std::string day = FormatDateTime("yymmdd", Clock.Now() - 1);
  const std::set<std::string> inFirst = WriteCopies(data, day, 0, static_cast<int>(MaxArchiveEntries));
  std::vector<std::string> files;
  for (const std::string& name : inFirst) files.push_back(data + name);
  ASSERT_TRUE(ZipFileList(data, day + "/*.xml", files, data + "Backup/" + day + ".zip"));
  for (size_t i = 0; i < files.size(); i += 2) ASSERT_TRUE(DeleteFile(files[i]));
  const std::string retaken = *inFirst.begin();
  test::WriteFile(data + retaken, "<taken again/>");
  const std::set<std::string> notYet = WriteCopies(data, day, static_cast<int>(MaxArchiveEntries), 10);
  Controller->BackupNP6Logs(1);

  EXPECT_FALSE(DirectoryExists(data + day));
  EXPECT_EQ(Entries(data + "Backup/" + day + ".zip").size(), MaxArchiveEntries);
  std::vector<std::string> second = Entries(data + "Backup/" + day + "_2.zip");
  std::sort(second.begin(), second.end());
  std::vector<std::string> expected(notYet.begin(), notYet.end());
  expected.push_back(retaken);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(second, expected);
  EXPECT_EQ(test::ZipEntryText(data + "Backup/" + day + "_2.zip", retaken), "<taken again/>");
  EXPECT_EQ(test::ZipEntryText(data + "Backup/" + day + ".zip", retaken), "<" + retaken + "/>");
  EXPECT_FALSE(FileExists(data + "Backup/" + day + "_3.zip"));
}

// A stop while a day of more than one part is archived: every copy is then in a whole
// archive or in its folder (no temporary archive stays), and the next run archives the
// rest, each copy once.
TEST_F(NP6ControllerTest, AStopDuringALargeDayLosesNothingAndTheNextRunFinishesIt) {
  const std::string data = Controller->DataFolder();
  const std::string day = FormatDateTime("yymmdd", Clock.Now() - 1);
  const std::set<std::string> copies = WriteCopies(data, day, 0, static_cast<int>(MaxArchiveEntries) + 100);
  // A run stopped before its first day does nothing, and its last line says it stopped.
  std::stop_source before;
  before.request_stop();
  Controller->BackupNP6Logs(1, before.get_token());
  EXPECT_FALSE(FileExists(data + "Backup/" + day + ".zip"));
  const std::string stoppedLine = std::string(NP6BackupStoppedText) + " The process took ";
  EXPECT_TRUE(WaitFor([&] { return Log().find(stoppedLine) != std::string::npos; })) << Log();

  std::stop_source stop;
  std::thread backup([&] { Controller->BackupNP6Logs(1, stop.get_token()); });
  // Stopped once the first part is in place: while its copies are deleted, or later.
  const bool firstPart = WaitFor([&] { return FileExists(data + "Backup/" + day + ".zip"); }, 60s);
  stop.request_stop();
  backup.join();
  ASSERT_TRUE(firstPart);

  std::set<std::string> kept;
  for (const std::string& file : ListFiles(data + day + "/", "*", false)) kept.insert(day + "/" + ExtractFileName(file));
  for (const std::string& entry : DayEntries(data, day)) kept.insert(entry);
  EXPECT_EQ(kept, copies);
  for (const std::string& file : ListFiles(data + "Backup/", "*", false))
    EXPECT_TRUE(file.ends_with(".zip")) << file;
  // A run that left copies was stopped: it says so, never that it finished.
  if (!ListFiles(data + day + "/", "*", false).empty()) {
    EXPECT_TRUE(WaitFor([&] { return test::CountOf(Log(), stoppedLine) == 2; })) << Log();
    EXPECT_EQ(Log().find("NP6 logs backup finished"), std::string::npos) << Log();
  }

  Controller->BackupNP6Logs(1);
  EXPECT_FALSE(DirectoryExists(data + day));
  const std::multiset<std::string> entries = DayEntries(data, day);
  EXPECT_EQ(entries.size(), copies.size());
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), copies);
}

// Only what the server writes into a day folder goes with it: a folder inside it (put
// there by someone else) keeps the day folder, after its copies were archived.
TEST_F(NP6ControllerTest, ADayFolderHoldingAFolderKeepsItAfterItsCopiesAreArchived) {
  const std::string data = Controller->DataFolder();
  const std::string day = FormatDateTime("yymmdd", Clock.Now() - 1);
  test::WriteFile(data + day + "/NP6Order_a.xml", "<a/>");
  test::WriteFile(data + day + "/notes.txt", "x");
  test::WriteFile(data + day + "/sub/NP6Order_b.xml", "<b/>");
  Controller->BackupNP6Logs(1);

  EXPECT_EQ(Entries(data + "Backup/" + day + ".zip"), std::vector<std::string>{day + "/NP6Order_a.xml"});
  EXPECT_FALSE(FileExists(data + day + "/NP6Order_a.xml"));
  EXPECT_FALSE(FileExists(data + day + "/notes.txt"));
  EXPECT_EQ(ReadFile(data + day + "/sub/NP6Order_b.xml"), "<b/>");
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Some erros occured while backing up folder " + day + ". Reason : Cannot remove " + data + day +
                      ": Directory not empty") != std::string::npos;
  })) << Log();
}

// A bus handler runs under the controller's write lock: reading the entries there would
// wait for that lock forever. The read is refused and logged, the store goes on.
TEST_F(NP6ControllerTest, ReadFromInsideItsOwnAnnouncementIsRefusedInsteadOfDeadlocking) {
  std::atomic<int> refused{0};
  const uint64_t reader = TMessageBus::Default().Subscribe([&](const TObject* sender, const TPluginNotification&) {
    if (sender != Controller.get()) return;
    try {
      (void)ReadOrderEntry(*Controller, "5");
    } catch (const Exception&) {
      ++refused;
    }
  });
  Controller->AddOrderEntry(Np6Order("5", "501"));
  TMessageBus::Default().Unsubscribe(reader);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(CurrentNumber("5"), "501");
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("GetOrderEntry called from inside an announcement of the same controller") != std::string::npos;
  }));
}

TEST_F(NP6ControllerTest, ReadersLoopingOnEntriesNeverStopIntake) {
  Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        const TOrderEntryRead entry = ReadLastOrderEntry(*Controller, {"*"});
        if (entry) (void)entry->GetOrder()->OrderNumber();
      }
    });
  constexpr int kConnections = 8, kOrders = 25;
  std::vector<std::thread> posThreads;
  for (int c = 0; c < kConnections; ++c)
    posThreads.emplace_back([&, c] {
      TPosClient pos;
      pos.Connect(Port());
      for (int n = 0; n < kOrders; ++n) {
        pos.SendFrame(Np6Order(std::to_string(c + 1), std::to_string(n)));
        EXPECT_EQ(pos.ReadByte(), test::kNp6Ack);
      }
    });
  for (auto& t : posThreads) t.join();
  const auto seen = WaitForSeen(2 * kConnections * kOrders);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen.size(), 2u * kConnections * kOrders);
  for (int c = 0; c < kConnections; ++c)
    EXPECT_TRUE(WaitFor([&] { return CurrentNumber(std::to_string(c + 1)) == std::to_string(kOrders - 1); }));
}

}  // namespace
}  // namespace korva
