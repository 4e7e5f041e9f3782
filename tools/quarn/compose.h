// The source syntax of the command-line tool: one expression of the tensor
// language, or a composition of expressions with the combinators.
//
//   source     := term
//   term       := combinator "(" args ")" | "identity" ("(" ")")? | expression
//   combinator := "pair" | "chain" | "fanout" | "compose"   (two or more terms)
//               | "swap"                                    (one term)
//               | "bind_input"                              (a term, "," an input index)
//
// `chain(a, b, c)` is `chain(chain(a, b), c)`, and likewise for the other
// two-part combinators. An expression is written as it is, without quotes:
// it runs to the next "," or ")" that the expression language cannot hold
// at that place. Commas only occur in an expression's split list, between
// the two "|" of its schedule (`ij ~ i | i:4, j:2 | i j`), and parentheses
// never do. A whole source that is not a combinator call is one expression,
// parsed exactly as the library parses it.
//
// Errors are `ParseError`s with byte offsets into the whole source: the
// expression parser's own errors moved to where the expression stands, and
// the composition's: "unknown combinator `{}`", "expected `(` after `{}`",
// "expected `,` or `)`", "expected `,`", "expected `)`", "`{}` needs at
// least two components", "composition nested too deeply" and "unexpected
// trailing input", plus "expected integer" and "invalid integer" for an
// input index.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/parser.h"
#include "ir/component.h"

namespace quarn_tool::compose {

using compiler::front::parser::ParseError;

struct Term;

// One expression: its text and where that text starts in the source.
struct ExprTerm {
  std::string text;
  std::size_t offset = 0;
};

struct IdentityTerm {};

enum class Combinator { Pair, Chain, Fanout, Compose };

struct BinaryTerm {
  Combinator combinator;
  std::unique_ptr<Term> first;
  std::unique_ptr<Term> second;
};

struct SwapTerm {
  std::unique_ptr<Term> inner;
};

struct BindTerm {
  std::unique_ptr<Term> inner;
  std::size_t index = 0;
};

struct Term {
  std::variant<ExprTerm, IdentityTerm, BinaryTerm, SwapTerm, BindTerm> value;
};

// The deepest nesting of combinator calls a source may have.
inline constexpr std::size_t kMaxDepth = 200;

// Parses a source; every expression in it has been parsed successfully.
std::expected<Term, ParseError> parse_source(std::string_view source);

// The component a parsed source denotes, built with the compiler's own
// parser and combinators.
compiler::ir::component::Component to_component(const Term& term);

}  // namespace quarn_tool::compose
