/*
 * Recursively turns a component tree into a node graph. Identity becomes a graph with one Free
 * input passed straight to its output. Each Expr leaf becomes one node reading fresh Free inputs.
 * Each combinator lowers both children and merges them. The merge keeps the first graph's inputs
 * and nodes in place and appends the second's nodes, shifting their node indices by the first's
 * node count. It maps each of the second's inputs either to a source already in the merged graph
 * or to a newly appended input. `feed` applies that scheme to wire one part's outputs into
 * another's Free inputs. The public entry point checks depth and validates expressions before
 * lowering.
 */
#include "lower/component_to_graph.h"
#include "outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>
#include <variant>
#include <vector>

#include "check/component.h"
#include "component/boundary.h"
#include "lower/expr_to_node.h"

namespace compiler::lower::component_to_graph {

namespace {

using namespace ir::component;
using ir::graph::Input;
using ir::graph::InputSource;
using ir::graph::NodeSource;
using ir::graph::Source;

// Returns the positions of Free inputs in ascending order. Bound inputs are never fed or shared.
std::vector<std::size_t> free_positions(const std::vector<Input>& inputs) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    if (inputs[j] == Input::Free) out.push_back(j);
  }
  return out;
}

// Where the inputs of a part being merged come from in the merged graph:
// one entry per input of the part.
using Remap = std::vector<Source>;

// Node sources shift by `offset`. Input sources are replaced outright by the remap entry, which
// may be a merged-graph input or a node output of the other part.
Source move_source(const Source& source, std::size_t offset, const Remap& remap) {
  struct Visitor {
    std::size_t offset;
    const Remap& remap;
    Source operator()(const InputSource& s) const {
      assert(s.index < remap.size());
      return remap[s.index];
    }
    Source operator()(const NodeSource& s) const { return NodeSource{s.node + offset, s.output}; }
  };
  return std::visit(Visitor{offset, remap}, source);
}

// Appends `part`'s nodes to `merged`, redirecting their sources; returns
// `part`'s outputs as sources of the merged graph.
std::vector<Source> move_into(PartialGraph& merged, PartialGraph part, const Remap& remap) {
  // The offset is read before anything is appended, so the part's node 0 becomes merged node
  // `offset`. With 2 merged nodes, NodeSource{0,0} becomes {2,0}.
  const std::size_t offset = merged.nodes.size();
  for (auto& node : part.nodes) {
    // Sources are rewritten while the node still belongs to the part, before it is moved.
    for (auto& source : node.inputs) source = move_source(source, offset, remap);
    merged.nodes.push_back(std::move(node));
  }
  std::vector<Source> outputs;
  outputs.reserve(part.outputs.size());
  for (const auto& source : part.outputs) outputs.push_back(move_source(source, offset, remap));
  return outputs;
}

// `fed`'s inputs at the positions in `taken` are replaced by `feeds[t]`;
// the others are appended to `merged.inputs` in order and map to their new
// positions.
Remap take_inputs(PartialGraph& merged, const std::vector<Input>& fed,
                  const std::vector<std::size_t>& taken, const std::vector<Source>& feeds) {
  // Uses a single cursor into `taken`, so `taken` must be ascending, and `feeds` must have at
  // least as many entries. For fed inputs [Free, Bound, Free], taken [0], feeds [s], with m
  // existing inputs: input 0 maps to s, input 1 to merged input m, and input 2 to m+1.
  Remap remap(fed.size());
  std::size_t t = 0;
  for (std::size_t j = 0; j < fed.size(); ++j) {
    if (t < taken.size() && taken[t] == j) {
      remap[j] = feeds[t];
      ++t;
      continue;
    }
    remap[j] = InputSource{merged.inputs.size()};
    merged.inputs.push_back(fed[j]);
  }
  return remap;
}

// `feeder` runs first; its first k outputs feed the first k Free inputs of
// `fed`. Returns the merged graph and `fed`'s moved outputs; the feeder's
// unconsumed outputs are those from position k on.
struct Fed {
  PartialGraph graph;
  std::vector<Source> fed_outputs;
  std::vector<Source> leftover_feeder_outputs;
};

Fed feed(PartialGraph feeder, PartialGraph fed) {
  // Only as many Free inputs are fed as the feeder has outputs. A feeder with 3 outputs and a fed
  // part with 2 Free inputs gives k = 2 and one leftover output. With 1 output, k = 1 and the
  // second Free input stays an input of the merged graph.
  auto taken = free_positions(fed.inputs);
  const std::size_t k = std::min(feeder.outputs.size(), taken.size());
  taken.resize(k);
  Fed out;
  // The merged graph starts as the feeder, so the feeder's inputs come first and its node indices
  // stay unchanged. This keeps feeding nodes ahead of the nodes they feed.
  out.graph.inputs = std::move(feeder.inputs);
  out.graph.nodes = std::move(feeder.nodes);
  const Remap remap = take_inputs(out.graph, fed.inputs, taken, feeder.outputs);
  // Outputs from position k on were not consumed. The cast converts k to the iterator's signed
  // difference type.
  out.leftover_feeder_outputs.assign(feeder.outputs.begin() + static_cast<std::ptrdiff_t>(k),
                                     feeder.outputs.end());
  out.fed_outputs = move_into(out.graph, std::move(fed), remap);
  return out;
}

std::vector<Source> concat(std::vector<Source> a, const std::vector<Source>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Outcome<PartialGraph> lower_partial(const Component& component);

// Lowers both children in order (the first failure wins) and merges them.
template <class Merge>
Outcome<PartialGraph> lower_children(const Component& first, const Component& second, Merge merge) {
  // The second child is lowered only if the first succeeds, and a failure is returned unchanged.
  auto a = lower_partial(first);
  if (!a) return a;
  auto b = lower_partial(second);
  if (!b) return b;
  return merge(std::move(*a), std::move(*b));
}

Outcome<PartialGraph> lower_partial(const Component& component) {
  struct Visitor {
    // There are no nodes: output 0 is input 0 itself.
    Outcome<PartialGraph> operator()(const Identity&) const {
      PartialGraph g;
      g.inputs = {Input::Free};
      g.outputs = {InputSource{0}};
      return g;
    }
    Outcome<PartialGraph> operator()(const ir::expr::Expr& e) const {
      auto node = expr_to_node::lower_expr_to_node_unchecked(e);
      // Only the node lowering's message is kept as the error.
      if (!node) return std::unexpected(std::move(node.error().message));
      const std::size_t n = node->inputs.size();
      PartialGraph g;
      g.inputs.assign(n, Input::Free);
      std::vector<Source> sources;
      for (std::size_t j = 0; j < n; ++j) sources.push_back(InputSource{j});
      // Node operand j reads graph input j. The trailing 1 is the node's output slot count.
      g.nodes.push_back({std::move(*node), std::move(sources), 1});
      g.outputs = {NodeSource{0, 0}};
      return g;
    }
    Outcome<PartialGraph> operator()(const Pair& c) const {
      return lower_children(*c.first, *c.second, [](PartialGraph a, PartialGraph b) {
        // No inputs are taken, so all of b's inputs are appended after a's and nothing is fed.
        // Outputs are a's followed by b's.
        const Remap remap = take_inputs(a, b.inputs, {}, {});
        auto moved = move_into(a, std::move(b), remap);
        a.outputs = concat(std::move(a.outputs), moved);
        return a;
      });
    }
    Outcome<PartialGraph> operator()(const Chain& c) const {
      return lower_children(*c.first, *c.second, [](PartialGraph a, PartialGraph b) {
        // a feeds b. The outputs are a's unconsumed outputs followed by b's outputs.
        Fed f = feed(std::move(a), std::move(b));
        f.graph.outputs = concat(std::move(f.leftover_feeder_outputs), f.fed_outputs);
        return std::move(f.graph);
      });
    }
    Outcome<PartialGraph> operator()(const Compose& c) const {
      return lower_children(*c.first, *c.second, [](PartialGraph a, PartialGraph b) {
        // The feeding runs in reverse: b feeds a. The outputs are a's outputs followed by b's
        // unconsumed ones.
        Fed f = feed(std::move(b), std::move(a));
        f.graph.outputs = concat(std::move(f.fed_outputs), f.leftover_feeder_outputs);
        return std::move(f.graph);
      });
    }
    Outcome<PartialGraph> operator()(const Fanout& c) const {
      return lower_children(*c.first, *c.second, [](PartialGraph a, PartialGraph b) {
        // The first k Free inputs of b read the first k Free inputs of a, where k is the smaller
        // count. If a's Free inputs are at positions [0, 1] and b's inputs are [Free, Bound,
        // Free], b input 0 maps to a input 0, b input 2 to a input 1, and b input 1 is appended.
        const auto fa = free_positions(a.inputs);
        auto fb = free_positions(b.inputs);
        const std::size_t k = std::min(fa.size(), fb.size());
        fb.resize(k);
        std::vector<Source> shared;
        for (std::size_t t = 0; t < k; ++t) shared.push_back(InputSource{fa[t]});
        const Remap remap = take_inputs(a, b.inputs, fb, shared);
        auto moved = move_into(a, std::move(b), remap);
        a.outputs = concat(std::move(a.outputs), moved);
        return a;
      });
    }
    Outcome<PartialGraph> operator()(const Swap& s) const {
      auto inner = lower_partial(*s.inner);
      if (!inner) return inner;
      // Only the first two outputs trade places. With fewer than two outputs the graph is returned
      // as is.
      if (inner->outputs.size() >= 2) std::swap(inner->outputs[0], inner->outputs[1]);
      return inner;
    }
    Outcome<PartialGraph> operator()(const BindInput& b) const {
      auto inner = lower_partial(*b.inner);
      if (!inner) return inner;
      // The binding acts on the inner graph's input states at `b.index`, and any error it reports
      // is returned.
      if (auto bound = compiler::component::boundary::bind_input_state(inner->inputs, b.index);
          !bound)
        return std::unexpected(bound.error());
      return inner;
    }
  };
  return std::visit(Visitor{}, component.node);
}

}  // namespace

Outcome<PartialGraph> testing::lower_component_to_partial(const Component& component) {
  return lower_partial(component);
}

Outcome<ir::node::NodeGraph, LowerError> lower_component_to_graph(const Component& component) {
  // The walks below recurse once per level; the C interface never builds a
  // deeper tree, this catches one built by other means.
  if (auto ok = component::boundary::check_depth(component, 0); !ok) {
    return std::unexpected(LowerError{std::move(ok.error())});
  }
  // The counter starts at 0 and is passed to the validation walk. The walk's error carries the
  // expr value shown in the message.
  std::size_t counter = 0;
  if (auto ok = check::component::validate_component_inner(component, counter); !ok) {
    return std::unexpected(
        LowerError{fmt::format("expr {}: {}", ok.error().expr, ok.error().message)});
  }
  // Lowering runs only on a tree that passed both checks, and its error message is wrapped in a
  // LowerError.
  auto graph = lower_partial(component);
  if (!graph) return std::unexpected(LowerError{std::move(graph.error())});
  return std::move(*graph);
}

}  // namespace compiler::lower::component_to_graph
