#include "lower/exec_plan_to_parallel_module.h"

#include <utility>

#include "check/exec_plan.h"
#include "check/parallel_module.h"

namespace compiler::lower::exec_plan_to_parallel_module {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

namespace {

pm::DeviceKernel lower_kernel(const ep::BoundKernel& kernel) {
  return pm::DeviceKernel{kernel.readonlys, kernel.writeables, kernel.locals, kernel.execution,
                          kernel.actions};
}

pm::HostStep lower_step(const ep::Step& step) {
  struct Visitor {
    pm::HostStep operator()(const ep::Step::Alloc& s) const {
      return pm::HostStep{pm::HostStep::Alloc{s.intermediate}};
    }
    pm::HostStep operator()(const ep::Dispatch& s) const {
      return pm::HostStep{pm::Launch{s.kernel, s.reads, s.writes}};
    }
    pm::HostStep operator()(const ep::Step::Free& s) const {
      return pm::HostStep{pm::HostStep::Free{s.intermediate}};
    }
  };
  return std::visit(Visitor{}, step.value);
}

}  // namespace

LowerResult<pm::ParallelModule> lower_exec_plan_to_parallel_module(const ep::ExecPlan& plan) {
  if (auto ok = check::exec_plan::validate_exec_plan(plan); !ok) {
    return std::unexpected(LowerError{std::move(ok.error())});
  }
  pm::ParallelModule module;
  for (const ep::BoundKernel& kernel : plan.kernels) module.kernels.push_back(lower_kernel(kernel));
  module.buffers = plan.buffers;
  module.ranks = plan.ranks;
  module.shapes = plan.shapes;
  for (const ep::Step& step : plan.exec.steps) module.host.steps.push_back(lower_step(step));
  module.count = plan.count;
  if (auto ok = check::parallel_module::validate_parallel_module(module); !ok) {
    return std::unexpected(LowerError{std::move(ok.error())});
  }
  return module;
}

}  // namespace compiler::lower::exec_plan_to_parallel_module
