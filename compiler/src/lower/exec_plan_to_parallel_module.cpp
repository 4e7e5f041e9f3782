#include "lower/exec_plan_to_parallel_module.h"

#include <utility>

#include "check/exec_plan.h"
#include "check/parallel_module.h"

namespace compiler::lower::exec_plan_to_parallel_module {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

LowerResult<pm::ParallelModule> lower_exec_plan_to_parallel_module(const ep::ExecPlan& plan) {
  if (auto ok = check::exec_plan::validate_exec_plan(plan); !ok) {
    return std::unexpected(LowerError{std::move(ok.error())});
  }
  pm::ParallelModule module{plan.kernels, plan.buffers, plan.ranks,
                            plan.shapes,  plan.exec,    plan.count};
  if (auto ok = check::parallel_module::validate_parallel_module(module); !ok) {
    return std::unexpected(LowerError{std::move(ok.error())});
  }
  return module;
}

}  // namespace compiler::lower::exec_plan_to_parallel_module
