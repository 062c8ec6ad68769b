/*
 * Prepares one SQLite statement on the processor's connection and keeps a parameter list aligned
 * with the statement's 1-based parameter slots. Values persist between runs: Open resets the
 * statement, binds each parameter according to its variant alternative and declared type, then
 * steps through all rows. SetScript must come before Open, which otherwise throws. A reset after
 * the run, or after a throwing row callback, leaves the statement ready for the next execution.
 */
#include "server/SQLProcessor.h"

#include "common/DateTime.h"
#include "common/TextUtils.h"

namespace korva {

std::string DateTimeToSQLText(TDateTime Value) { return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Value); }

void TSQLProcessor::SetScript(std::string Script) {
  // Prepare runs before anything is replaced, so if it throws, the old statement, script and
  // parameters all stay intact.
  FStatement = FConnection->Prepare(Script);
  FScript = std::move(Script);
  FParams.clear();
  const int count = FStatement.ParameterCount();
  // SQLite numbers parameters from 1, so FParams[i] always corresponds to slot i + 1, and Bind
  // relies on that.
  for (int i = 1; i <= count; ++i) {
    TParam param;
    param.Name = FStatement.ParameterName(i);
    FParams.push_back(std::move(param));
  }
}

TParam* TSQLProcessor::FindParam(std::string_view Name) {
  // A linear, case-insensitive scan; the first parameter whose name matches wins.
  for (TParam& param : FParams)
    if (SameText(param.Name, Name)) return &param;
  return nullptr;
}

TParam& TSQLProcessor::ParamByName(std::string_view Name) {
  if (TParam* param = FindParam(Name)) return *param;
  throw EDatabaseError("Parameter " + std::string(Name) + " not found");
}

void TSQLProcessor::Bind() {
  for (size_t i = 0; i < FParams.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const TParam& param = FParams[i];
    // The declared type only affects doubles: a date-time parameter set with SetFloat binds the
    // same text as one set with SetDateTime.
    const bool asDateTime = param.DataType == TFieldType::ftDateTime;
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // The branches are: unset gives NULL; a TVarDateTime gives formatted text; a double
          // gives text or REAL; an int64 gives INTEGER; a string gives text.
          if constexpr (std::is_same_v<V, std::monostate>)
            FStatement.BindNull(index);
          else if constexpr (std::is_same_v<V, TVarDateTime>)
            FStatement.BindText(index, DateTimeToSQLText(value.Value));
          else if constexpr (std::is_same_v<V, double>)
            asDateTime ? FStatement.BindText(index, DateTimeToSQLText(value)) : FStatement.BindDouble(index, value);
          else if constexpr (std::is_same_v<V, int64_t>)
            FStatement.BindInt64(index, value);
          else
            FStatement.BindText(index, value);
        },
        param.Value);
  }
}

void TSQLProcessor::Open(const std::function<void(const TSQLiteStatement&)>& EachRow) {
  if (!FStatement) throw EDatabaseError("No SQL statement to run");
  // A reset before binding lets a statement left mid-step by an earlier run be rebound.
  FStatement.Reset();
  Bind();
  try {
    while (FStatement.Step())
      if (EachRow) EachRow(FStatement);
  } catch (...) {
    FStatement.Reset();
    throw;
  }
  FStatement.Reset();
}

}  // namespace korva
