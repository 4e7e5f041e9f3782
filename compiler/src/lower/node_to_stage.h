// Lowers a node graph to a stage program. Consumes a node graph that
// validates, produces a stage program, which the pipeline validates
// (pipeline.h).
//
// An operand without a compute site reads its producer's materialized stage:
// one stage per node, computed once on its own with a full-tensor (semantic)
// output layout, shared by all such readers. An operand with a compute site
// gets a consumer-scoped copy of its producer that runs inside the
// consumer's loop nest: the copy's loops that line up with the consumer's
// loops up to the site become Consumer axes, and its output is stored as a
// tile with one dimension per remaining loop (split layout). Identical copies
// are built once. Every shape is expressed through program input dimensions.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ir/node.h"
#include "ir/stage.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::lower::node_to_stage {

Outcome<ir::stage::StageProgram, LowerError> lower_node_graph_to_stage_program(
    const ir::node::NodeGraph& node_graph);

// Operand `operand` of node `consumer`, which computes its producer inside
// the consumer's loops.
struct FusedOperand {
  std::size_t consumer = 0;
  std::size_t operand = 0;
  bool operator==(const FusedOperand&) const = default;
};

// Where the stages came from, for messages in the terms of the source: the
// node each stage was built from (on success), and the innermost fused
// operand whose copy of its producer could not be built (on a failure
// there).
struct StageTrace {
  std::vector<std::size_t> stage_nodes;
  std::optional<FusedOperand> failed_fusion;
};

// The same lowering, filling `trace` when it is not null.
Outcome<ir::stage::StageProgram, LowerError> lower_node_graph_to_stage_program(
    const ir::node::NodeGraph& node_graph, StageTrace* trace);

}  // namespace compiler::lower::node_to_stage
