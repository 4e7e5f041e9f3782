// The body of one kernel function as module statements, for the C and the
// CUDA back ends alike. Both address buffer elements by flat row-major
// offsets over the storage extents each view carries at run time, rebuild
// split indexes from the loops over their levels, bound guarded split
// indexes, and spell each operator for one, two or many operands. They
// differ only in how an execution dimension becomes code (`Execution`).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/common.h"
#include "ir/exec_plan.h"
#include "ir/module.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::lower::kernel_body {

enum class Execution : std::uint8_t {
  // Counted loops, group dimensions outside lane dimensions. A guarded
  // dimension is bounds-checked inside its own loop, or around the actions
  // when a later dimension is another level of the same index (the whole
  // index is known only once every level is).
  Loops,
  // One thread per execution coordinate. The body opens with
  // `Let iN = blockIdx.x` (y, z) for the group dimensions and
  // `Let iN = threadIdx.x` (y, z) for the lane dimensions, then the locals,
  // then one bounds check (an If over an index Lt) per guarded dimension,
  // nested in dimension order around the actions. Each check sees the
  // coordinates up to its own, as the loops would; a check on a level of an
  // index whose other levels are later coordinates sees them all.
  Threads,
};

// The body of `kernel`, whose parameters are the buffers `dispatch` binds
// (its first dispatch); locals are stack allocations named "l{index}".
// Fails only where the plan breaks a rule its validator checks.
Outcome<ir::module::Block, LowerError> lower_kernel_body(const ir::exec_plan::BoundKernel& kernel,
                                                         const ir::exec_plan::Buffers& buffers,
                                                         const ir::exec_plan::Dispatch& dispatch,
                                                         Execution execution);

// `full` transformed by `kind`: itself, ceil(full / P) as (full + P - 1) / P
// for the product P of the Base factors, or the split level's factor.
ir::module::Expr extent_expr(ir::module::Expr full, const ir::common::ExtentKind& kind);

// One operator over its operands; the one place where the one-operand forms
// of the operators are spelled out (`-x` is 0 - x, `>x` is x > 0, ...).
ir::module::Expr scalar_op_expr(ir::common::Op op, std::vector<ir::module::Expr> operands);

// The value a reduction by `op` starts from; none for a non-reducing `op`.
std::optional<float> reduction_identity(ir::common::Op op);

}  // namespace compiler::lower::kernel_body
