// Checks an execution plan, stopping at the first failure. In order:
//   1. `count` equals the lengths of `ranks`, `shapes` and `buffers.outputs`;
//   2. each output's rank equals the number of dims of its public shape;
//   3. input, intermediate and output buffers: every shape and layout
//      dimension names an existing input and one of its dims; each output's
//      public shape equals its buffer's shape;
//   4. each kernel: canonical parameter lists; locals are not global and
//      name existing input dims; at most three group and three lane
//      dimensions with distinct loop ids; loop ids unique in the body,
//      counting the execution dimensions;
//   5. the steps: allocations and frees are in range and paired; each
//      dispatch names an existing kernel not dispatched before, binds as
//      many buffers as the kernel has parameters, binds only existing and
//      allocated buffers; then the kernel body is checked against those
//      bindings (serial loops, references and dims in range, one coordinate
//      per storage dimension, loops in scope, no write to a readonly);
//   6. every kernel was dispatched; no intermediate remains allocated.
// Inner messages are placed unchanged into the template of their owner
// ("step 3 dispatch compute read 1 access has 1 indexes for layout rank 2").
#pragma once

#include <expected>
#include <string>

#include "ir/exec_plan.h"
#include "outcome.h"

namespace compiler::check::exec_plan {

Outcome<void> validate_exec_plan(const ir::exec_plan::ExecPlan& plan);

}  // namespace compiler::check::exec_plan
