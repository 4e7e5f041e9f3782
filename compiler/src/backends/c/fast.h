// The fast tier's C text: the same module as the exact tier, printed so that
// cc may vectorise and thread it while every result keeps its meaning.
//
// Kernels differ from the exact text in these ways; count, ranks, shapes and
// exec are printed as in the exact tier.
// - Each buffer's data is read once into a restrict-qualified local (plain
//   when one dispatch binds the same buffer twice), and every shape and
//   layout entry a kernel reads is loaded once into a const local, so
//   accumulators stay in registers and loops vectorise.
// - A serial loop whose only loop-carried values are accumulations
//   `a = a + e`, `a * e`, `max(a, e)`, `min(a, e)` into elements that do not
//   depend on the loop variable is a reduction: the accumulators become
//   kLanes independent float partials per block of kLaneBlock elements
//   (fast_accumulate.h), combined pairwise; a sum adds each block's result
//   to a double total, which is at least as accurate as a pairwise sum.
//   Only the order of operations changes: no value-changing compiler flag
//   is used, so NaN, infinities and signed zeros keep their meaning.
// - A sum over a box of fixed-trip loops, each box element its own output
//   element (a matrix product's `i k j i' k'`), keeps the box's outputs in
//   vector registers (fast_tile.h); the online (max, sum) loop runs in
//   vector lanes merged at the end (fast_online.h).
// - exp (`powf(e, x)`), log, max and min call the inline, vectorisable
//   quarn_expf, quarn_logf, quarn_fmaxf and quarn_fminf; the last two have
//   fmaxf's and fminf's results.
// - Kernel-local buffers live inside the outermost execution loop, whose
//   iterations are independent, so each iteration (and thread) has its own.
// - With threads > 1 that loop is an OpenMP parallel loop, taken only when
//   the kernel's work reaches kMinParallelWork innermost statements. Each
//   iteration computes exactly what it computes on one thread, so results
//   are bit-identical for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ir/exec_plan.h"
#include "ir/module.h"

namespace compiler::backends::c {

// The least work (innermost statements run per call) a kernel needs before
// it runs on more than one thread; below it waking the threads costs more
// than they save. Measured with `ij * ij ~ ij` (one multiply per statement,
// the cheapest kind) on 2 threads against 1: 1.46x slower at 4096
// statements, 1.11x at 32761, break-even near 50000, 0.88x at 65536 and
// 0.56x at 131044.
inline constexpr std::size_t kMinParallelWork = 65536;

struct FastOptions {
  // At most 1: the calling thread only.
  std::uint32_t threads = 1;
  // The least work for which a kernel runs on more than one thread.
  std::size_t min_parallel_work = kMinParallelWork;
};

// Per kernel, the loop variable of its outermost execution dimension (whose
// iterations write disjoint elements), or none for a kernel without one.
std::vector<std::optional<std::string>> outer_execution_vars(const ir::exec_plan::ExecPlan& plan);

// The fast tier's text of `module`, lowered from a plan whose
// outer_execution_vars are `parallel`.
std::string render_fast(const ir::module::Module& module,
                        const std::vector<std::optional<std::string>>& parallel,
                        const FastOptions& options);

}  // namespace compiler::backends::c
