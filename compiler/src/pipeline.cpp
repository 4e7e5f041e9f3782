/*
 * Chains the lowerings from a component down to printable text. Each step is wrapped by
 * `validated`, so its result moves on only once its validator accepts it.
 * lower_component_to_exec_plan is the shared spine: node graph, wiring check, stage program with
 * expression numbers, kernel program and execution plan, each handed to the Observer after it
 * passes. The module, parallel-module and text functions continue from that plan. The first
 * failure returns at once, so no later step runs and no later observer member is called.
 */
#include "pipeline.h"
#include "outcome.h"

#include <type_traits>
#include <utility>

#include "backends/c/render.h"
#include "check/exec_plan.h"
#include "check/graph.h"
#include "check/kernel_program.h"
#include "check/module.h"
#include "check/parallel_module.h"
#include "check/stage.h"
#include "check/wiring.h"
#include "lower/component_to_graph.h"
#include "lower/exec_plan_to_module.h"
#include "lower/exec_plan_to_parallel_module.h"
#include "lower/kernel_program_to_exec_plan.h"
#include "lower/node_to_stage.h"
#include "lower/stage_to_kernel_program.h"

namespace compiler::pipeline {

namespace {

using lower::LowerError;

// A validator's failure as the pipeline's error: validators report either a
// message or a LowerError.
template <class E>
LowerError as_lower_error(E&& error) {
  // A validator that already reports a LowerError passes through unchanged; any other error must
  // convert to std::string, which becomes the message of a new LowerError.
  if constexpr (std::is_same_v<std::decay_t<E>, LowerError>) {
    return std::forward<E>(error);
  } else {
    return LowerError{std::string(std::forward<E>(error))};
  }
}

// One step: `lowered` is the lowering's result, `validate` the validator of
// what it produced.
template <class T, class Validate>
Outcome<T, LowerError> validated(Outcome<T, LowerError> lowered, Validate validate) {
  // The validator runs only on a value; a lowering failure is returned as it is, and on success
  // the same value moves on untouched.
  if (!lowered) return lowered;
  if (auto ok = validate(*lowered); !ok) return std::unexpected(as_lower_error(ok.error()));
  return lowered;
}

template <class T>
void notify(const std::function<void(const T&)>& observe, const T& value) {
  // An empty std::function means the caller left that Observer member unset, so it is skipped
  // rather than called.
  if (observe) observe(value);
}

// `trace` may be null, as from to_stage_program; the validator checks only the program's graph.
Outcome<ir::stage::StageProgram, LowerError> stage_program_traced(
    const ir::node::NodeGraph& graph, lower::node_to_stage::StageTrace* trace) {
  return validated(lower::node_to_stage::lower_node_graph_to_stage_program(graph, trace),
                   [](const ir::stage::StageProgram& program) {
                     return check::stage::validate_stage_graph(program.graph);
                   });
}

// The stage program of a component's graph, with the node each stage was
// built from numbered as the source's expressions. The traces let the
// lowerings name the expressions a failure concerns.
Outcome<ir::stage::StageProgram, LowerError> stage_program_of(
    const ir::component::Component& component, const ir::node::NodeGraph& graph,
    std::vector<std::size_t>& stage_exprs) {
  // The lowering fills this trace: `failed_fusion` when a fusion fails, and `stage_nodes` with the
  // node each stage came from.
  lower::node_to_stage::StageTrace trace;
  auto stages = stage_program_traced(graph, &trace);
  // A fused copy that meets the loops it shares in another order than its
  // consumer's is the one fusion failure check_wiring leaves to this pass.
  if (!stages && trace.failed_fusion &&
      stages.error().message.starts_with("producer axes align with consumer axes")) {
    // The match on the message's start is what picks this case; a different message falls through
    // to returning the lowering's own error.
    return std::unexpected(LowerError{check::wiring::fused_order_message(
        component, graph, trace.failed_fusion->consumer, trace.failed_fusion->operand)});
  }
  if (!stages) return stages;
  const std::vector<std::size_t> numbers = check::wiring::expression_numbers(component);
  // Appends, so the caller passes an empty vector. Example: stage_nodes {2, 0} with numbers {5, 7,
  // 9} appends {9, 5}, the expression number of each stage's node in stage order.
  for (std::size_t node : trace.stage_nodes) stage_exprs.push_back(numbers[node]);
  return stages;
}

}  // namespace

Outcome<ir::node::NodeGraph, LowerError> to_node_graph(const ir::component::Component& component) {
  return validated(lower::component_to_graph::lower_component_to_graph(component),
                   check::graph::validate_node_graph);
}

Outcome<ir::stage::StageProgram, LowerError> to_stage_program(const ir::node::NodeGraph& graph) {
  // No trace here, so a failure gets neither the fused-order message nor expression numbers.
  return stage_program_traced(graph, nullptr);
}

Outcome<ir::kernel_program::KernelProgram, LowerError> to_kernel_program(
    const ir::stage::StageProgram& program) {
  return validated(lower::stage_to_kernel_program::lower_stage_program_to_kernel_program(program),
                   check::kernel_program::validate_kernel_program);
}

Outcome<ir::exec_plan::ExecPlan, LowerError> to_exec_plan(
    const ir::kernel_program::KernelProgram& program) {
  return validated(lower::kernel_program_to_exec_plan::lower_kernel_program_to_exec_plan(program),
                   check::exec_plan::validate_exec_plan);
}

Outcome<ir::module::Module, LowerError> to_module(const ir::exec_plan::ExecPlan& plan) {
  return validated(lower::exec_plan_to_module::lower_exec_plan_to_module(plan),
                   check::module::validate_module);
}

Outcome<ir::parallel_module::ParallelModule, LowerError> to_parallel_module(
    const ir::exec_plan::ExecPlan& plan) {
  return validated(lower::exec_plan_to_parallel_module::lower_exec_plan_to_parallel_module(plan),
                   check::parallel_module::validate_parallel_module);
}

Outcome<ir::exec_plan::ExecPlan, LowerError> lower_component_to_exec_plan(
    const ir::component::Component& component, const Observer& observer) {
  auto graph = to_node_graph(component);
  if (!graph) return std::unexpected(std::move(graph.error()));
  // The wiring is checked after the graph validates and before the observer sees it, so the
  // observer only sees a graph that passes both checks.
  if (auto wired = check::wiring::check_wiring(component, *graph); !wired)
    return std::unexpected(LowerError{std::move(wired.error())});
  notify(observer.node_graph, *graph);
  std::vector<std::size_t> stage_exprs;
  auto stages = stage_program_of(component, *graph, stage_exprs);
  if (!stages) return std::unexpected(std::move(stages.error()));
  notify(observer.stage_program, *stages);
  // Unlike to_kernel_program, this lowering also receives each stage's expression number, which
  // lets its errors name the expressions concerned.
  auto kernels = validated(lower::stage_to_kernel_program::lower_stage_program_to_kernel_program(
                               *stages, std::move(stage_exprs)),
                           check::kernel_program::validate_kernel_program);
  if (!kernels) return std::unexpected(std::move(kernels.error()));
  notify(observer.kernel_program, *kernels);
  auto plan = to_exec_plan(*kernels);
  if (!plan) return std::unexpected(std::move(plan.error()));
  notify(observer.exec_plan, *plan);
  return plan;
}

Outcome<ir::module::Module, LowerError> lower_component_to_module(
    const ir::component::Component& component, const Observer& observer) {
  auto plan = lower_component_to_exec_plan(component, observer);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto module = to_module(*plan);
  // The execution plan was already reported inside lower_component_to_exec_plan; only the module
  // is left to report, and only on success.
  if (module) notify(observer.module, *module);
  return module;
}

Outcome<ir::parallel_module::ParallelModule, LowerError> lower_component_to_parallel_module(
    const ir::component::Component& component, const Observer& observer) {
  auto plan = lower_component_to_exec_plan(component, observer);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto module = to_parallel_module(*plan);
  if (module) notify(observer.parallel_module, *module);
  return module;
}

Outcome<void, LowerError> lower_for(const ir::component::Component& component, Target target,
                                    const Observer& observer) {
  // Any target other than Cpu takes the parallel-module path; the lowered value is dropped, since
  // only success or the error matters here.
  if (target == Target::Cpu) {
    auto module = lower_component_to_module(component, observer);
    if (!module) return std::unexpected(std::move(module.error()));
    return {};
  }
  auto module = lower_component_to_parallel_module(component, observer);
  if (!module) return std::unexpected(std::move(module.error()));
  return {};
}

Outcome<std::string> c_text(const ir::component::Component& component,
                            const std::optional<backends::c::FastOptions>& fast,
                            const Observer& observer) {
  if (!fast) {
    auto module = lower_component_to_module(component, observer);
    if (!module) return std::unexpected(lower::debug_string(module.error()));
    return backends::c::render(*module);
  }
  // The fast tier also needs the plan's execution loops, which it may run
  // in parallel.
  std::vector<std::optional<std::string>> parallel;
  // A copy whose exec_plan member records the plan's outer execution variables and then forwards
  // the plan to the caller's own exec_plan member. `parallel` is filled by the time the module
  // returns, because the plan is reported before the module is lowered.
  Observer seen = observer;
  seen.exec_plan = [&](const ir::exec_plan::ExecPlan& plan) {
    parallel = backends::c::outer_execution_vars(plan);
    notify(observer.exec_plan, plan);
  };
  auto module = lower_component_to_module(component, seen);
  if (!module) return std::unexpected(lower::debug_string(module.error()));
  return backends::c::render_fast(*module, parallel, *fast);
}

Outcome<CudaText> cuda_text(const ir::component::Component& component, bool with_launches,
                            const Observer& observer) {
  auto module = lower_component_to_parallel_module(component, observer);
  if (!module) return std::unexpected(lower::debug_string(module.error()));
  auto text = backends::cuda::render(*module);
  if (!text) return std::unexpected(std::move(text.error().message));
  // Launch geometry is computed only when asked for; otherwise `launches` is left empty.
  if (!with_launches) return CudaText{std::move(*text), {}};
  auto launches = backends::cuda::launch_geometry(*module);
  if (!launches) return std::unexpected(std::move(launches.error().message));
  return CudaText{std::move(*text), std::move(*launches)};
}

}  // namespace compiler::pipeline
