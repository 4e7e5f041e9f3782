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
//      2").
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "ir/component.h"
#include "ir/node.h"

namespace compiler::check::wiring {

// The largest product of one axis's split factors: a tile of that many
// floats stays below 2 GiB, so its byte size and every offset into it fit
// comfortably in the generated code's sizes.
inline constexpr std::size_t kMaxSplitProduct = ((std::size_t{1} << 31) - 1) / sizeof(float);

// `graph` is the node graph lowered from `component`, which
// validate_component_inner accepted.
std::expected<void, std::string> check_wiring(const ir::component::Component& component,
                                              const ir::node::NodeGraph& graph);

}  // namespace compiler::check::wiring
