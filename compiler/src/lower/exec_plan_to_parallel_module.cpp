/*
 * Copies the plan's kernels, buffers, ranks, shapes, exec steps and count into a parallel module,
 * field by field; this lowering never fails.
 */
#include "lower/exec_plan_to_parallel_module.h"
#include "outcome.h"

namespace compiler::lower::exec_plan_to_parallel_module {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

Outcome<pm::ParallelModule, LowerError> lower_exec_plan_to_parallel_module(
    const ep::ExecPlan& plan) {
  pm::ParallelModule module{plan.kernels, plan.buffers, plan.ranks,
                            plan.shapes,  plan.exec,    plan.count};
  return module;
}

}  // namespace compiler::lower::exec_plan_to_parallel_module
