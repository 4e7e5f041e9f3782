/*
 * Parses one tensor expression in a single forward pass over the text. parse_expr drives it:
 * parse_inputs reads the operator and input patterns, then the `~` and output pattern follow, then
 * an optional schedule read by parse_splits and parse_order. Every step shares the cursor pos_
 * over text_ and reports failure through fail with a byte offset. parse_pattern and parse_usize
 * are public, so another parser can read a number from a substring and advance its own cursor by
 * pos() afterwards.
 */
#include "front/parser.h"
#include "outcome.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace compiler::front::parser {

using ir::common::Op;
using ir::expr::AxisPart;
using ir::expr::Compute;
using ir::expr::Expr;
using ir::expr::OutputInit;
using ir::expr::Pattern;
using ir::expr::SplitEntry;

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_letter(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct Token {
  std::string_view text;
  Op op;
};

// Two-character tokens come first so that ">=" is never read as ">".
constexpr std::array<Token, 18> kTokens = {{
    {">>", Op::Gt},
    {">=", Op::Ge},
    {"<<", Op::Lt},
    {"<=", Op::Le},
    {"==", Op::Eq},
    {"!=", Op::Ne},
    {"&&", Op::And},
    {"||", Op::Or},
    {"^^", Op::Xor},
    {"!!", Op::Not},
    {"+", Op::Add},
    {"*", Op::Mul},
    {"-", Op::Sub},
    {"/", Op::Div},
    {">", Op::Max},
    {"<", Op::Min},
    {"^", Op::Pow},
    {"$", Op::Log},
}};

}  // namespace

// Prefixes each `"` and `\` with a backslash so the message stays inside its quotes: the message
// `a"b` prints as `message: "a\"b"`.
std::string debug_string(const ParseError& error) {
  std::string escaped;
  escaped.reserve(error.message.size());
  for (char c : error.message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("ParseError {{ offset: {}, message: \"{}\" }}", error.offset, escaped);
}

void Parser::skip_ws() {
  while (!at_end() && is_ws(peek())) ++pos_;
}

bool Parser::next_is(char c) {
  skip_ws();
  return !at_end() && peek() == c;
}

std::unexpected<ParseError> Parser::fail(std::size_t offset, std::string message) const {
  return std::unexpected(ParseError{offset, std::move(message)});
}

// The first table entry that prefixes the rest wins, so `>=i` yields Ge and advances two bytes. A
// lone `!` matches nothing. Whitespace is consumed even when nothing matches.
std::optional<Op> Parser::parse_op_token() {
  skip_ws();
  std::string_view rest = text_.substr(pos_);
  for (const Token& token : kTokens) {
    if (rest.starts_with(token.text)) {
      pos_ += token.text.size();
      return token.op;
    }
  }
  return std::nullopt;
}

Outcome<Pattern, ParseError> Parser::parse_pattern() {
  skip_ws();
  if (at_end()) return fail(text_.size(), "expected pattern");
  if (peek() == '.') {
    ++pos_;
    // A `.` directly followed by another `.` or a letter is refused, so `..` or `.i` is never read
    // as a scalar followed by trailing text.
    if (!at_end() && (peek() == '.' || is_letter(peek())))
      return fail(pos_, "scalar pattern must be `.`");
    return Pattern{};
  }
  Pattern pattern;
  while (!at_end() && is_letter(peek())) pattern.push_back(static_cast<char32_t>(text_[pos_++]));
  if (pattern.empty()) return fail(pos_, "expected pattern");
  return pattern;
}

Outcome<std::size_t, ParseError> Parser::parse_usize() {
  skip_ws();
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  bool overflow = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (!at_end() && is_digit(peek())) {
    const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
    // value * 10 + digit exceeds kMax exactly when value > (kMax - digit) / 10. Digits keep being
    // consumed after an overflow, so the whole number is skipped and the error points at its first
    // digit.
    if (value > (kMax - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++pos_;
  }
  // No digit at the cursor: the error points just past any skipped whitespace.
  if (pos_ == start) return fail(pos_, "expected integer");
  if (overflow) return fail(start, "invalid integer");
  return static_cast<std::size_t>(value);
}

Outcome<Expr, ParseError> Parser::parse_expr() {
  Expr expr;
  skip_ws();
  // Empty or all-whitespace text fails at its end.
  if (at_end()) return fail(text_.size(), "expected q-expression");
  if (auto r = parse_inputs(expr); !r) return std::unexpected(r.error());

  if (!next_is('~')) return fail(pos_, "expected `~` between inputs and output");
  ++pos_;

  auto output = parse_pattern();
  if (!output) return std::unexpected(output.error());
  expr.output = std::move(*output);

  skip_ws();
  // Without a schedule the expression ends at its output pattern.
  if (at_end()) return expr;
  // Any byte other than `|` falls through to the trailing-input check below.
  if (peek() == '|') {
    ++pos_;
    if (auto r = parse_splits(expr); !r) return std::unexpected(r.error());
    if (!next_is('|')) return fail(pos_, "expected second `|` in schedule");
    ++pos_;
    if (auto r = parse_order(expr); !r) return std::unexpected(r.error());
  }

  skip_ws();
  if (!at_end()) return fail(pos_, "unexpected trailing input");
  return expr;
}

// The operator and input patterns: `op a` or `a op b`, or a lone `a`.
Outcome<void, ParseError> Parser::parse_inputs(Expr& expr) {
  // A leading operator token selects the one-input form, such as `-ij ~ ij`.
  if (auto op = parse_op_token()) {
    auto operand = parse_pattern();
    if (!operand) return std::unexpected(operand.error());
    expr.inputs.push_back(std::move(*operand));
    expr.op = *op;
    return {};
  }
  auto first = parse_pattern();
  if (!first) return std::unexpected(first.error());
  expr.inputs.push_back(std::move(*first));
  // A `~` right after the first pattern means a lone input, and expr.op keeps the value Expr gives
  // it.
  if (next_is('~')) return {};
  auto infix = parse_op_token();
  if (!infix) return fail(pos_, "expected operator after input pattern");
  auto second = parse_pattern();
  if (!second) return std::unexpected(second.error());
  expr.inputs.push_back(std::move(*second));
  expr.op = *infix;
  return {};
}

// The split list after the first `|`: `a:4, b:2:2`, possibly empty.
Outcome<void, ParseError> Parser::parse_splits(Expr& expr) {
  skip_ws();
  if (at_end()) return fail(text_.size(), "expected axis");
  // `| |` yields an empty split list; the second `|` is left for parse_expr to consume.
  if (peek() == '|') return {};
  while (true) {
    skip_ws();
    if (at_end()) return fail(text_.size(), "expected axis");
    if (!is_letter(peek())) return fail(pos_, "expected axis");
    SplitEntry entry{static_cast<char32_t>(text_[pos_++]), {}};
    if (!next_is(':')) return fail(pos_, "expected `:` after split axis");
    ++pos_;
    // `a:4:2` collects the factors {4, 2}. The comma expression consumes each further `:` only
    // after next_is has found it.
    do {
      auto factor = parse_usize();
      if (!factor) return std::unexpected(factor.error());
      entry.factors.push_back(*factor);
    } while (next_is(':') && (++pos_, true));
    // A repeated axis is found by a linear scan, and the error points just past the repeated
    // entry.
    for (const SplitEntry& existing : expr.splits) {
      if (existing.axis == entry.axis) {
        return fail(
            pos_, fmt::format("duplicate split entry for axis {}", static_cast<char>(entry.axis)));
      }
    }
    expr.splits.push_back(std::move(entry));
    // Anything other than `,` ends the list; parse_expr then demands the second `|`.
    if (!next_is(',')) return {};
    ++pos_;
  }
}

// The permutation after the second `|`: axes with primes, compute
// directives `0` and `1`, and the output init `!`, to the end of the text.
Outcome<void, ParseError> Parser::parse_order(Expr& expr) {
  // computed is indexed by operand 0 or 1, so each compute directive is accepted at most once, and
  // `!` at most once. Axis parts may repeat.
  std::array<bool, 2> computed = {false, false};
  bool init_seen = false;
  while (true) {
    skip_ws();
    // The permutation always runs to the end of the text, so parse_expr's trailing check never
    // fails after it.
    if (at_end()) return {};
    const char c = peek();
    if (is_letter(c)) {
      ++pos_;
      std::size_t primes = 0;
      // next_is skips whitespace, so `j ' '` counts two primes just as `j''` does.
      while (next_is('\'')) {
        ++pos_;
        ++primes;
      }
      expr.order.push_back(AxisPart{primes, static_cast<char32_t>(c)});
    } else if (is_digit(c)) {
      if (c != '0' && c != '1') return fail(pos_, "expected operand `0` or `1`");
      ++pos_;
      const std::uint8_t operand = static_cast<std::uint8_t>(c - '0');
      if (computed[operand])
        return fail(pos_, fmt::format("duplicate compute directive for input {}", operand));
      computed[operand] = true;
      expr.order.push_back(Compute{operand});
    } else if (c == '!') {
      ++pos_;
      if (init_seen) return fail(pos_, "duplicate output init directive");
      init_seen = true;
      expr.order.push_back(OutputInit{});
    } else {
      return fail(pos_, "expected axis, `!`, or operand in permutation");
    }
  }
}

Outcome<Expr, ParseError> parse_expr(std::string_view text) {
  return Parser(text).parse_expr();
}

// A successfully parsed expression becomes an expression component; its errors pass through
// unchanged.
Outcome<ir::component::Component, ParseError> parse_component(std::string_view text) {
  auto expr = parse_expr(text);
  if (!expr) return std::unexpected(expr.error());
  return ir::component::Component(std::move(*expr));
}

}  // namespace compiler::front::parser
