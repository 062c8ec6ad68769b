// TSQLiteCoreAdapter: the statement builder for SQLite. Column metadata comes from
// PRAGMA table_info (declaration order); declared types map by SQLite's affinity rules
// (INT: integer; CHAR, CLOB, TEXT: string; REAL, FLOA, DOUB: floating point) with DATE or
// TIME meaning date-time.
#pragma once

#include "server/CoreAdapter.h"

namespace korva {

class TSQLiteCoreAdapter final : public TCoreAdapter {
 public:
  void PrepareInsert(const std::string& TableName, TSQLProcessor& Processor) override;
  void PrepareUpdate(const std::string& TableName, TSQLProcessor& Processor) override;
  void SetParams(TSQLProcessor& Processor, const TObject* Source) override;

  // The columns of TableName in declaration order; empty when there is no such table.
  static std::vector<TColumnInfo> ReadColumns(TSQLiteConnection& Connection, const std::string& TableName);
  // The parameter type a declared column type maps to.
  static TFieldType FieldTypeOf(const std::string& DeclType);

 protected:
  void SetParamTypes(const std::vector<TColumnInfo>& Columns, TSQLProcessor& Processor) override;
};

}  // namespace korva
