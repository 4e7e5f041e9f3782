// The composition syntax: one expression of the tensor language, or
// expressions joined with the combinators written as calls.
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
// parsed exactly as the expression parser parses it.
//
// Errors are `ParseError`s with byte offsets into the whole source: the
// expression parser's own errors moved to where the expression stands, and
// the composition's: "unknown combinator `{}`", "expected `(` after `{}`",
// "expected `,` or `)`", "expected `,`", "expected `)`", "`{}` needs at
// least two components", "unexpected trailing input", "expected integer"
// and "invalid integer" for an input index, and "component nesting exceeds
// 1000 levels" for a source whose component would be deeper than the
// library takes (with a note when a long list of parts is what deepens it).
//
// The printer writes any component in this syntax so that parsing the text
// gives the same component back, and printing that gives the same text.
#pragma once

#include <string>
#include <string_view>

#include "front/parser.h"
#include "ir/component.h"
#include "ir/expr.h"
#include "outcome.h"

namespace compiler::front::composition {

using parser::ParseError;

// Parses a source into the component it denotes. The parser keeps its open
// calls on a stack of its own rather than recursing, so neither nesting
// nor long lists of parts can exhaust the thread's stack; it refuses a
// source whose component would be deeper than the library takes.
Outcome<ir::component::Component, ParseError> parse_composition(std::string_view text);

// One expression as the expression parser reads it, schedule included:
// `ij * jk ~ ijk`, `-ij ~ ij`, `ij ~ i | j:4 | i j j' !`.
std::string expr_text(const ir::expr::Expr& expr);

// A component in the composition syntax. Left-nested runs of one two-part
// combinator print as one flat call (`chain(a, b, c)`), which parses back
// to the same left-nested tree.
std::string component_text(const ir::component::Component& component);

}  // namespace compiler::front::composition
