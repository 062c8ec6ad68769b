/*
 * Checks the SQLite core adapter in three ways. It builds an INSERT OR REPLACE statement from a
 * table's declared columns. It maps declared column types to field types. It fills the statement's
 * parameters from an object's properties, matched by name. Each test gets a fresh database file in
 * a temporary folder. PrepareInsert writes the script and typed input parameters into the shared
 * processor, SetParams then fills them, and Execute stores the row.
 */
#include "server/SQLiteCoreAdapter.h"

#include <gtest/gtest.h>

#include "common/SensorConfig.h"
#include "intake/Order.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

// Members are built in declaration order, so Temp must come before Connection, whose file lies in
// it, and Connection must come before Processor, which is bound to it.
class SQLiteCoreAdapterTest : public ::testing::Test {
 protected:
  test::TempFolder Temp;
  TSQLiteConnection Connection{Temp / "adapter.db3"};
  IPtr<ICoreAdapter> Adapter{new TSQLiteCoreAdapter};
  TSQLProcessor Processor{Connection};
};

TEST_F(SQLiteCoreAdapterTest, InsertStatementsFollowTheColumnsInDeclarationOrder) {
  Connection.ExecuteScript(
      "create table T (C integer);"
      "create table SensorStatus (SensorKey varchar(48), LastChange DateTime, Status integer, primary key (SensorKey));");
  Adapter->PrepareInsert("T", Processor);
  EXPECT_EQ(Processor.Script(), "INSERT OR REPLACE INTO T(\r\n    C)\r\nVALUES (\r\n   :C);");
  // This second call replaces the first script and its parameters, so only the three SensorStatus
  // columns are checked below.
  Adapter->PrepareInsert("SensorStatus", Processor);
  EXPECT_EQ(Processor.Script(),
            "INSERT OR REPLACE INTO SensorStatus(\r\n    SensorKey,\r\n    LastChange,\r\n    Status)\r\n"
            "VALUES (\r\n   :SensorKey,\r\n   :LastChange,\r\n   :Status);");
  std::vector<TFieldType> types;
  for (const TParam& param : Processor.Params()) {
    EXPECT_EQ(param.ParamType, TParamType::ptInput) << param.Name;
    types.push_back(param.DataType);
  }
  EXPECT_EQ(types, (std::vector{TFieldType::ftString, TFieldType::ftDateTime, TFieldType::ftInteger}));
  // A table the database does not have throws, rather than leaving an empty statement in the
  // processor.
  EXPECT_THROW(Adapter->PrepareInsert("Missing", Processor), EDatabaseError);
}

TEST_F(SQLiteCoreAdapterTest, DeclaredTypesMapLikeSqliteAffinities) {
  // Case and spelling vary on purpose. VARCHAR (48), with a space, is still a string and double
  // precision is a float. A blob column and a column with no declared type both give ftUnknown.
  const std::pair<const char*, TFieldType> cases[] = {
      {"INTEGER", TFieldType::ftInteger},    {"bigint", TFieldType::ftInteger},
      {"VARCHAR (48)", TFieldType::ftString}, {"text", TFieldType::ftString},
      {"FLOAT", TFieldType::ftFloat},         {"double precision", TFieldType::ftFloat},
      {"DATETIME", TFieldType::ftDateTime},   {"DateTime", TFieldType::ftDateTime},
      {"blob", TFieldType::ftUnknown},        {"", TFieldType::ftUnknown},
  };
  for (const auto& [declared, type] : cases) EXPECT_EQ(TSQLiteCoreAdapter::FieldTypeOf(declared), type) << declared;
}

TEST_F(SQLiteCoreAdapterTest, ParametersAreFilledFromPropertiesByNameIgnoringCase) {
  Connection.ExecuteScript(
      "create table L (ItemType INTEGER, Quantity FLOAT, NAME varchar(9), OrderTotalTIme DATETIME, Extra integer)");
  Adapter->PrepareInsert("L", Processor);
  // Set before SetParams, to show that a parameter with no matching property keeps the value it
  // already holds.
  Processor.ParamByName("Extra").SetInteger(5);

  TOrderLine line;
  line.SetItemType(TItemType::itItem);
  line.SetQuantity(2);
  line.SetName("Frites");
  Adapter->SetParams(Processor, &line);
  // ItemType is an enumeration property, which leaves the parameter unset, so the stored row gets
  // null for it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Processor.ParamByName("ItemType").Value));  // enumeration
  // Quantity arrives as an integer value even though its column is FLOAT; it reads back as 2.0
  // below.
  EXPECT_EQ(std::get<int64_t>(Processor.ParamByName("Quantity").Value), 2);
  EXPECT_EQ(std::get<std::string>(Processor.ParamByName("Name").Value), "Frites");
  EXPECT_EQ(std::get<int64_t>(Processor.ParamByName("Extra").Value), 5);  // no such property

  TOrder order;
  order.SetOrderTotalTime(2.5);
  Adapter->SetParams(Processor, &order);
  EXPECT_EQ(std::get<TVarDateTime>(Processor.ParamByName("OrderTotalTIme").Value).Value, 2.5);

  // An object without any of the parameters' names changes nothing.
  const auto before = Processor.Params();
  TSensorConfig unrelated;
  Adapter->SetParams(Processor, &unrelated);
  Adapter->SetParams(Processor, nullptr);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Processor.Params()[i].Value, before[i].Value);

  Processor.Execute();
  TSQLiteStatement row = Connection.Prepare("select typeof(ItemType), Quantity, NAME, OrderTotalTIme, Extra from L");
  ASSERT_TRUE(row.Step());
  EXPECT_EQ(row.ColumnText(0), "null");
  EXPECT_EQ(row.ColumnDouble(1), 2.0);
  // The date is stored as a day count from 1899-12-30, so 2.5 is two days later plus half a day:
  // noon on 1900-01-01.
  EXPECT_EQ(row.ColumnText(3), "1900-01-01 12:00:00.000");
  EXPECT_EQ(row.ColumnInt64(4), 5);
}

}  // namespace
}  // namespace korva
