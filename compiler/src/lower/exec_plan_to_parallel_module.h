// Lowers a validated execution plan to a parallel module for the CUDA code
// generator: a field-by-field translation in which bound kernels become
// device kernels and dispatches become launches. The pipeline validates the
// module (pipeline.h).
#pragma once

#include "ir/exec_plan.h"
#include "ir/parallel_module.h"
#include "lower/error.h"

namespace compiler::lower::exec_plan_to_parallel_module {

LowerResult<ir::parallel_module::ParallelModule> lower_exec_plan_to_parallel_module(
    const ir::exec_plan::ExecPlan& plan);

ir::parallel_module::DeviceKernel lower_kernel(const ir::exec_plan::BoundKernel& kernel);

ir::parallel_module::HostStep lower_step(const ir::exec_plan::Step& step);

}  // namespace compiler::lower::exec_plan_to_parallel_module
