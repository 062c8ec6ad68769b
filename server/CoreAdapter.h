// The core data store's statement builder: writes a table's insert statement from its
// column metadata and fills a statement's parameters from a model object's published
// properties, by name.
//
// ICoreAdapter is what the store holds; TCoreAdapter is the abstract base of the
// database-specific builders (TSQLiteCoreAdapter), adding the typing of parameters from
// column metadata. Builders hold no state: any thread may use one, on the thread that owns
// the processor's connection.
#pragma once

#include <string>
#include <vector>

#include "common/Interface.h"
#include "server/SQLProcessor.h"

namespace korva {

class ICoreAdapter : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{502C1A3E-4D1E-4D53-853D-6F9597F68F16}");
  // Processor's statement becomes "INSERT OR REPLACE" into TableName, one parameter per
  // column, typed from the column metadata. Throws EDatabaseError when the table has no
  // columns (it does not exist).
  virtual void PrepareInsert(const std::string& TableName, TSQLProcessor& Processor) = 0;
  // Does nothing: the store replaces rows through the insert statements.
  virtual void PrepareUpdate(const std::string& TableName, TSQLProcessor& Processor) = 0;
  // Sets every parameter named like a published property of Source (ignoring case) from
  // that property: texts, integers, floating point and date-times; enumerations,
  // Booleans, lists and JSON are not set, so their parameters keep their value. Other
  // parameters, and objects without published properties, are left as they are.
  virtual void SetParams(TSQLProcessor& Processor, const TObject* Source) = 0;

 protected:
  ~ICoreAdapter() = default;
};

// One column as the metadata lists it.
struct TColumnInfo {
  std::string Name;
  std::string DeclType;  // as declared, e.g. "VARCHAR (48)"
};

class TCoreAdapter : public TInterfacedObject<Answers<ICoreAdapter>, ICoreAdapter> {
 protected:
  // Each parameter named like a column becomes an input parameter of the column's type.
  virtual void SetParamTypes(const std::vector<TColumnInfo>& Columns, TSQLProcessor& Processor) = 0;
};

}  // namespace korva
