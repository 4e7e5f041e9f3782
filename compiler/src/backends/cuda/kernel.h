// CUDA text of a kernel function: the body the shared kernel lowering builds
// with one thread per execution coordinate, printed as a `__global__`
// function. Every thread computes the elements of its own coordinates;
// reductions are loops inside one thread, locals are per-thread arrays of a
// size fixed at compile time.
//
// The spelling differs from the C text: a flat element offset stays on one
// line, each row-major term is written "(index) * stride"; an operand of an
// infix float operator is parenthesised unless it is a name, a constant, an
// element, a call or another atomic text; a bounds check does not indent the
// statements it guards.
#pragma once

#include <cstddef>
#include <string>

#include "ir/module.h"

namespace compiler::backends::cuda {

// "static __global__ void f{k}(const View* readonlys, ViewMut* writeables)
// {...}" around `body`.
std::string render_kernel(std::size_t k, const ir::module::Block& body);

// The CUDA text of one kernel-body expression.
std::string render_kernel_expr(const ir::module::Expr& expr);

}  // namespace compiler::backends::cuda
