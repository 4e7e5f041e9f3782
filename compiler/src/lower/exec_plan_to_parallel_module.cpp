#include "lower/exec_plan_to_parallel_module.h"

#include <utility>

namespace compiler::lower::exec_plan_to_parallel_module {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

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

LowerResult<pm::ParallelModule> lower_exec_plan_to_parallel_module(const ep::ExecPlan& plan) {
  pm::ParallelModule module;
  for (const ep::BoundKernel& kernel : plan.kernels) module.kernels.push_back(lower_kernel(kernel));
  module.buffers = plan.buffers;
  module.ranks = plan.ranks;
  module.shapes = plan.shapes;
  for (const ep::Step& step : plan.exec.steps) module.host.steps.push_back(lower_step(step));
  module.count = plan.count;
  return module;
}

}  // namespace compiler::lower::exec_plan_to_parallel_module
