// `quarn explain --dot`: a program's lowering as a Graphviz graph, for a
// user deciding where to fuse. Each kernel is a box (a cluster) holding the
// expressions computed in it, each with its source text; an expression
// fused into another (a `0`/`1` directive) is drawn inside its consumer's
// kernel with a dashed edge that names the loop it is computed in; values
// that pass from one kernel to another are intermediate buffers with their
// shapes; each kernel shows its loop nest and its execution dimensions.
#pragma once

#include <string>

#include "ir/component.h"
#include "ir/exec_plan.h"
#include "ir/kernel_program.h"
#include "ir/node.h"
#include "ir/stage.h"

namespace quarn_tool::dot {

// Everything `quarn explain` computes for one source, in pipeline order.
struct Lowering {
  const compiler::ir::component::Component& component;
  const compiler::ir::node::NodeGraph& graph;
  const compiler::ir::stage::StageProgram& stages;
  const compiler::ir::kernel_program::KernelProgram& kernels;
  const compiler::ir::exec_plan::ExecPlan& plan;
};

// The graph in the dot language.
std::string render(const Lowering& lowering);

}  // namespace quarn_tool::dot
