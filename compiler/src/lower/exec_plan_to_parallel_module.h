// Lowers a validated execution plan to a parallel module for the CUDA code
// generator: the plan's kernels become the device kernels and its steps the
// host steps, dispatches being launches. The pipeline validates the module
// (pipeline.h).
#pragma once

#include "ir/exec_plan.h"
#include "ir/parallel_module.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::lower::exec_plan_to_parallel_module {

Outcome<ir::parallel_module::ParallelModule, LowerError> lower_exec_plan_to_parallel_module(
    const ir::exec_plan::ExecPlan& plan);

}  // namespace compiler::lower::exec_plan_to_parallel_module
