// Checks a parallel module by translating it back into the execution plan it
// mirrors and running the plan's checks on that. A failure message is the
// plan's message with every "dispatch" rewritten to "launch" and then every
// "kernel" to "device kernel" ("step 0 launch references nonexistent device
// kernel 3"); words containing them are rewritten too ("launched").
#pragma once

#include <expected>
#include <string>

#include "ir/exec_plan.h"
#include "ir/parallel_module.h"
#include "outcome.h"

namespace compiler::check::parallel_module {

Outcome<void> validate_parallel_module(const ir::parallel_module::ParallelModule& module);

// The execution plan `module` was translated from (the inverse of the
// lowering).
ir::exec_plan::ExecPlan to_exec_plan(const ir::parallel_module::ParallelModule& module);

// The plan message in its parallel-module form.
std::string rewrite_message(const std::string& message);

}  // namespace compiler::check::parallel_module
