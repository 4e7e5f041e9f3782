// What a component tree presents before it is lowered: its boundary (the
// state of each input and the output count) and its depth, with the bound on
// depth every recursive walk over components relies on.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "ir/component.h"
#include "ir/graph.h"
#include "outcome.h"

namespace compiler::component::boundary {

using ir::component::Component;

// The boundary of a component: one state per input, and the output count.
struct ComponentBoundary {
  std::vector<ir::graph::Input> inputs;
  std::size_t outputs = 0;
  bool operator==(const ComponentBoundary&) const = default;
};

// Marks input `index` of `inputs` Bound, the one binding rule that the
// boundary and the graph lowering share; fails with "cannot bind nonexistent
// input {}" or "input {} is already bound".
Outcome<void> bind_input_state(std::vector<ir::graph::Input>& inputs, std::size_t index);

// Evaluates the boundary rules over the tree; fails with "cannot bind
// nonexistent input {}" or "input {} is already bound".
Outcome<ComponentBoundary> component_boundary(const Component& component);

// The deepest component tree the library builds or lowers. Copying, freeing,
// the boundary, validation and the graph lowering each recurse once per
// level; this bound keeps them well inside a thread's stack (8 MiB by
// default), with room to spare in a sanitizer build.
inline constexpr std::size_t kMaxComponentDepth = 1000;

// The number of levels of `component`: 1 for Identity and Expr, one more
// than the deepest child otherwise. Counted without recursion.
std::size_t component_depth(const Component& component);

// Fails with "component nesting exceeds 1000 levels" when `component`, with
// `added` levels more around it, would be deeper than kMaxComponentDepth: 1
// for a part a combinator is given, 0 for a tree about to be walked.
Outcome<void> check_depth(const Component& component, std::size_t added);

}  // namespace compiler::component::boundary
