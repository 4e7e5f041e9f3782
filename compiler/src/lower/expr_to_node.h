// Lowers one expression to one node: numbers the axis letters (output
// letters first, then letters found only in operands, each in order of first
// appearance), attaches split factors to the indexes, and resolves the
// schedule into an explicit loop order with compute and init sites, or
// chooses the default order (index order, each index's split levels
// outermost first). The result is not validated here: the pipeline checks
// the whole node graph, every node included, right after lowering it.
//
// The expression is assumed to have passed the component validator; the
// checks made here are guards whose messages only reach a caller that skips
// that validation.
#pragma once

#include "ir/expr.h"
#include "ir/node.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::lower::expr_to_node {

Outcome<ir::node::Node, LowerError> lower_expr_to_node_unchecked(const ir::expr::Expr& expr);

}  // namespace compiler::lower::expr_to_node
