/*
 * Evaluates a formula text by recursive descent. Evaluate makes one TParser over the text, and Run
 * reads one expression, then fails if anything but blanks is left. Expression, Simple, Term and
 * Factor each read the level below and loop over their own operators, so precedence follows call
 * depth and operators of one level fold left to right. The parser's only state is the text, the
 * read position FPos and the nesting depth FDepth. Every error throws through Fail.
 */
#include "plugins/screenfeed/ExpressionEvaluator.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/Object.h"
#include "common/TextUtils.h"

namespace korva {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
// Comparisons and logical operators give 1.0 or 0.0, so their results can be used again as
// numbers; for example (2<3)+1 is 2.
double Truth(bool Value) { return Value ? 1 : 0; }

class TParser {
 public:
  explicit TParser(std::string_view Text) : FText(Text) {}

  double Run() {
    const double value = Expression();
    SkipBlanks();
    // Without this check, "1 2" would give 1 and drop the rest.
    if (FPos < FText.size()) Fail("unexpected text");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& What) const {
    // FPos is 0-based, so an error at the first character is reported as position 1.
    throw Exception("Invalid expression (" + What + " at position " + std::to_string(FPos + 1) +
                    ")");
  }

  // Any byte up to the space counts as a blank, tabs and line breaks included. The unsigned cast
  // keeps bytes above 127 from reading as negative and being skipped.
  void SkipBlanks() {
    while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) <= ' ') ++FPos;
  }

  // Consumes Symbol when the text continues with it.
  bool Take(std::string_view Symbol) {
    SkipBlanks();
    // substr clamps at the end of the text, so a symbol longer than the rest fails to match rather
    // than throwing.
    if (FText.substr(FPos, Symbol.size()) != Symbol) return false;
    FPos += Symbol.size();
    return true;
  }

  // Consumes the word operator Word (any case) when it stands as a whole name.
  bool TakeWord(std::string_view Word) {
    SkipBlanks();
    const std::string_view next = FText.substr(FPos, Word.size());
    if (next.size() != Word.size() || !SameText(next, Word)) return false;
    // The next character must not continue a name, so "order" is not read as "or" and "android"
    // not as "and".
    if (FPos + Word.size() < FText.size() && IsNameChar(FText[FPos + Word.size()])) return false;
    FPos += Word.size();
    return true;
  }

  double Checked(double Value) {
    // Catches infinities and NaN from overflow; for example 1E308*10 fails here instead of giving
    // inf.
    if (!std::isfinite(Value)) Fail("result out of range");
    return Value;
  }

  double Expression() {
    double left = Simple();
    for (;;) {
      // Two-character operators first, so "<=" is not read as "<".
      if (Take("<>")) left = Truth(left != Simple());
      else if (Take("<=")) left = Truth(left <= Simple());
      else if (Take(">=")) left = Truth(left >= Simple());
      else if (Take("=")) left = Truth(left == Simple());
      else if (Take("<")) left = Truth(left < Simple());
      else if (Take(">")) left = Truth(left > Simple());
      else return left;
    }
  }

  double Simple() {
    double left = Term();
    for (;;) {
      // or and xor sit at the additive level, so "1 = 1 or 0" reads as 1 = (1 or 0). The bitwise |
      // makes sure the right term is always parsed; a short circuit would leave its text unread.
      if (Take("+")) left = Checked(left + Term());
      else if (Take("-")) left = Checked(left - Term());
      else if (TakeWord("or")) left = Truth((left != 0) | (Term() != 0));
      else if (TakeWord("xor")) left = Truth((left != 0) != (Term() != 0));
      else return left;
    }
  }

  double Term() {
    double left = Factor();
    for (;;) {
      if (Take("*")) {
        left = Checked(left * Factor());
      } else if (Take("/")) {
        left = Checked(left / Divisor());
      } else if (TakeWord("div")) {
        // Truncates toward zero: 7 div 2 is trunc(3.5) = 3, and -7 div 2 is -3.
        left = Checked(std::trunc(left / Divisor()));
      } else if (TakeWord("mod")) {
        // fmod keeps the dividend's sign: -7 mod 2 gives -1.
        left = Checked(std::fmod(left, Divisor()));
      } else if (TakeWord("and")) {
        // The bitwise & keeps the right factor always parsed, as with or.
        left = Truth((left != 0) & (Factor() != 0));
      } else {
        return left;
      }
    }
  }

  // Checks for zero before /, div or mod divides, so 1/0 fails with "division by zero" instead of
  // producing an infinity.
  double Divisor() {
    const double value = Factor();
    if (value == 0) Fail("division by zero");
    return value;
  }

  double Factor() {
    // Every parenthesis and every prefix sign or not passes through Factor, so this one counter
    // bounds the recursion. Deep nesting fails here instead of exhausting the stack.
    if (++FDepth > TExpressionEvaluator::kMaxDepth) Fail("nesting too deep");
    const double value = Operand();
    --FDepth;
    return value;
  }

  double Operand() {
    SkipBlanks();
    if (FPos >= FText.size()) Fail("operand expected");
    const char c = FText[FPos];
    // Prefix operators recurse through Factor, so they bind to one factor. "not 1 = 0" is (not 1)
    // = 0, which is 1.
    if (Take("+")) return Factor();
    if (Take("-")) return -Factor();
    if (TakeWord("not")) return Truth(Factor() == 0);
    if (Take("(")) {
      const double value = Expression();
      if (!Take(")")) Fail("')' expected");
      return value;
    }
    // A leading point is allowed, as in ".5". A lone "." reaches Number and fails there with
    // "number expected".
    if (IsDigit(c) || c == '.') return Number();
    // Names are recognised only to report them; no name has a value.
    if (IsNameStart(c)) {
      size_t end = FPos;
      while (end < FText.size() && IsNameChar(FText[end])) ++end;
      Fail("unknown name '" + std::string(FText.substr(FPos, end - FPos)) + "'");
    }
    // Reached by any other character where an operand belongs, such as ')' or '*'.
    Fail("operand expected");
  }

  // digits [. digits] [(e|E) [+|-] digits], at least one mantissa digit.
  double Number() {
    const size_t start = FPos;
    size_t digits = 0;
    while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos, ++digits;
    if (FPos < FText.size() && FText[FPos] == '.') {
      ++FPos;
      while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos, ++digits;
    }
    // Digits on both sides of the point are counted, so "5." and ".5" are accepted but "." is not.
    if (digits == 0) Fail("number expected");
    // Once an 'e' follows the mantissa, digits must follow it, so "1e" fails with "exponent
    // expected" instead of leaving the 'e' unread.
    if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
      size_t pos = FPos + 1;
      if (pos < FText.size() && (FText[pos] == '+' || FText[pos] == '-')) ++pos;
      if (pos >= FText.size() || !IsDigit(FText[pos])) Fail("exponent expected");
      while (pos < FText.size() && IsDigit(FText[pos])) ++pos;
      FPos = pos;
    }
    // from_chars takes no '+' in the exponent; copy the text without it.
    std::string text(FText.substr(start, FPos - start));
    // Only the exponent can hold a '+', so the first one found is the one to drop: "1E+5" becomes
    // "1E5".
    if (const size_t plus = text.find('+'); plus != std::string::npos) text.erase(plus, 1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflowing value such as 1E400 makes from_chars report an error, which is reported here
    // as out of range.
    if (error != std::errc() || end != text.data() + text.size()) Fail("number out of range");
    return Checked(value);
  }

  // A view only: the text must outlive the parser, which lives for one Evaluate call.
  std::string_view FText;
  size_t FPos = 0;
  int FDepth = 0;
};

}  // namespace

// A new parser per call keeps position and depth out of the evaluator, so the const object carries
// nothing between calls.
double TExpressionEvaluator::Evaluate(std::string_view Text) const { return TParser(Text).Run(); }

}  // namespace korva
