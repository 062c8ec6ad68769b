#include "server/SQLiteCoreAdapter.h"

#include <algorithm>
#include <cctype>

namespace korva {

namespace {

std::string UpperCase(std::string Text) {
  // The unsigned char cast keeps std::toupper defined for bytes above 127; only ASCII letters
  // change case in the default C locale.
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::toupper(c); });
  return Text;
}

// Column names become parameter names, so only plain identifiers are accepted.
bool IsPlainIdentifier(const std::string& Name) {
  // For example, "Order_Id" passes, while "2nd", "Order Id" and an empty name are refused.
  if (Name.empty() || std::isdigit(static_cast<unsigned char>(Name[0]))) return false;
  return std::all_of(Name.begin(), Name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

std::vector<TColumnInfo> TSQLiteCoreAdapter::ReadColumns(TSQLiteConnection& Connection,
                                                          const std::string& TableName) {
  // The table name is bound as ?1 instead of being spliced into the SQL; an unknown table yields
  // no rows, and ORDER BY cid keeps declaration order.
  TSQLiteStatement query = Connection.Prepare("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid");
  query.BindText(1, TableName);
  std::vector<TColumnInfo> columns;
  while (query.Step()) columns.push_back({query.ColumnText(0), query.ColumnText(1)});
  return columns;
}

TFieldType TSQLiteCoreAdapter::FieldTypeOf(const std::string& DeclType) {
  const std::string type = UpperCase(DeclType);
  const auto has = [&](const char* part) { return type.find(part) != std::string::npos; };
  // The order of these checks decides overlaps: "DATETIME" becomes date-time, and "FLOATING POINT"
  // becomes integer because it contains INT before FLOA is tested. "BLOB" and an empty type fall
  // through to ftUnknown.
  if (has("DATE") || has("TIME")) return TFieldType::ftDateTime;
  if (has("INT")) return TFieldType::ftInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return TFieldType::ftString;
  if (has("REAL") || has("FLOA") || has("DOUB")) return TFieldType::ftFloat;
  return TFieldType::ftUnknown;
}

void TSQLiteCoreAdapter::PrepareInsert(const std::string& TableName, TSQLProcessor& Processor) {
  const std::vector<TColumnInfo> columns = ReadColumns(Processor.Connection(), TableName);
  if (columns.empty()) throw EDatabaseError("Table " + TableName + " not found");
  std::string names, values;
  for (const TColumnInfo& column : columns) {
    // Column names go into the SQL unquoted and then serve as parameter names, so any name that is
    // not a plain identifier stops the build before a script exists.
    if (!IsPlainIdentifier(column.Name))
      throw EDatabaseError("Column name not supported: " + TableName + "." + column.Name);
    if (!names.empty()) {
      names += ",";
      values += ",";
    }
    // For a table T with columns Id and Name, the script becomes "INSERT OR REPLACE INTO T(\r\n
    // Id,\r\n    Name)\r\nVALUES (\r\n   :Id,\r\n   :Name);".
    names += "\r\n    " + column.Name;
    values += "\r\n   :" + column.Name;
  }
  Processor.SetScript("INSERT OR REPLACE INTO " + TableName + "(" + names + ")\r\nVALUES (" + values + ");");
  // Typing must follow SetScript, which recreates every parameter untyped.
  SetParamTypes(columns, Processor);
}

void TSQLiteCoreAdapter::PrepareUpdate(const std::string& /*TableName*/, TSQLProcessor& /*Processor*/) {}

void TSQLiteCoreAdapter::SetParamTypes(const std::vector<TColumnInfo>& Columns, TSQLProcessor& Processor) {
  for (const TColumnInfo& column : Columns) {
    TParam* param = Processor.FindParam(column.Name);
    // Columns that have no parameter of the same name are skipped.
    if (!param) continue;
    param->ParamType = TParamType::ptInput;
    param->DataType = FieldTypeOf(column.DeclType);
  }
}

void TSQLiteCoreAdapter::SetParams(TSQLProcessor& Processor, const TObject* Source) {
  const auto* object = dynamic_cast<const TPublishedObject*>(Source);
  // A source that is not a TPublishedObject changes nothing, and parameters left unmatched keep
  // the values of the previous run.
  if (!object) return;
  for (const TPropertyInfo& property : object->PropertyTable().Properties()) {
    if (!property.Get) continue;
    TParam* param = Processor.FindParam(property.Name);
    if (!param) continue;
    // std::get throws std::bad_variant_access if the getter's value does not hold the alternative
    // that the property kind promises.
    const TVariant value = property.Get(*object);
    switch (property.Kind) {
      case TPropertyKind::pkString: param->SetString(std::get<std::string>(value)); break;
      // The 32-bit property value widens to the parameter's int64.
      case TPropertyKind::pkInteger: param->SetInteger(std::get<int32_t>(value)); break;
      case TPropertyKind::pkDouble: param->SetFloat(std::get<double>(value)); break;
      case TPropertyKind::pkDateTime: param->SetDateTime(std::get<TVarDateTime>(value).Value); break;
      default: break;  // enumerations, Booleans: left as they are
    }
  }
}

}  // namespace korva
