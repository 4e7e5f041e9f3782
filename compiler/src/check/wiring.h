// Checks of a component that validate_component_inner cannot make, because
// they concern how its expressions are wired together or what the loop
// nests built from a schedule can hold, made on the node graph just built
// from it, so that the message names what the user wrote (expressions by
// number, their inputs and the program's inputs by position, axis letters)
// rather than a later representation. In order:
//   1. for each expression in order: no input pattern names an axis twice
//      ("expr 0: input 0 repeats axis `i`"; the loops and storage built
//      from a pattern give each axis one dimension); every split factor is
//      at least 1, and the factors of one axis multiply to at most
//      kMaxSplitProduct ("expr 0: split factor of `j` is 0");
//   2. every input of every expression, taken in expression order, has the
//      rank of what feeds it: the output of an earlier expression ("expr 1:
//      input 0 has rank 2 but is fed by the output of expr 0, which has rank
//      1"), or a program input that another expression reads ("expr 1:
//      input 0 has rank 1 but is program input 0, which expr 0 reads at rank
//      2");
//   3. every input an expression computes inside its loops (a `0` or `1`
//      in its order) is produced by another expression ("expr 0: input 0
//      is computed inside its loops (`0` in its order), but it is program
//      input 0, which no expression produces"), and the producer splits
//      each of its output letters as the consumer splits the letter it
//      reads that dimension by ("expr 1: input 0 is computed inside its
//      loops, but expr 0 does not split `i` and expr 1 splits `i` as
//      `i:2`; give both the same split"): the fused loop nests share those
//      loops;
//   4. no more than kMaxExpressionRun expressions feed one another in a
//      row ("expr 256: more than 256 expressions feed one another in a row
//      up to this one; ...").
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "ir/component.h"
#include "ir/node.h"
#include "outcome.h"

namespace compiler::check::wiring {

// The largest product of one axis's split factors: a tile of that many
// floats stays below 2 GiB, so its byte size and every offset into it fit
// comfortably in the generated code's sizes.
inline constexpr std::size_t kMaxSplitProduct = ((std::size_t{1} << 31) - 1) / sizeof(float);

// The longest run of expressions feeding one another that is compiled.
// Stages are built by recursion along such a run, and a run of fused
// producers nests one kernel emission inside the next; the bound keeps both
// well inside a thread's stack, with room to spare in a sanitizer build.
inline constexpr std::size_t kMaxExpressionRun = 256;

// `graph` is the node graph lowered from `component`, which
// validate_component_inner accepted.
Outcome<void> check_wiring(const ir::component::Component& component,
                           const ir::node::NodeGraph& graph);

// The number of the expression each node of the graph lowered from
// `component` was built from, in node order.
std::vector<std::size_t> expression_numbers(const ir::component::Component& component);

// The message for input `operand` of node `consumer`, computed inside the
// consumer's loops, whose producer could not be copied into them although
// check_wiring accepted both: the loops they share are run in another
// order. Names both expressions and their loop orders.
std::string fused_order_message(const ir::component::Component& component,
                                const ir::node::NodeGraph& graph, std::size_t consumer,
                                std::size_t operand);

}  // namespace compiler::check::wiring
