// Automatic schedules: every expression of a component written without a
// schedule (no splits, no order, no directives) gets a loop order and
// compute directives chosen by a cost model; expressions that carry a
// schedule keep it. Every candidate the search keeps has been lowered through
// the pipeline, so the result compiles wherever the component as written
// does, and computes the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ir/component.h"

namespace compiler::schedule {

struct AutoOptions {
  // Also lower candidates to the GPU's parallel module.
  bool cuda = false;
  // The CPU code tier the program is built in, and its threads: the fast
  // tier vectorises more loops, computes exp, log, max and min inline and
  // runs a kernel's outermost output loop on `threads` threads, which moves
  // the balance between recomputing a value and storing it.
  bool fast = false;
  std::uint32_t threads = 1;
  // In the fast tier, also try register tiles: a reduction's output split
  // into a small box of fixed-trip loops (`ijk ~ ik | i:4 k:16 | i k j i' k'`)
  // inside the reduced loop, its operand computed in the box. Worth it only
  // where the fast tier keeps such a box's accumulators in registers.
  bool register_tiles = false;
  // Floats in one of the machine's widest vectors: 16 with AVX-512 (32
  // vector registers), 8 without (16 registers). A register tile is tried
  // only where its accumulators take at most half the vector registers, the
  // rest holding the operands, so that none spills.
  std::size_t vector_floats = 16;
  // The search stops trying new candidates once it has costed this many or
  // lowered this many through the pipeline. A bound on work rather than on
  // time keeps the choice the same on a busy machine and a quiet one, so the
  // same source always compiles to the same text (and the same cache entry).
  // A lowering takes about 100 us, a costing a few: together well under
  // 50 ms.
  std::size_t max_costed = 100000;
  std::size_t max_lowered = 300;
};

// What one search did, for the tool and the tests.
struct AutoReport {
  std::size_t expressions = 0;  // Expr leaves of the component
  std::size_t free = 0;         // of them, those without a schedule
  std::size_t costed = 0;       // candidates whose cost was estimated
  std::size_t lowered = 0;      // candidates lowered through the pipeline
  double cost_before = 0;       // estimated cost of the component as written
  double cost_after = 0;        // and of the one returned
  double seconds = 0;           // time spent
};

// The component with chosen schedules written into its unscheduled
// expressions. A component the pipeline refuses as written comes back
// unchanged, so the compile reports the same error it would without.
ir::component::Component autoschedule(const ir::component::Component& component,
                                      const AutoOptions& options = {},
                                      AutoReport* report = nullptr);

}  // namespace compiler::schedule
