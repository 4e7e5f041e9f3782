// Checks, in order:
// - per stage node: the stage itself (validate_stage, "node {}: " prefix),
//   then its incoming edges name existing inputs or existing outputs of
//   earlier nodes;
// - graph outputs name existing inputs or node outputs;
// - per node: one edge per stage operand and exactly one output slot;
// - consumer scope: a stage that mentions consumer axes is no graph output,
//   has consumers, and every consumer reads it through an operand with a
//   compute site and has every consumer axis it mentions.
// validate_stage checks output pattern, output layout, init site, axes,
// operands, then that reductions and only they have an init site.
#include "check/stage.h"
#include "outcome.h"

#include "check/graph.h"

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace compiler::check::stage {

namespace {

using namespace ir::stage;
using ir::graph::NodeSource;
using ir::graph::Source;

// Plain linear search, used both for membership in a pattern and for the reduction test in
// validate_stage.
bool contains(const std::vector<Index>& indexes, Index x) {
  return std::find(indexes.begin(), indexes.end(), x) != indexes.end();
}

// "references nonexistent axis {}" when a local reference is out of range.
Outcome<void> validate_local_ref(std::size_t axis_count, const AxisRef& ref) {
  // Only the LocalRef alternative is range-checked here. A ConsumerRef passes, because its number
  // counts axes of a consumer stage and is checked by validate_consumer_scopes.
  if (const auto* local = std::get_if<LocalRef>(&ref); local && local->axis >= axis_count) {
    return std::unexpected(fmt::format("references nonexistent axis {}", local->axis));
  }
  return {};
}

Outcome<void> validate_semantic_dim(std::size_t axis_count, const std::vector<Index>& indexes,
                                    const SemanticDim& dim) {
  // Checks run in this order: index membership, non-empty group, then for each axis its range
  // before its repetition. So axes [local 5, local 5] in a stage with two axes report the range
  // error first.
  if (!contains(indexes, dim.index)) {
    return std::unexpected(fmt::format("references index {} outside shape", dim.index));
  }
  if (dim.axes.empty()) {
    return std::unexpected(fmt::format("semantic dimension {} has no axes", dim.index));
  }
  for (std::size_t k = 0; k < dim.axes.size(); ++k) {
    if (auto ok = validate_local_ref(axis_count, dim.axes[k]); !ok) return ok;
    // Only the axes before k are searched, so the second occurrence is the one that fails.
    // References compare by alternative as well as by number, so a local and a consumer reference
    // to axis 0 are distinct.
    if (std::find(dim.axes.begin(), dim.axes.begin() + static_cast<std::ptrdiff_t>(k),
                  dim.axes[k]) != dim.axes.begin() + static_cast<std::ptrdiff_t>(k)) {
      return std::unexpected(fmt::format("semantic dimension {} repeats axis", dim.index));
    }
  }
  return {};
}

// The first index of `indexes` that repeats an earlier one.
std::optional<Index> repeated_index(const std::vector<Index>& indexes) {
  // For [2, 5, 2] the prefix search first succeeds at k = 2 and returns 2. An empty or
  // duplicate-free list yields nullopt.
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    if (std::find(indexes.begin(), indexes.begin() + static_cast<std::ptrdiff_t>(k), indexes[k]) !=
        indexes.begin() + static_cast<std::ptrdiff_t>(k)) {
      return indexes[k];
    }
  }
  return std::nullopt;
}

Outcome<void> validate_site(std::size_t axis_count, const std::optional<Site>& site) {
  // An absent site is valid. Of a present one, only the At alternative carries an axis to
  // range-check.
  if (!site) return {};
  if (const auto* at = std::get_if<At>(&*site); at && at->axis >= axis_count) {
    return std::unexpected(fmt::format("references nonexistent axis {}", at->axis));
  }
  return {};
}

Outcome<void> validate_output(const Stage& stage) {
  const Output& output = stage.output;
  // A repeated index is reported before any layout fault, and the init site is checked last.
  // validate_stage prefixes each of these messages with "output".
  if (auto x = repeated_index(output.indexes)) {
    return std::unexpected(fmt::format("shape repeats index {}", *x));
  }
  if (auto ok = validate_layout(stage.axes.size(), output.indexes, output.layout.dims); !ok) {
    return ok;
  }
  return validate_site(stage.axes.size(), output.init);
}

Outcome<void> validate_axis(std::size_t axis_count, const Axis& axis) {
  // Axes that are not Pruned always pass. A Pruned axis is rejected either way, and the message
  // tells an existing local axis from a nonexistent one.
  const auto* pruned = std::get_if<Pruned>(&axis);
  if (!pruned) return {};
  if (pruned->by < axis_count) {
    return std::unexpected(fmt::format("is pruned by local axis {}", pruned->by));
  }
  return std::unexpected(fmt::format("references nonexistent axis {}", pruned->by));
}

Outcome<void> validate_operand(std::size_t axis_count, const Input& input) {
  if (auto x = repeated_index(input.indexes)) {
    return std::unexpected(fmt::format("shape repeats index {}", *x));
  }
  if (auto ok = validate_layout(axis_count, input.indexes, input.layout.dims); !ok) return ok;
  return validate_site(axis_count, input.compute);
}

void collect_consumer_refs(const Layout& layout, std::set<AxisId>& out) {
  auto add = [&](const AxisRef& ref) {
    // Only ConsumerRef alternatives are gathered; LocalRef entries belong to the stage itself and
    // are skipped.
    if (const auto* consumer = std::get_if<ConsumerRef>(&ref)) out.insert(consumer->axis);
  };
  for (const LayoutDim& dim : layout.dims) {
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          // A SemanticDim holds a group of references; every other layout dimension holds a single
          // `axis` reference.
          if constexpr (std::is_same_v<D, SemanticDim>) {
            for (const AxisRef& ref : d.axes) add(ref);
          } else {
            add(d.axis);
          }
        },
        dim);
  }
}

// Every consumer axis number a stage mentions, in ascending order.
std::set<AxisId> consumer_axes(const Stage& stage) {
  // The set removes duplicates and orders the axes, so validate_consumer_scopes reports the
  // smallest offending axis first.
  std::set<AxisId> axes;
  for (const Axis& axis : stage.axes) {
    if (const auto* consumer = std::get_if<Consumer>(&axis)) axes.insert(consumer->axis);
  }
  collect_consumer_refs(stage.output.layout, axes);
  for (const Input& input : stage.inputs) collect_consumer_refs(input.layout, axes);
  return axes;
}

bool names_output_zero(const Source& source, std::size_t b) {
  const auto* node = std::get_if<NodeSource>(&source);
  // True only for output slot 0 of node b; input sources and the outputs of other nodes never
  // match.
  return node && node->node == b && node->output == 0;
}

Outcome<void> validate_consumer_scopes(const StageGraph& graph) {
  const std::size_t n = graph.nodes.size();
  // For each producer node, this holds the (consumer node, edge index) pairs that read its output
  // 0. Indexing by node->node relies on validate_graph having checked that edges name existing
  // nodes.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> consumers(n);
  for (std::size_t c = 0; c < n; ++c) {
    const auto& edges = graph.nodes[c].inputs;
    for (std::size_t j = 0; j < edges.size(); ++j) {
      // Only slot 0 is considered, and validate_stage_graph has already made it the sole output
      // slot of every node.
      if (const auto* node = std::get_if<NodeSource>(&edges[j]); node && node->output == 0) {
        consumers[node->node].emplace_back(c, j);
      }
    }
  }
  for (std::size_t b = 0; b < n; ++b) {
    const std::set<AxisId> mentioned = consumer_axes(graph.nodes[b].value);
    // Stages that mention no consumer axis are not constrained by these rules.
    if (mentioned.empty()) continue;
    for (const Source& output : graph.outputs) {
      if (names_output_zero(output, b)) {
        return std::unexpected(
            fmt::format("node {}: graph output references consumer-scoped stage", b));
      }
    }
    // Each consumer-scoped stage must be read through output 0 by at least one node.
    if (consumers[b].empty()) {
      return std::unexpected(fmt::format("node {}: consumer-scoped stage has no consumers", b));
    }
    for (const auto& [c, j] : consumers[b]) {
      const Stage& consumer = graph.nodes[c].value;
      // The edge must land on an operand that has a compute site. The index bound keeps the access
      // within the consumer's operands.
      if (j >= consumer.inputs.size() || !consumer.inputs[j].compute) {
        return std::unexpected(fmt::format(
            "node {}: consumer-scoped stage consumer {} input {} has no compute site", b, c, j));
      }
      // Every mentioned number must be an axis of each consumer. With mentioned {0, 3} and a
      // consumer of three axes, axis 3 fails.
      for (AxisId a : mentioned) {
        if (a >= consumer.axes.size()) {
          return std::unexpected(
              fmt::format("node {}: references nonexistent consumer axis {}", b, a));
        }
      }
    }
  }
  return {};
}

}  // namespace

std::string format_indexes(const std::vector<Index>& indexes) {
  // Example: {1, 2, 3} gives "1,2,3", since the separator has no space.
  return fmt::format("{}", fmt::join(indexes, ","));
}

Outcome<void> validate_layout(std::size_t axis_count, const std::vector<Index>& indexes,
                              const std::vector<LayoutDim>& dims) {
  // Semantic indexes are gathered in layout order and compared with the pattern once all
  // dimensions have passed.
  std::vector<Index> semantic;
  for (const LayoutDim& dim : dims) {
    Outcome<void> ok = std::visit(
        [&](const auto& d) -> Outcome<void> {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, SemanticDim>) {
            semantic.push_back(d.index);
            return validate_semantic_dim(axis_count, indexes, d);
          } else {
            // Non-semantic dimensions carry one reference, and consumer references pass
            // validate_local_ref unchecked.
            return validate_local_ref(axis_count, d.axis);
          }
        },
        dim);
    if (!ok) return ok;
  }
  // A layout with no semantic dimension skips this test. Otherwise the semantic indexes must equal
  // the pattern in order, so pattern [0, 1] with semantic dims for 1 then 0 fails with "semantic
  // layout indexes are 1,0, expected 0,1".
  if (!semantic.empty() && semantic != indexes) {
    return std::unexpected(fmt::format("semantic layout indexes are {}, expected {}",
                                       format_indexes(semantic), format_indexes(indexes)));
  }
  return {};
}

Outcome<void> validate_stage(const Stage& stage) {
  if (auto ok = validate_output(stage); !ok) {
    return std::unexpected(fmt::format("output {}", ok.error()));
  }
  for (std::size_t j = 0; j < stage.axes.size(); ++j) {
    // Any Pruned axis ends validation here, so the reduction test below never sees one.
    if (auto ok = validate_axis(stage.axes.size(), stage.axes[j]); !ok) {
      return std::unexpected(fmt::format("axis {} {}", j, ok.error()));
    }
  }
  for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
    if (auto ok = validate_operand(stage.axes.size(), stage.inputs[j]); !ok) {
      return std::unexpected(fmt::format("input {} {}", j, ok.error()));
    }
  }
  // A stage is a reduction when some axis's index is missing from the output pattern. With axes
  // over indexes 0, 1, 2 and output pattern [0, 1], the axis of index 2 makes it one.
  const bool reduction = std::any_of(stage.axes.begin(), stage.axes.end(), [&](const Axis& a) {
    return !contains(stage.output.indexes, axis_index(a));
  });
  // Reductions and only reductions carry an init site; either mismatch fails.
  if (!reduction && stage.output.init) {
    return std::unexpected(std::string("pointwise stage cannot have an init site"));
  }
  if (reduction && !stage.output.init) {
    return std::unexpected(std::string("reduction stage must have an init site"));
  }
  return {};
}

Outcome<void> validate_stage_graph(const StageGraph& graph) {
  // validate_graph runs validate_stage on each node and checks edges and graph outputs first, so
  // the loops below can index nodes without further range checks.
  if (auto ok = check::graph::validate_graph(graph, validate_stage); !ok) return ok;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const auto& node = graph.nodes[i];
    // Edges pair with stage operands one to one, by position.
    if (node.inputs.size() != node.value.inputs.size()) {
      return std::unexpected(fmt::format("node {}: graph has {} inputs for {} stage inputs", i,
                                         node.inputs.size(), node.value.inputs.size()));
    }
    // Exactly one output slot is allowed; validate_consumer_scopes depends on slot 0 being the
    // only one.
    if (node.output_count != 1) {
      return std::unexpected(
          fmt::format("node {}: graph has {} outputs for stage", i, node.output_count));
    }
  }
  // This runs last because it follows edges to nodes and edge positions to operands, which the
  // checks above have vetted.
  return validate_consumer_scopes(graph);
}

}  // namespace compiler::check::stage
