/*
 * Builds the memory record from an execution plan. Intermediate layouts are copied in plan order,
 * so each one's position is its intermediate number. Alloc and Free steps are flattened to
 * (allocate, number) pairs, and dispatches are dropped.
 */
#include "analysis/intermediate_memory.h"
#include "visit.h"

#include <variant>

namespace compiler::analysis::intermediate_memory {

namespace ep = ir::exec_plan;

IntermediateMemory derive_intermediate_memory(const ep::ExecPlan& plan) {
  IntermediateMemory memory;
  for (const ep::Buffer& buffer : plan.buffers.intermediates)
    memory.layouts.push_back(buffer.layout);
  for (const ep::Step& step : plan.exec.steps) {
    std::visit(overloaded{
                   [&](const ep::Step::Alloc& alloc) {
                     memory.steps.emplace_back(true, alloc.intermediate);
                   },
                   [&](const ep::Step::Free& free) {
                     memory.steps.emplace_back(false, free.intermediate);
                   },
                   [](const ep::Dispatch&) {},
               },
               step.value);
  }
  return memory;
}

std::size_t storage_extent(std::size_t full, const ir::common::ExtentKind& kind) {
  struct Visitor {
    std::size_t full;
    std::size_t operator()(const ir::common::Semantic&) const { return full; }
    std::size_t operator()(const ir::common::Split& s) const { return s.factor; }
    // Computes ceil(full / product of factors). With factors {4}, a full extent of 10 gives 2 + 1
    // = 3 and 8 gives exactly 2. A zero factor gives extent 0 instead of dividing by zero.
    std::size_t operator()(const ir::common::Base& b) const {
      std::size_t product = 1;
      for (std::size_t f : b.factors) product *= f;
      if (product == 0) return 0;
      // ceil(full / product) without the overflow of full + product - 1.
      return full / product + (full % product != 0 ? 1 : 0);
    }
  };
  return std::visit(Visitor{full}, kind);
}

}  // namespace compiler::analysis::intermediate_memory
