// The drive-lane expression evaluator on any text: it returns a finite number or throws
// korva::Exception, never anything else, and the lane's formula expansion over it holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Object.h"
#include "plugins/screenfeed/DriveLane.h"
#include "plugins/screenfeed/ExpressionEvaluator.h"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const TExpressionEvaluator evaluator;
  try {
    if (!std::isfinite(evaluator.Evaluate(text))) std::abort();
  } catch (const Exception&) {
  }
  TChannelConfigArray channels;
  for (const char* name : {"Loop1", "Loop10", "sum"}) {
    channels.push_back(std::make_unique<TChannelConfig>());
    channels.back()->SetChannelName(name);
  }
  const std::string expanded =
      TDriveLane::ExpandFormula(text, channels, [](uint16_t) -> uint32_t { return 7; });
  try {
    evaluator.Evaluate(expanded);
  } catch (const Exception&) {
  }
  return 0;
}
