/*
 * Derives a program's call contract from its node graph in two passes. `input_ranks` records, for
 * each program input, the largest index count any node reads it with. `derive_call_contract` then
 * walks the nodes in order, traces every operand dimension back to the input dimension it comes
 * from, and joins the dimensions a node labels with the same index in a union-find. `DimNumbering`
 * gives every input dimension a dense number for that union-find, and because a class's root stays
 * its smallest number, each other member yields exactly one equality against it.
 */
#include "analysis/call_contract.h"
#include "visit.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>
#include <variant>

namespace compiler::analysis::call_contract {

namespace {

using ir::graph::InputSource;
using ir::graph::NodeSource;
using ir::graph::Source;
using ir::node::Index;
using ir::node::NodeGraph;

// The input dimensions numbered in (input, dim) order, so that the smallest
// number of a class is its smallest dimension.
class DimNumbering {
 public:
  // `first_[k]` is the number of input k's dimension 0. An unread input counts as rank 0 and adds
  // no dimensions. For ranks {2, nothing, 3}, `first_` is {0, 2, 2` and `dims_` holds (0,0),
  // (0,1), (2,0), (2,1), (2,2), so `number(2, 1)` is 3.
  explicit DimNumbering(const std::vector<std::optional<std::size_t>>& ranks) {
    std::size_t next = 0;
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      first_.push_back(next);
      for (std::size_t d = 0; d < ranks[k].value_or(0); ++d) dims_.push_back({k, d});
      next += ranks[k].value_or(0);
    }
  }

  std::size_t size() const { return dims_.size(); }
  // Nothing is bounds-checked here, so callers must pass a dimension below the input's rank, as
  // `source_dim` does.
  std::size_t number(std::size_t input, std::size_t dim) const { return first_[input] + dim; }
  const InputDim& dim(std::size_t number) const { return dims_[number]; }

 private:
  std::vector<std::size_t> first_;
  std::vector<InputDim> dims_;
};

// Union-find whose root is always the smallest member of its class.
class Classes {
 public:
  explicit Classes(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }

  // Path halving points each visited entry at its grandparent, which shortens later searches
  // without changing any root.
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The larger root always goes under the smaller one, so every root stays the least member of
    // its class. For example, `join(4, 1)` on two roots makes 1 the parent of 4.
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

std::vector<std::optional<std::size_t>> input_ranks(const NodeGraph& graph) {
  std::vector<std::optional<std::size_t>> ranks(graph.inputs.size());
  for (const auto& node : graph.nodes) {
    // Only operand positions present in both the source list and the index list count; extra
    // entries on either side are ignored.
    const std::size_t count = std::min(node.inputs.size(), node.value.inputs.size());
    for (std::size_t j = 0; j < count; ++j) {
      const auto* input = std::get_if<InputSource>(&node.inputs[j]);
      if (input == nullptr || input->index >= ranks.size()) continue;
      // Readers that disagree on the rank fail later in the lowering; the
      // largest is the rank the stage program gives the input.
      ranks[input->index] = std::max(ranks[input->index].value_or(0), node.value.inputs[j].size());
    }
  }
  return ranks;
}

}  // namespace

CallContract derive_call_contract(const NodeGraph& graph) {
  CallContract contract;
  contract.input_ranks = input_ranks(graph);
  const DimNumbering numbering(contract.input_ranks);
  Classes classes(numbering.size());

  // Per node and output dimension: the input dimension whose extent it has.
  std::vector<std::vector<std::optional<std::size_t>>> node_dims(graph.nodes.size());
  // Maps dimension d of an operand source to a dense input-dimension number. A program input maps
  // directly when d is within its rank; a node output maps through `node_dims`. It yields nothing
  // for an out-of-range source or dimension, or for a node not yet visited, whose entry is still
  // empty.
  auto source_dim = [&](const Source& source, std::size_t d) {
    return std::visit(overloaded{
                          [&](const InputSource& input) -> std::optional<std::size_t> {
                            if (input.index >= contract.input_ranks.size()) return std::nullopt;
                            if (d >= contract.input_ranks[input.index].value_or(0))
                              return std::nullopt;
                            return numbering.number(input.index, d);
                          },
                          [&](const NodeSource& from) -> std::optional<std::size_t> {
                            if (from.node >= node_dims.size() || d >= node_dims[from.node].size())
                              return std::nullopt;
                            return node_dims[from.node][d];
                          },
                      },
                      source);
  };

  for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
    const auto& node = graph.nodes[n];
    // Maps each index letter of this node to the first input dimension seen with it, and later
    // dimensions with the same letter join that one. For a[i,j] and b[j,k] reading inputs 0 and 1
    // of rank 2, j first maps to number 1, then input 1's dimension 0 (number 2) joins it.
    std::map<Index, std::size_t> defined;
    const std::size_t count = std::min(node.inputs.size(), node.value.inputs.size());
    for (std::size_t j = 0; j < count; ++j) {
      const ir::node::MultiIndex& indexes = node.value.inputs[j];
      for (std::size_t d = 0; d < indexes.size(); ++d) {
        const auto dim = source_dim(node.inputs[j], d);
        if (!dim) continue;
        const auto [it, inserted] = defined.try_emplace(indexes[d], *dim);
        if (!inserted) classes.join(it->second, *dim);
      }
    }
    // Each output index inherits the dimension recorded for its letter. An index no traceable
    // operand defined stays empty, so readers of that output dimension add no equality.
    for (Index x : node.value.output) {
      const auto it = defined.find(x);
      node_dims[n].push_back(it == defined.end() ? std::nullopt
                                                 : std::optional<std::size_t>(it->second));
    }
  }

  // Walking k upward emits the equalities ordered by `dim`, and only non-root dimensions produce
  // one.
  for (std::size_t k = 0; k < numbering.size(); ++k) {
    const std::size_t root = classes.find(k);
    if (root != k) contract.equalities.push_back({numbering.dim(k), numbering.dim(root)});
  }
  return contract;
}

}  // namespace compiler::analysis::call_contract
