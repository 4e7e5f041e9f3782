// Lowers a stage program to a kernel program. Consumes a stage program whose
// graph validates (its shapes are checked against the graph here); produces
// a kernel program, which the pipeline validates (pipeline.h), or the first
// failure.
//
// Every program input and every stage gets a buffer (inputs first, then
// stages in order, then snapshot buffers made for online corrections). Every
// stage that no other stage computes through a compute site roots one kernel;
// the stages it computes are fused into its loop nest, recursively. A kernel's
// parameter lists and dataflow edges are derived from its body. A program
// output that is a program input, or that names a stage an earlier output
// already names, gets an Output buffer of its own filled by a copy kernel
// after the stage kernels. Intermediates used by one kernel only and stored
// in constant-size tiles become local to that kernel.
#pragma once

#include <cstddef>
#include <vector>

#include "ir/kernel_program.h"
#include "ir/stage.h"
#include "lower/error.h"
#include "outcome.h"

namespace compiler::lower::stage_to_kernel_program {

Outcome<ir::kernel_program::KernelProgram, LowerError> lower_stage_program_to_kernel_program(
    const ir::stage::StageProgram& program);

// The same, given the number of the source expression each stage was built
// from: the failures that concern what the user wrote (a running value that
// cannot be corrected on its way to a sum) then name expressions.
Outcome<ir::kernel_program::KernelProgram, LowerError> lower_stage_program_to_kernel_program(
    const ir::stage::StageProgram& program, std::vector<std::size_t> stage_exprs);

}  // namespace compiler::lower::stage_to_kernel_program
