/*
 * Validates a node graph by running the generic wiring and payload checks with
 * node::validate_node, then matching each node's wiring to its payload.
 */
#include "check/graph.h"
#include "outcome.h"

#include "check/node.h"

namespace compiler::check::graph {

Outcome<void> validate_node_graph(const ir::node::NodeGraph& graph) {
  if (auto ok = validate_graph(graph, node::validate_node); !ok) return ok;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const auto& n = graph.nodes[i];
    // This runs only after validate_graph succeeded, so every source is already in range and only
    // the counts are compared.
    if (n.inputs.size() != n.value.inputs.size()) {
      return std::unexpected(fmt::format("node {}: graph has {} inputs for {} node inputs", i,
                                         n.inputs.size(), n.value.inputs.size()));
    }
    if (n.output_count != 1) {
      return std::unexpected(
          fmt::format("node {}: graph has {} outputs for node", i, n.output_count));
    }
  }
  return {};
}

}  // namespace compiler::check::graph
