#include "server/CoreDataController.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <iostream>
#include <functional>
#include <future>
#include <thread>

#include "common/LoggerManager.h"
#include "common/SensorConfig.h"
#include "common/SensorData.h"
#include "common/platform/SQLite.h"
#include "intake/Order.h"
#include "server/GlobalSensorManager.h"
#include "support/Command.h"
#include "support/FakeSettings.h"
#include "support/KillChild.h"
#include "support/LogFiles.h"
#include "support/ManualClock.h"
#include "support/ServerProcess.h"
#include "support/TempFolder.h"
#include "support/Sanitizers.h"

namespace korva {
namespace {

using test::RunCommand;
using test::TempFolder;
using namespace std::chrono_literals;

// What the sqlite3 command line prints for a query ("|" between columns, one row a line).
std::string Sqlite3(const std::string& Database, const std::string& SQL) {
  const test::CommandResult result = RunCommand({"sqlite3", "-batch", "-separator", "|", Database, SQL});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return result.Output;
}

TSensorConfig LaneSensor() {
  TSensorConfig config;
  config.SetSensorKey("LANE-1");
  config.SetSensorName("Drive lane loop");
  config.AddChannel("presence", 1, 0.5, 10);
  config.AddChannel("count", 2, 2, 0);
  return config;
}

class CoreDataControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentLoggerManager()->SetRootPath(Temp.Path());
    Store = new TCoreDataController(Temp.Path());
    Ref = Store;
  }

  void Activate() {
    Ref->SetActive(true);
    ASSERT_TRUE(Ref->GetActive());
  }
  // Waits for the writer, then asks the sqlite3 command line.
  std::string Written(const std::string& SQL) {
    EXPECT_TRUE(Store->WaitForWrites(test::kExpectedWithin));
    return Sqlite3(Store->DatabaseFileName(), SQL);
  }
  // The first value of the first row of a data packet's column.
  static std::string Attribute(const pugi::xml_document& Packet, const char* Name, int Row = 0) {
    pugi::xml_node row = Packet.child("DATAPACKET").child("ROWDATA").first_child();
    for (int i = 0; i < Row; ++i) row = row.next_sibling();
    return row.attribute(Name).value();
  }

  TempFolder Temp;
  TCoreDataController* Store = nullptr;
  IPtr<ICoreDataController> Ref;
};

TEST_F(CoreDataControllerTest, FirstActivationCreatesTheTablesTheSqliteToolSees) {
  Activate();
  const std::string db = Store->DatabaseFileName();
  EXPECT_EQ(db, Temp / "coredata.db3");
  EXPECT_EQ(Sqlite3(db, "select name from sqlite_schema where type in ('table','index') and name not like "
                        "'sqlite%' order by name"),
            "ChannelData\nOrderLines\nOrders\nSensorData\nSensorHistory\nSensorStatus\norders_n1\n");
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode"), "wal\n");
  const struct {
    const char* table;
    const char* columns;  // name type notnull pk, per line
  } tables[] = {
      // (SQLite reports the standard name INTEGER in upper case)
      {"SensorStatus", "SensorKey|varchar(48)|0|1\nLastChange|DateTime|0|0\nStatus|INTEGER|0|0\n"},
      {"SensorHistory", "ID|INTEGER|0|1\nSensorKey|varchar(48)|0|0\nCreationDate|DateTime|0|0\nStatus|INTEGER|0|0\n"},
      {"SensorData", "ID|INTEGER|0|1\nSensorKey|varchar(48)|0|0\nTimestamp|DateTime|0|0\nSensorName|varchar(128)|0|0\n"},
      {"ChannelData", "ID|INTEGER|0|1\nChannel|INTEGER|0|2\nRawValue|INTEGER|0|0\nValue|float|0|0\n"},
      {"OrderLines",
       "OrderGUID|VARCHAR (48)|0|1\nItemType|INTEGER|0|0\nOfType|VARCHAR (16)|0|0\nPosition|INTEGER|0|2\n"
       "Level|INTEGER|0|0\nItemCode|VARCHAR (32)|0|0\nQuantity|FLOAT|0|0\nVoidedQuantity|FLOAT|0|0\n"
       "PromoQuantity|FLOAT|0|0\nUnitPrice|FLOAT|0|0\nTotalPrice|FLOAT|0|0\nName|VARCHAR (128)|0|0\n"
       "ShortName|VARCHAR (32)|0|0\n"},
  };
  for (const auto& t : tables)
    EXPECT_EQ(Sqlite3(db, std::string("select name, type, \"notnull\", pk from pragma_table_info('") + t.table + "')"),
              t.columns)
        << t.table;
  const std::string orders = Sqlite3(db, "select name || ' ' || type || ' ' || \"notnull\" || ' ' || pk "
                                         "from pragma_table_info('Orders')");
  EXPECT_EQ(orders.substr(0, orders.find("OrderSaleTime")),
            "OrderGUID VARCHAR (48) 1 1\nOrderNumber VARCHAR (32) 1 0\nBusinessDate DATETIME 1 0\n"
            "OrderStartTime DATETIME 1 0\n");
  EXPECT_NE(orders.find("\nOrderTotalTIme DATETIME 0 0\n"), std::string::npos);
  EXPECT_NE(orders.find("\nOrderCYTStartTime DATETIME 0 0\nOrderStatus VARCHAR (16) 0 0\n"), std::string::npos);
  EXPECT_NE(orders.find("\nQueue VARCHAR (32) 0 0\nTotalValue FLOAT 0 0\nTotalTax FLOAT 0 0\n"), std::string::npos);
  EXPECT_EQ(Sqlite3(db, "select count(*) from pragma_table_info('Orders')"), "36\n");
  EXPECT_EQ(Sqlite3(db, "select \"unique\" || ':' || group_concat(ii.name) from pragma_index_list('Orders') il, "
                        "pragma_index_info(il.name) ii where il.name = 'orders_n1'"),
            "1:OrderNumber,OrderStartTime\n");
}

TEST_F(CoreDataControllerTest, ActivationOnAnExistingStoreRunsNoScript) {
  const std::string db = Temp / "coredata.db3";
  Sqlite3(db, "create table Orders (OrderGUID text primary key, OrderNumber text, OrderStartTime text);"
              "create table SensorData (ID integer primary key, SensorKey text, Timestamp text, SensorName text);"
              "create table ChannelData (ID integer, Channel integer, RawValue integer, Value float,"
              " primary key (ID, Channel));"
              "create table SensorStatus (SensorKey text primary key, LastChange text, Status integer);"
              "create table SensorHistory (ID integer primary key, SensorKey text, CreationDate text, Status integer);"
              "create table OrderLines (OrderGUID text, Position integer, primary key (OrderGUID, Position));"
              "insert into SensorData values (41, 'old', '', '');");
  Activate();
  EXPECT_EQ(Sqlite3(db, "select count(*) from sqlite_schema where name = 'orders_n1'"), "0\n");
  // The sequence goes on after the largest stored id.
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 4);
  Ref->InsertSensorData(&config, &data);
  EXPECT_EQ(Written("select max(ID) from SensorData"), "42\n");
}

TEST_F(CoreDataControllerTest, SetActiveTwiceAndDeactivatingWhileInactiveChangeNothing) {
  Ref->SetActive(false);
  EXPECT_FALSE(Ref->GetActive());
  Activate();
  Activate();
  Ref->SetActive(false);
  EXPECT_FALSE(Ref->GetActive());
  Ref->SetActive(false);
  Activate();  // again after a stop
  Ref->SetSensorStatus("K", true);
  EXPECT_EQ(Sqlite3(Store->DatabaseFileName(), "select count(*) from SensorStatus"), "1\n");
}

TEST_F(CoreDataControllerTest, AnInactiveStoreAnswersNotConnectedToEveryOperation) {
  TSensorConfig config = LaneSensor();
  TSensorData data;
  TOrder order;
  TGUID guid;
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"GetOrderGUID", [&] { Ref->GetOrderGUID("1", guid, 0); }},
      {"InsertOrder", [&] { Ref->InsertOrder(&order); }},
      {"UpdateOrder", [&] { Ref->UpdateOrder(&order); }},
      {"InsertSensorData", [&] { Ref->InsertSensorData(&config, &data); }},
      {"SetSensorStatus", [&] { Ref->SetSensorStatus("K", true); }},
      {"GetMetadata", [&] { Ref->GetMetadata(2, ""); }},
      {"ExecuteScript", [&] { Ref->ExecuteScript("select 1"); }},
      {"ExecuteQuery", [&] { Ref->ExecuteQuery("select 1"); }},
  };
  for (int round = 0; round < 2; ++round) {  // before the first start and after a stop
    for (const auto& [name, call] : operations) {
      try {
        call();
        ADD_FAILURE() << name << " did not raise";
      } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Core data is not connected. Cannot perform opertaion.") << name;
      }
    }
    Ref->DoNothing();
    Activate();
    Ref->SetActive(false);
  }
  EXPECT_FALSE(Store->WaitForWrites(1s));
}

TEST_F(CoreDataControllerTest, SensorStatusKeepsTheLatestAndEveryChangeInTheHistory) {
  Activate();
  Ref->SetSensorStatus("LANE-1", true);
  Ref->SetSensorStatus("LANE-1", false);
  const std::string db = Store->DatabaseFileName();
  EXPECT_EQ(Sqlite3(db, "select SensorKey, Status, LastChange like '____-__-__ __:__:__.___' from SensorStatus"),
            "LANE-1|0|1\n");
  EXPECT_EQ(Sqlite3(db, "select ID, SensorKey, Status from SensorHistory order by ID"), "1|LANE-1|1\n2|LANE-1|0\n");
  EXPECT_EQ(Sqlite3(db, "select count(*) from SensorHistory h, SensorStatus s where h.ID = 2 "
                        "and h.CreationDate = s.LastChange"),
            "1\n");
}

TEST_F(CoreDataControllerTest, SensorReadingsAreScaledAndUnknownChannelsRecordZero) {
  Activate();
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 100);  // 100 * 0.5 + 10
  data.AddChannel(9, 55);   // no such channel
  data.AddChannel(2, 7);    // 7 * 2
  Ref->InsertSensorData(&config, &data);
  data.Channels().clear();  // the store holds its own copies
  config.SetSensorKey("changed");
  EXPECT_EQ(Written("select ID, SensorKey, SensorName, Timestamp like '____-__-__ __:__:__.___' from SensorData"),
            "1|LANE-1|Drive lane loop|1\n");
  EXPECT_EQ(Sqlite3(Store->DatabaseFileName(), "select ID, Channel, RawValue, Value from ChannelData order by rowid"),
            "1|1|100|60.0\n1|9|55|0.0\n1|2|7|14.0\n");

  // The ids go on after a restart.
  Ref->SetActive(false);
  Activate();
  Ref->InsertSensorData(&config, &data);
  EXPECT_EQ(Written("select ID, SensorKey from SensorData order by ID"), "1|LANE-1\n2|changed\n");
}

std::unique_ptr<TOrder> SampleOrder(const std::vector<std::string>& Lines) {
  auto order = std::make_unique<TOrder>();
  order->SetOrderNumber("A-17");
  order->SetOrderStartTime(EncodeDateTime(2026, 3, 4, 12, 30, 15, 250));
  order->SetOrderTotalTime(EncodeDateTime(2026, 3, 4, 12, 31, 0, 0));
  order->SetTotalValue(12.5);
  for (const std::string& name : Lines) {
    auto line = std::make_unique<TOrderLine>();
    line->SetName(name);
    line->SetItemType(TItemType::itItem);
    line->SetQuantity(2);
    line->SetPosition(99);  // the store writes the list position instead
    line->Items().push_back(std::make_unique<TOrderLine>());  // sub-lines are not stored
    order->Items().push_back(std::move(line));
  }
  return order;
}

TEST_F(CoreDataControllerTest, AnOrderIsStoredWithItsTopLevelLinesAndKeepsItsGuid) {
  Activate();
  Ref->InsertOrder(SampleOrder({"Burger", "Fries", "Café crème"}).release());
  const std::string firstGuid = Written("select OrderGUID from Orders");
  ASSERT_EQ(firstGuid.size(), 39u) << firstGuid;
  EXPECT_TRUE(test::WaitForLogText(Temp.Path(), "CoreData_", "Finished order insert for order A-17"));
  const std::string db = Store->DatabaseFileName();
  EXPECT_EQ(Sqlite3(db, "select OrderNumber, OrderStartTime, OrderTotalTIme, TotalValue, OrderSaleTime from Orders"),
            "A-17|2026-03-04 12:30:15.250|2026-03-04 12:31:00.000|12.5|1899-12-30 00:00:00.000\n");
  EXPECT_EQ(Sqlite3(db, "select Position, Name, Quantity, ifnull(ItemType, 'NULL'), OrderGUID = '" +
                            firstGuid.substr(0, 38) + "' from OrderLines order by Position"),
            "0|Burger|2.0|NULL|1\n1|Fries|2.0|NULL|1\n2|Café crème|2.0|NULL|1\n");

  TGUID guid;
  Ref->GetOrderGUID("A-17", guid, EncodeDateTime(2026, 3, 4, 12, 30, 15, 250));
  EXPECT_EQ(guid.ToString() + "\n", firstGuid);

  // The same number and start time again: one order, the same GUID, the new lines.
  Ref->UpdateOrder(SampleOrder({"Shake"}).release());
  EXPECT_EQ(Written("select OrderGUID from Orders"), firstGuid);
  EXPECT_EQ(Sqlite3(db, "select Position, Name from OrderLines"), "0|Shake\n");

  // Another start time is another order.
  auto later = SampleOrder({"Tea"});
  later->SetOrderStartTime(later->OrderStartTime() + 1.0 / 24);
  Ref->InsertOrder(later.release());
  EXPECT_EQ(Written("select count(distinct OrderGUID) from Orders"), "2\n");
  Ref->GetOrderGUID("nope", guid, 0);
  EXPECT_EQ(guid, TGUID{});
}

TEST_F(CoreDataControllerTest, ObjectsThatAreNoOrdersAreIgnoredAndStayTheCallers) {
  Activate();
  TSensorConfig notAnOrder;
  Ref->InsertOrder(&notAnOrder);
  Ref->InsertOrder(nullptr);
  EXPECT_EQ(Written("select count(*) from Orders"), "0\n");
}

TEST_F(CoreDataControllerTest, QueriesReturnNonAsciiTextIntact) {
  Activate();
  const std::string text = "Grüße, 日本, 🍔 & <\"tags\">";
  Ref->ExecuteScript("create table Notes (ID integer primary key, Body varchar(40), Price float, Seen datetime);"
                     "insert into Notes values (1, '" + text + "', 2.5, '2026-01-02 03:04:05.006');"
                     "insert into Notes (ID) values (2);");
  std::unique_ptr<pugi::xml_document> packet = Ref->ExecuteQuery("select * from Notes order by ID");
  EXPECT_EQ(Attribute(*packet, "Body"), text);
  EXPECT_EQ(Attribute(*packet, "Price"), "2.5");
  EXPECT_EQ(Attribute(*packet, "Seen"), "20260102T03:04:05006");
  EXPECT_FALSE(packet->child("DATAPACKET").child("ROWDATA").last_child().attribute("Body"));  // NULL
  std::string fields;
  for (pugi::xml_node field : packet->child("DATAPACKET").child("METADATA").child("FIELDS").children())
    fields += std::string(field.attribute("attrname").value()) + ":" + field.attribute("fieldtype").value() + ":" +
              field.attribute("WIDTH").value() + " ";
  EXPECT_EQ(fields, "ID:i8: Body:string:40 Price:r8: Seen:dateTime: ");
  EXPECT_STREQ(packet->child("DATAPACKET").attribute("Version").value(), "2.0");

  // Through text and back: the saved packet is well-formed UTF-8 XML.
  std::ostringstream saved;
  packet->save(saved);
  pugi::xml_document reread;
  ASSERT_TRUE(reread.load_string(saved.str().c_str()));
  EXPECT_EQ(Attribute(reread, "Body"), text);
}

TEST_F(CoreDataControllerTest, ColumnNamesThatAreNoXmlNamesStillGiveOneAttributeEach) {
  Activate();
  auto packet = Ref->ExecuteQuery("select 1 as a, 2 as a, count(*), x'00ff', 'bell\x07' as \"1st\", "
                                  "'\xEF\xBF\xBF' as xmlns");
  std::vector<std::string> names;
  for (pugi::xml_attribute a : packet->child("DATAPACKET").child("ROWDATA").first_child().attributes())
    names.push_back(std::string(a.name()) + "=" + a.value());
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "a_2=2", "count___=1", "x_00ff_=00FF", "_1st=bell\xEF\xBF\xBD",
                                              "_xmlns=\xEF\xBF\xBD"}));
}

TEST_F(CoreDataControllerTest, ADateTimeColumnHoldingOtherValuesComesOutAsText) {
  Activate();
  Ref->ExecuteScript("create table T (Seen datetime); insert into T values (9e18); insert into T values ('soon');"
                     "insert into T values ('2026-01-02 03:04:05.006')");
  auto packet = Ref->ExecuteQuery("select Seen from T order by rowid");
  EXPECT_STREQ(packet->child("DATAPACKET").child("METADATA").child("FIELDS").child("FIELD").attribute("fieldtype").value(),
               "string");
  EXPECT_EQ(Attribute(*packet, "Seen", 0) + "|" + Attribute(*packet, "Seen", 1) + "|" + Attribute(*packet, "Seen", 2),
            "9000000000000000000|soon|2026-01-02 03:04:05.006");
}

TEST_F(CoreDataControllerTest, SqlErrorsReachTheCallerAndTheStoreGoesOn) {
  Activate();
  const std::pair<const char*, std::function<void()>> failures[] = {
      {"near \"bogus\": syntax error", [&] { Ref->ExecuteScript("bogus"); }},
      {"no such table: Missing", [&] { Ref->ExecuteQuery("select * from Missing"); }},
      {"Metadata type not implemented", [&] { Ref->GetMetadata(1, ""); }},
      {"Metadata type not implemented", [&] { Ref->GetMetadata(99, ""); }},
      // A failing script leaves nothing of its earlier statements.
      {"no such table: Missing",
       [&] { Ref->ExecuteScript("insert into SensorStatus values ('half', '', 1); delete from Missing;"); }},
  };
  for (const auto& [message, call] : failures) {
    try {
      call();
      ADD_FAILURE() << message << ": nothing raised";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  Ref->SetSensorStatus("after", true);
  auto packet = Ref->ExecuteQuery("select SensorKey from SensorStatus");
  EXPECT_EQ(Attribute(*packet, "SensorKey"), "after");
  EXPECT_EQ(packet->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 1u);
}

TEST_F(CoreDataControllerTest, MetadataListsTablesColumnsAndKeys) {
  Activate();
  auto tables = Ref->GetMetadata(2, "Orders");
  EXPECT_EQ(Attribute(*tables, "TABLE_NAME"), "Orders");
  EXPECT_EQ(Attribute(*tables, "TABLE_TYPE"), "TABLE");
  EXPECT_EQ(tables->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 1u);
  EXPECT_EQ(Ref->GetMetadata(2, "")->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 6u);

  auto columns = Ref->GetMetadata(6, "SensorKey");
  EXPECT_EQ(columns->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 3u);
  EXPECT_EQ(Attribute(*columns, "TYPE_NAME"), "varchar(48)");

  // Primary keys are filtered by their columns' type name, not by table.
  auto keys = Ref->GetMetadata(11, "INTEGER");
  EXPECT_EQ(keys->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 5u);  // ChannelData 2, 3 more
  EXPECT_EQ(Attribute(*keys, "TABLE_NAME", 0) + Attribute(*keys, "COLUMN_NAME", 0) + Attribute(*keys, "COLUMN_NAME", 1),
            "ChannelDataIDChannel");
  EXPECT_EQ(Ref->GetMetadata(11, "ChannelData")->child("DATAPACKET").child("ROWDATA").select_nodes("ROW").size(), 0u);
  auto indexes = Ref->GetMetadata(17, "ignored");
  EXPECT_NE(indexes->child("DATAPACKET").child("ROWDATA").find_child_by_attribute("INDEX_NAME", "orders_n1"),
            pugi::xml_node());
  for (int kind : {0, 3, 4, 16, 18})
    EXPECT_TRUE(Ref->GetMetadata(kind, "")->child("DATAPACKET").child("METADATA").child("FIELDS").first_child())
        << kind;
}

TEST_F(CoreDataControllerTest, AFailedActivationIsLoggedAndLeavesTheStoreInactive) {
  std::filesystem::create_directory(Temp / "coredata.db3");  // a folder where the file should be
  Ref->SetActive(true);
  EXPECT_FALSE(Ref->GetActive());
  EXPECT_TRUE(test::WaitForLogText(Temp.Path(), "CoreData_", "Error starting CoreData controller. Reason : "));
}

// A store that cannot open (here a folder where its file should be) is tried again after
// pauses that double, and opens at the first attempt after the way is clear.
TEST_F(CoreDataControllerTest, AStoreThatCannotOpenIsTriedAgainWithGrowingPausesUntilItOpens) {
  TManualClock clock;
  TCoreDataController* store = new TCoreDataController(Temp.Path(), clock);
  IPtr<ICoreDataController> ref(store);
  const std::string file = store->DatabaseFileName();
  std::filesystem::create_directory(file);
  ref->SetActive(true);
  EXPECT_FALSE(ref->GetActive());
  EXPECT_TRUE(store->Retrying());
  EXPECT_THROW(ref->ExecuteQuery("select 1"), EDatabaseError);
  ASSERT_TRUE(test::WaitForLogText(Temp.Path(), "CoreData_", "Opening the store is tried again in 500 ms"));

  ASSERT_TRUE(test::WaitFor([&] { return clock.Waiters() == 1; }));  // the retry timer waits
  ASSERT_TRUE(test::AdvanceOnePass(clock, 501ms));  // the second attempt fails: 1000 ms next
  EXPECT_FALSE(ref->GetActive());
  std::filesystem::remove(file);
  clock.Advance(600ms);  // the pause is not over: no attempt
  EXPECT_FALSE(ref->GetActive());
  clock.Advance(401ms);
  ASSERT_TRUE(test::WaitFor([&] { return ref->GetActive(); }));
  EXPECT_FALSE(store->Retrying());
  EXPECT_TRUE(test::WaitForLogText(Temp.Path(), "CoreData_", "CoreData controller started after 2 failed attempt(s)"));
  // The same failure is logged once, not at every attempt.
  EXPECT_EQ(test::CountOf(test::ReadLogFiles(Temp.Path(), "CoreData_Errors_"), "Error starting CoreData controller"), 1u);

  ref->SetActive(false);
  std::filesystem::rename(file, file + ".moved");
  std::filesystem::create_directory(file);  // the next opening fails again
  ref->SetActive(true);
  EXPECT_FALSE(ref->GetActive());
  ref->SetActive(false);  // ends the retries
  EXPECT_FALSE(store->Retrying());
}

// Another connection's write lock on the file, as the sqlite3 tool holds it in a
// transaction: the store opens all the same; readings queued before the writer turned
// slow are kept and written once the lock goes, and a reading that comes while the writer
// waits is refused after its bound and never written.
TEST_F(CoreDataControllerTest, AWriteLockOfAnotherConnectionLosesNoQueuedReading) {
  Activate();
  Ref->SetActive(false);
  TSQLiteConnection other(Store->DatabaseFileName());
  other.ExecuteScript("BEGIN IMMEDIATE");
  Activate();
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 7);
  for (int i = 0; i < 3; ++i) Ref->InsertSensorData(&config, &data);  // the writer is not slow yet
  ASSERT_TRUE(test::WaitFor([&] { return Store->WriterSlow(); }));
  const auto start = std::chrono::steady_clock::now();
  try {
    data.Channels()[0]->SetChannelData(8);
    Ref->InsertSensorData(&config, &data);
    ADD_FAILURE() << "a reading was accepted while the writer waited for the lock";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(CoreDataCannotWrite, 0), 0u) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CoreDataConfirmTimeoutMs));
  other.ExecuteScript("ROLLBACK");
  EXPECT_EQ(Written("select RawValue, count(*) from ChannelData group by RawValue"), "7|3\n");
  EXPECT_FALSE(Store->WriterSlow());
  EXPECT_NO_THROW(Ref->InsertSensorData(&config, &data));
}

// A stop while the writer waits for another connection's lock gives the wait up (one that
// waited for the lock would never end: the writer's end is joined); what it could not
// write is kept and written first at the next start.
TEST_F(CoreDataControllerTest, AStopWhileTheWriterWaitsForALockGivesItUpAndKeepsWhatItLeft) {
  Activate();
  auto other = std::make_unique<TSQLiteConnection>(Store->DatabaseFileName());
  other->ExecuteScript("BEGIN IMMEDIATE");
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 7);
  for (int i = 0; i < 3; ++i) Ref->InsertSensorData(&config, &data);
  ASSERT_TRUE(test::WaitFor([&] { return Store->WriterSlow(); }));
  const auto start = std::chrono::steady_clock::now();
  std::future<void> stop = std::async(std::launch::async, [&] { Ref->SetActive(false); });
  ASSERT_EQ(stop.wait_for(test::kExpectedWithin), std::future_status::ready) << "the stop waited for the lock";
  stop.get();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "stop with the store locked took " << took.count() << " ms (its lock wait ends "
            << CoreDataStopLockGraceMs << " ms after the stop)\n";
  EXPECT_TRUE(test::WaitForLogText(Temp.Path(), "CoreData_Errors_",
                                   "3 queued reading(s) or order(s) wait for a lock another connection holds"));
  other.reset();
  Activate();
  EXPECT_EQ(Written("select RawValue, count(*) from ChannelData group by RawValue"), "7|3\n");
}

// Stopping the store while readings are queued from several threads writes every
// reading it accepted; readings refused while it is stopped raise and are not written.
// The producers keep the backlog within what a stop writes in its bound even on a loaded
// machine (beyond it a stop drops and counts the rest).
TEST_F(CoreDataControllerTest, StoppingWritesEveryAcceptedReading) {
  constexpr int kBacklog = 1000;
  Activate();
  std::atomic<bool> done{false};
  std::atomic<int64_t> accepted{0}, refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      TSensorConfig config = LaneSensor();
      TSensorData data;
      data.AddChannel(1, 1);
      while (!done) {
        if (Store->WriterQueueSize() > kBacklog) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        try {
          Ref->InsertSensorData(&config, &data);
          ++accepted;
        } catch (const EDatabaseError& e) {
          // Refused while stopped, or while the writer is behind (its queue full on a
          // slow disk): either way not accepted.
          const std::string text = e.what();
          if (text == CoreDataNotConnected)
            ++refused;
          else
            EXPECT_EQ(text, "Core data writer queue is full");
        }
      }
    });
  for (int round = 0; round < 4; ++round) {
    const int64_t before = accepted;
    ASSERT_TRUE(test::WaitFor([&] { return accepted > before + 200; }, 20s));
    Ref->SetActive(false);
    EXPECT_EQ(Sqlite3(Store->DatabaseFileName(), "select count(*) from SensorData"),
              std::to_string(accepted.load()) + "\n");
    Activate();
  }
  done = true;
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(Written("select count(*) from SensorData"), std::to_string(accepted.load()) + "\n");
  EXPECT_GT(refused.load(), 0);
}

// A write that fails leaves nothing of itself, and the writer goes on with the next.
TEST_F(CoreDataControllerTest, AFailedWriteIsDroppedWholeAndTheWriterGoesOn) {
  Activate();
  Ref->ExecuteScript("drop table ChannelData");
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 4);
  Ref->InsertSensorData(&config, &data);
  EXPECT_EQ(Written("select count(*) from SensorData"), "0\n");
  Ref->ExecuteScript("create table ChannelData (ID integer, Channel integer, RawValue integer, Value float, "
                     "primary key (ID, Channel))");
  Ref->InsertSensorData(&config, &data);
  EXPECT_EQ(Written("select count(*) from SensorData natural join ChannelData"), "1\n");
}

// A disk that fills (here: a trigger failing every insert as a full disk does): once a
// write has failed, each reading waits for its own commit and is refused with the
// reason, until a write succeeds again; then readings are answered as soon as queued.
TEST_F(CoreDataControllerTest, WhileWritesFailAReadingIsRefusedWithTheReason) {
  Activate();
  Ref->ExecuteScript("create trigger Full before insert on SensorData "
                     "begin select raise(fail, 'database or disk is full'); end");
  TSensorConfig config = LaneSensor();
  TSensorData data;
  data.AddChannel(1, 4);
  EXPECT_FALSE(Store->WriterFailing());
  Ref->InsertSensorData(&config, &data);  // nothing failed yet: answered once queued
  ASSERT_TRUE(Store->WaitForWrites(test::kExpectedWithin));
  EXPECT_TRUE(Store->WriterFailing());
  for (int i = 0; i < 3; ++i) {
    try {
      Ref->InsertSensorData(&config, &data);
      ADD_FAILURE() << "a reading the store cannot write was accepted";
    } catch (const EDatabaseError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(CoreDataCannotWrite, 0), 0u) << text;
      EXPECT_NE(text.find("database or disk is full"), std::string::npos) << text;
    }
  }
  Ref->ExecuteScript("drop trigger Full");
  EXPECT_NO_THROW(Ref->InsertSensorData(&config, &data));  // confirmed by its commit
  EXPECT_FALSE(Store->WriterFailing());
  EXPECT_EQ(Written("select count(*) from SensorData"), "1\n");
}

// The road of one reading: the sensor manager records registrations, readings and
// removals into the store.
TEST_F(CoreDataControllerTest, TheSensorManagerRecordsIntoTheStore) {
  Activate();
  IPtr<TGlobalSensorManager> manager(new TGlobalSensorManager());
  IPtr<test::TFakeSettings> settings(new test::TFakeSettings());
  manager->SetServices({[&] { return IPtr<ISettingsController>(settings.get()); }, [&] { return Ref; }});
  manager->SetActive(true);
  TSensorConfig config = LaneSensor();
  ASSERT_EQ(manager->RegisterSensor(&config), "LANE-1");
  TSensorData data;
  data.AddChannel(2, 21);
  ASSERT_EQ(manager->WriteSensorData("LANE-1", &data), 0);
  ASSERT_EQ(manager->UnregisterSensor("LANE-1"), 0);
  EXPECT_EQ(Written("select SensorKey, Value from SensorData natural join ChannelData"), "LANE-1|42.0\n");
  EXPECT_EQ(Sqlite3(Store->DatabaseFileName(), "select group_concat(Status) from (select Status from SensorHistory "
                                               "order by ID) union all select Status from SensorStatus"),
            "1,0\n0\n");
}

// A process killed in the middle of a burst of sensor writes leaves a database that
// opens, passes the integrity check and holds every write acknowledged before the kill
// (WaitForWrites returned), each with all of its channels.
TEST_F(CoreDataControllerTest, KillingTheProcessMidBurstLosesNoAcknowledgedWrite) {
#if defined(KORVA_THREAD_SANITIZER) || defined(KORVA_ADDRESS_SANITIZER)
  // A forked child of a threaded program cannot run under ThreadSanitizer, and under
  // AddressSanitizer it may hang on an allocator lock another thread held at the fork;
  // the plain build runs this test.
  GTEST_SKIP() << "forks a child of a threaded process";
#endif
  const std::string db = Temp / "coredata.db3";
  int64_t acknowledged = 0;
  int killedMidBurst = 0;
  for (int round = 0; round < 12; ++round) {
    const test::KilledChild killed = test::RunAndKill(
        [&](int progress) {
          IPtr<ICoreDataController> store(new TCoreDataController(Temp.Path()));
          auto* concrete = static_cast<TCoreDataController*>(store.get());
          store->SetActive(true);
          if (!store->GetActive()) _exit(3);
          TSensorConfig config = LaneSensor();
          TSensorData data;
          for (uint16_t channel = 1; channel <= 8; ++channel) data.AddChannel(channel, channel * 10);
          for (;;) {
            for (int i = 0; i < 25; ++i) store->InsertSensorData(&config, &data);
            if (!concrete->WaitForWrites(30s)) _exit(4);
            if (write(progress, "a", 1) != 1) _exit(5);  // 25 more acknowledged
          }
        },
        1 + round % 4, std::chrono::microseconds(300 * (round % 5)));
    ASSERT_TRUE(killed.Signalled) << "the writing child ended on its own: " << killed.ExitCode;
    ASSERT_GT(killed.Units, 0) << "the child acknowledged nothing";
    acknowledged += 25 * killed.Units;

    EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check"), "ok\n") << "round " << round;
    const std::string counts = Sqlite3(db, "select count(*) >= " + std::to_string(acknowledged) +
                                               ", (select count(*) from ChannelData) = 8 * count(*),"
                                               " max(ID) = count(*) from SensorData");
    ASSERT_EQ(counts, "1|1|1\n") << "round " << round << ", acknowledged " << acknowledged;
    const int64_t stored = std::stoll(Sqlite3(db, "select count(*) from SensorData"));
    killedMidBurst += stored > acknowledged;
    acknowledged = stored;
  }
  EXPECT_GT(killedMidBurst, 0) << "no kill came while a burst was being written; the test proves little";
}

}  // namespace
}  // namespace korva
