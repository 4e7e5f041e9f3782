#include "pipeline.h"

#include "check/wiring.h"
#include "lower/component_to_graph.h"
#include "lower/exec_plan_to_module.h"
#include "lower/kernel_program_to_exec_plan.h"
#include "lower/node_to_stage.h"
#include "lower/stage_to_kernel_program.h"

namespace compiler::pipeline {

lower::LowerResult<ir::exec_plan::ExecPlan> lower_component_to_exec_plan(
    const ir::component::Component& component) {
  auto graph = lower::component_to_graph::lower_component_to_graph(component);
  if (!graph) return std::unexpected(graph.error());
  if (auto wired = check::wiring::check_wiring(component, *graph); !wired)
    return std::unexpected(lower::LowerError{std::move(wired.error())});
  // The traces let the lowerings name the expressions a failure concerns.
  lower::node_to_stage::StageTrace trace;
  auto stages = lower::node_to_stage::lower_node_graph_to_stage_program(*graph, &trace);
  // A fused copy that meets the loops it shares in another order than its
  // consumer's is the one fusion failure check_wiring leaves to this pass.
  if (!stages && trace.failed_fusion &&
      stages.error().message.starts_with("producer axes align with consumer axes")) {
    return std::unexpected(lower::LowerError{check::wiring::fused_order_message(
        component, *graph, trace.failed_fusion->consumer, trace.failed_fusion->operand)});
  }
  if (!stages) return std::unexpected(stages.error());
  const std::vector<std::size_t> numbers = check::wiring::expression_numbers(component);
  std::vector<std::size_t> stage_exprs;
  for (std::size_t node : trace.stage_nodes) stage_exprs.push_back(numbers[node]);
  auto kernels = lower::stage_to_kernel_program::lower_stage_program_to_kernel_program(
      *stages, std::move(stage_exprs));
  if (!kernels) return std::unexpected(kernels.error());
  return lower::kernel_program_to_exec_plan::lower_kernel_program_to_exec_plan(*kernels);
}

lower::LowerResult<ir::module::Module> lower_component_to_module(
    const ir::component::Component& component) {
  auto plan = lower_component_to_exec_plan(component);
  if (!plan) return std::unexpected(plan.error());
  return lower::exec_plan_to_module::lower_exec_plan_to_module(*plan);
}

}  // namespace compiler::pipeline
