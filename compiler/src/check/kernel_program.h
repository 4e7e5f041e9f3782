// Checks a kernel program, stopping at the first failure. In order:
//   1. each buffer: input and output buffers are global; every shape and
//      layout dimension names an existing buffer and one of its dimensions;
//   2. each program output names an existing buffer;
//   3. the kernel graph: per node, the kernel itself (reads and writes exist,
//      do not repeat and are disjoint; loop ids are unique; every access,
//      loop extent and zero check is in range, in scope and a parameter of
//      the kernel, writes going to written buffers), then its sources; then
//      the graph outputs;
//   4. there are no more graph inputs than buffers;
//   5. each node has one source per kernel read and one output per write.
// Inner messages are placed unchanged into the template of their owner
// ("node 2: compute read 1 references buffer 7 outside params").
#pragma once

#include <expected>
#include <string>

#include "ir/kernel_program.h"
#include "outcome.h"

namespace compiler::check::kernel_program {

Outcome<void> validate_kernel_program(const ir::kernel_program::KernelProgram& program);

}  // namespace compiler::check::kernel_program
