// TExpressionEvaluator: the arithmetic and comparison evaluator of the drive-lane formula
// and rules.
//
// Grammar, by rising precedence (as in Pascal):
//   expression := simple [ ("=" | "<>" | "<" | "<=" | ">" | ">=") simple ]...
//   simple     := term [ ("+" | "-" | "or" | "xor") term ]...
//   term       := factor [ ("*" | "/" | "div" | "mod" | "and") factor ]...
//   factor     := number | "(" expression ")" | ("+" | "-" | "not") factor
// Numbers are decimal with a point and an optional exponent ("2", "2.5", ".5", "1E-5").
// Comparisons and the logical word operators (any case) give 1 for true and 0 for false;
// a logical operand is true when it is not 0. "div" is the quotient truncated toward zero,
// "mod" the remainder with the dividend's sign (7 div 2 = 3, -7 mod 2 = -1). A word
// operator stands apart from the names and numbers around it ("1 and 0", "(1)and(0)";
// "1and0" is no expression). Blanks between tokens are ignored.
//
// Evaluate throws korva::Exception for anything else: an unknown name, a missing operand
// or parenthesis, text after the expression, a division (/, div, mod) by zero, a result
// that is not a finite number, nesting deeper than kMaxDepth.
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
