// Checks what the host side of a parallel module relies on, stopping at the
// first failure. The device kernels' bodies are the execution plan's kernel
// bodies, checked when the plan was validated, and are not looked at again.
// In order:
//   1. `count` equals the lengths of `ranks`, `shapes` and `buffers.outputs`;
//      each output's rank equals the number of dims of its public shape;
//   2. input, intermediate and output buffers: every shape and layout
//      dimension names an existing input and one of its dims; each output's
//      public shape equals its buffer's shape;
//   3. each device kernel: canonical parameter lists; at most three group
//      and three lane dimensions (a launch's grid and block);
//   4. the host steps: allocations and frees are in range and paired; each
//      launch names an existing device kernel not launched before, binds as
//      many buffers as the kernel has parameters, binds only existing and
//      allocated buffers; each grid and block extent of the launched kernel
//      names a bound parameter or a local of it, and one of its dims;
//   5. every device kernel was launched; no intermediate remains allocated.
// Messages name the module's own parts ("step 0 launch references
// nonexistent device kernel 3").
#pragma once

#include "ir/parallel_module.h"
#include "outcome.h"

namespace compiler::check::parallel_module {

Outcome<void> validate_parallel_module(const ir::parallel_module::ParallelModule& module);

}  // namespace compiler::check::parallel_module
