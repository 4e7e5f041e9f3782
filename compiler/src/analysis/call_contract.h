// What a call of a compiled program must satisfy for its generated code to
// stay inside the caller's tensors. The generated entry points trust their
// arguments: they read `shape[d]` of every input dimension an operand
// labels, and they size every loop over an index from the one operand
// dimension that defines it, so two input dimensions that carry the same
// index must have the same extent, or the other operand is read past its end.
//
// The contract is derived from the node graph the pipeline builds, once per
// compilation, and kept beside the loaded program; the generated text does not change. It
// holds the number of program inputs, the rank each input is read with, and
// the equalities between input dimensions that the index letters imply,
// followed through intermediate nodes: an operand that reads a node's output
// inherits, per dimension, the input dimension that defines that node's
// output index.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <vector>

#include "ir/node.h"

namespace compiler::analysis::call_contract {

// Dimension `dim` of program input `input`.
struct InputDim {
  std::size_t input = 0;
  std::size_t dim = 0;
  bool operator==(const InputDim&) const = default;
  auto operator<=>(const InputDim&) const = default;
};

// `dim` must have the extent of `defining`, the smallest input dimension of
// its class (so `defining < dim`).
struct DimEquality {
  InputDim dim;
  InputDim defining;
  bool operator==(const DimEquality&) const = default;
};

struct CallContract {
  // One per program input: the rank it is read with, or nothing for an
  // input no node reads (the generated code never looks at it).
  std::vector<std::optional<std::size_t>> input_ranks;
  // Ordered by `dim`; every dimension that shares its extent with a smaller
  // one appears exactly once, against the smallest of its class.
  std::vector<DimEquality> equalities;
  bool operator==(const CallContract&) const = default;
};

// The contract of a node graph that validates. Operand dimensions that
// cannot be traced to a program input (only in graphs the later lowerings
// reject) add no equality.
CallContract derive_call_contract(const ir::node::NodeGraph& graph);

}  // namespace compiler::analysis::call_contract
