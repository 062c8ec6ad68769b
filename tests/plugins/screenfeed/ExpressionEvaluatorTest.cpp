#include "plugins/screenfeed/ExpressionEvaluator.h"

#include <string>

#include <gtest/gtest.h>

#include "common/Object.h"

namespace korva {
namespace {

struct TCase {
  const char* Text;
  double Value;
};

TEST(ExpressionEvaluatorTest, Grammar) {
  const TCase cases[] = {
      // numbers
      {"42", 42},
      {"2.5", 2.5},
      {".5", 0.5},
      {"1E3", 1000},
      {"1.5e-2", 0.015},
      {"2E+2", 200},
      {"1.5E+3", 1500},
      {"2e-1*10", 2},
      {"1E3-1e3", 0},
      {"  7  ", 7},
      // precedence: * / over + -, left to right
      {"1+2*3", 7},
      {"(1+2)*3", 9},
      {"8/4/2", 1},
      {"10-4-3", 3},
      {"7/2", 3.5},
      // unary signs, also right after a binary operator
      {"-3", -3},
      {"2*-3", -6},
      {"2--3", 5},
      {"2- -3", 5},
      {"( + 3 + 4)", 7},
      {"-(2+3)*2", -10},
      {"+-+2", -2},
      {"-2*-2", 4},
      {"3 - -2 * 2", 7},
      {"2 * - - 3", 6},
      {"8/-4", -2},
      {"1<-2", 0},
      {"1>=-2", 1},
      // comparisons give 1/0 and bind loosest
      {"1+1=2", 1},
      {"2<>2", 0},
      {"1<2", 1},
      {"2<=2", 1},
      {"3>4", 0},
      {"4>=4", 1},
      {"2 >= 3", 0},
      // word operators, any case: not binds tightest, and with *, or/xor with +
      {"1 and 0", 0},
      {"2 AND 3", 1},
      {"0 or 5", 1},
      {"1 xor 1", 0},
      {"1 Xor 0", 1},
      {"not 0", 1},
      {"not 3", 0},
      {"not 0 + 1", 2},      // (not 0) + 1
      {"1 or 0 and 0", 1},   // 1 or (0 and 0)
      {"(1>2) or (3>2)", 1},
      {"2>=3 = 0", 1},       // comparisons chain left to right
      {"(1)and(0)", 0},
      {"1 and not 0", 1},
      {"not 1 = 0", 1},      // (not 1) = 0
      {"2*3 = 6 and 1", 0},  // 6 = (6 and 1), as in Pascal
      {"(2*3 = 6) and 1", 1},
      {"1 < 2 or 0", 0},     // 1 < (2 or 0)
      {"1 xor 1 xor 1", 1},
      // div and mod: truncated quotient, remainder with the dividend's sign, with * /
      {"7 div 2", 3},
      {"-7 div 2", -3},
      {"7.5 DIV 2", 3},
      {"7 mod 2", 1},
      {"-7 mod 2", -1},
      {"7 Mod -2", 1},
      {"1 + 7 mod 4", 4},
      {"7 div 2 * 2", 6},    // left to right
      {"(5)div(2)", 2},
  };
  const TExpressionEvaluator evaluator;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_DOUBLE_EQ(evaluator.Evaluate(c.Text), c.Value);
  }
}

TEST(ExpressionEvaluatorTest, Errors) {
  const char* texts[] = {
      "",        "   ",     "Loop1",   "1+",       "(1+2",  "1+2)", "2 3",   "1/0",
      "1/(2-2)", "1e",      "1e+",     "1..2",     ".",     "1 &2", "*2",    "1 andx 2",
      "1and1",   "1e999",   "1e308*10", "sum(*)",  "Value>=3",
      "1 div 0", "5 mod 0", "1 mod 0.0", "1 div",  "div 2",  "1 mod", "7div2", "1 nand 0",
      "not",     "1 or",    "1 = = 1", "1 =< 2",   "2 ** 3",
  };
  const TExpressionEvaluator evaluator;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(evaluator.Evaluate(text), Exception);
  }
}

TEST(ExpressionEvaluatorTest, NestingIsBounded) {
  const TExpressionEvaluator evaluator;
  const int fine = TExpressionEvaluator::kMaxDepth / 2 - 1;
  EXPECT_EQ(evaluator.Evaluate(std::string(fine, '(') + "1" + std::string(fine, ')')), 1);
  EXPECT_THROW(evaluator.Evaluate(std::string(100000, '(') + "1"), Exception);
  EXPECT_THROW(evaluator.Evaluate(std::string(100000, '-') + "1"), Exception);
}

}  // namespace
}  // namespace korva
