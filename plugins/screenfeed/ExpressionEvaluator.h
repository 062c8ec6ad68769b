// TExpressionEvaluator: the arithmetic and comparison evaluator of the drive-lane formula
// and rules.
//
// Grammar, by rising precedence (as in Pascal):
//   expression := simple [ ("=" | "<>" | "<" | "<=" | ">" | ">=") simple ]...
//   simple     := term [ ("+" | "-" | "or" | "xor") term ]...
//   term       := factor [ ("*" | "/" | "and") factor ]...
//   factor     := number | "(" expression ")" | ("+" | "-" | "not") factor
// Numbers are decimal with a point and an optional exponent ("2", "2.5", ".5", "1E-5").
// Comparisons and the word operators (any case) give 1 for true and 0 for false; a
// logical operand is true when it is not 0. Blanks between tokens are ignored.
//
// Evaluate throws korva::Exception for anything else: an unknown name, a missing operand
// or parenthesis, text after the expression, a division by zero, a result that is not a
// finite number, nesting deeper than kMaxDepth.
//
// Stateless: one object serves any number of evaluations on any number of threads.
#pragma once

#include <string_view>

namespace korva {

class TExpressionEvaluator {
 public:
  // Parenthesis and sign nesting bound: the evaluator recurses once per level.
  static constexpr int kMaxDepth = 200;

  double Evaluate(std::string_view Text) const;
};

}  // namespace korva
