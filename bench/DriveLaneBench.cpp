// Time to evaluate a drive-lane formula: the expression evaluator alone, and the whole
// lane step of one sensor notification (formula expansion over 8 channels, the formula,
// three rules).
#include <benchmark/benchmark.h>

#include <string>

#include "plugins/screenfeed/DriveLane.h"
#include "plugins/screenfeed/ExpressionEvaluator.h"

using namespace korva;

static void BM_EvaluateExpression(benchmark::State& State) {
  const TExpressionEvaluator evaluator;
  const std::string text = "( + 3 + 40 + 5 + 0 + 12 + 1 + 1 + 2) / 8 * 1.5 >= 2 and not 0";
  for (auto _ : State) benchmark::DoNotOptimize(evaluator.Evaluate(text));
}
BENCHMARK(BM_EvaluateExpression);

static void BM_EvaluateLaneFormula(benchmark::State& State) {
  // Channel ids run 1 to 8 and are named Loop1 to Loop8, so every name in the non-sum formula
  // (Loop1, Loop2, Loop3, Loop8) matches a channel.
  TChannelConfigArray channels;
  for (int i = 1; i <= 8; ++i) {
    channels.push_back(std::make_unique<TChannelConfig>());
    channels.back()->SetChannelId(static_cast<uint16_t>(i));
    channels.back()->SetChannelName("Loop" + std::to_string(i));
  }
  TDriveLane lane;
  lane.LoadDriveLaneSettings(TDriveLaneSettings{
      .SensorName = "LANE",
      .Formula = State.range(0) ? "sum(*)" : "(Loop1 + Loop2) * 2 + Loop3 - Loop8 / 4",
      .Rules = {"Full=Value>=30", "Heavy=Value>=20", "Low=Value>=0"},
      .NotifyURL = ""});
  // The same choice on range(0) as the Formula given to the lane just above; the two strings have
  // to stay equal.
  const std::string formula = State.range(0) ? "sum(*)" : "(Loop1 + Loop2) * 2 + Loop3 - Loop8 / 4";
  for (auto _ : State) {
    const std::string f =
        TDriveLane::ExpandFormula(formula, channels, [](uint16_t Id) -> uint32_t { return Id; });
    // Expansion sits inside the timed loop, so each iteration measures expansion and rule
    // evaluation together.
    benchmark::DoNotOptimize(lane.EvaluateLaneRules(f));
  }
}
// Arg 0 runs the named-channel formula and Arg 1 the "sum(*)" one; the results are labelled sum:0
// and sum:1.
BENCHMARK(BM_EvaluateLaneFormula)->Arg(0)->Arg(1)->ArgName("sum");

BENCHMARK_MAIN();
