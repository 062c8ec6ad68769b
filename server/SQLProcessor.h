// TSQLProcessor: one SQL statement of the core data store with named, typed parameters
// that keep their values between executions (a parameter never set stays NULL).
//
// Date-time parameters are written as text "yyyy-mm-dd hh:nn:ss.zzz" (local time), the
// form every DATETIME column of the store holds: a parameter typed date-time turns a
// floating-point TDateTime into that text too, so a value reads and compares the same
// whichever way it was set.
//
// Threads: a processor belongs to its connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform/SQLite.h"
#include "intake/PropertyTable.h"

namespace korva {

enum class TFieldType { ftUnknown, ftInteger, ftFloat, ftString, ftDateTime };
enum class TParamType { ptUnknown, ptInput };

using TParamValue = std::variant<std::monostate, int64_t, double, std::string, TVarDateTime>;

struct TParam {
  std::string Name;
  TParamType ParamType = TParamType::ptUnknown;
  TFieldType DataType = TFieldType::ftUnknown;
  TParamValue Value;

  void Clear() { Value = std::monostate{}; }
  void SetInteger(int64_t V) { Value = V; }
  void SetFloat(double V) { Value = V; }
  void SetString(std::string V) { Value = std::move(V); }
  void SetDateTime(TDateTime V) { Value = TVarDateTime{V}; }
};

// The text a date-time is stored as.
std::string DateTimeToSQLText(TDateTime Value);

class TSQLProcessor {
 public:
  explicit TSQLProcessor(TSQLiteConnection& Connection) : FConnection(&Connection) {}

  TSQLiteConnection& Connection() const { return *FConnection; }

  // Prepares one statement; its parameters (named like ":Name") replace the old ones,
  // untyped and NULL.
  void SetScript(std::string Script);
  const std::string& Script() const { return FScript; }

  std::vector<TParam>& Params() { return FParams; }
  // The parameter of that name, ignoring case; null when there is none.
  TParam* FindParam(std::string_view Name);
  // As FindParam; throws EDatabaseError when there is none.
  TParam& ParamByName(std::string_view Name);

  // Binds every parameter and runs the statement to completion.
  void Execute() { Open(nullptr); }
  // Binds every parameter and runs the statement, calling EachRow for every result row.
  void Open(const std::function<void(const TSQLiteStatement&)>& EachRow);

 private:
  void Bind();

  TSQLiteConnection* FConnection;
  std::string FScript;
  TSQLiteStatement FStatement;
  std::vector<TParam> FParams;  // index i is statement parameter i + 1
};

}  // namespace korva
