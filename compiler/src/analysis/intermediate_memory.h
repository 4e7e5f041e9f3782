// How much memory a compiled program's global intermediates take for given
// inputs. The generated code allocates each intermediate when the execution
// plan says so and frees it when the plan says so, sizing it from the input
// shapes; without a look ahead, an intermediate the process cannot have is
// found only inside the generated code, after earlier kernels have run.
//
// Derived from the execution plan the pipeline builds, once per compilation,
// and kept beside the loaded program, like the call contract: the storage extents of every
// global intermediate, and the plan's allocation and release steps in order,
// so that the peak of what is held at once can be computed for any inputs
// before the program runs. The generated text does not change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "ir/exec_plan.h"

namespace compiler::analysis::intermediate_memory {

struct IntermediateMemory {
  // Storage extents of each global intermediate, by intermediate number.
  std::vector<std::vector<ir::exec_plan::Extent<ir::exec_plan::Input>>> layouts;
  // The plan's allocation (true) and release (false) steps, in order, each
  // with its intermediate number.
  std::vector<std::pair<bool, std::size_t>> steps;
  bool operator==(const IntermediateMemory&) const = default;
};

IntermediateMemory derive_intermediate_memory(const ir::exec_plan::ExecPlan& plan);

// The largest number of bytes the intermediates hold at once when the
// program runs on inputs with these shapes (`extent(input, dim)` gives the
// extent of dimension `dim` of program input `input`), or nothing when
// that number does not fit in a size_t. 0 for a program without
// intermediates.
template <class ExtentOf>
std::optional<std::size_t> peak_bytes(const IntermediateMemory& memory, ExtentOf extent);

// The storage extent `extent` for a run-time input extent `full`: the
// whole extent, the ceiling of it over the split product, or the split
// level's constant.
std::size_t storage_extent(std::size_t full, const ir::common::ExtentKind& kind);

template <class ExtentOf>
std::optional<std::size_t> peak_bytes(const IntermediateMemory& memory, ExtentOf extent) {
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  // The bytes of one intermediate, or nothing when they overflow; computed
  // again when it is freed rather than kept, so that a run allocates nothing.
  auto bytes = [&](std::size_t index) -> std::optional<std::size_t> {
    std::size_t size = sizeof(float);
    for (const auto& e : memory.layouts[index]) {
      const std::size_t n = storage_extent(extent(e.source.value, e.dim), e.kind);
      if (n != 0 && size > kMax / n) return std::nullopt;
      size *= n;
    }
    return size;
  };
  std::size_t held = 0;
  std::size_t peak = 0;
  for (const auto& [alloc, index] : memory.steps) {
    const auto size = bytes(index);
    if (!size) return std::nullopt;
    if (!alloc) {
      held -= *size;
      continue;
    }
    if (held > kMax - *size) return std::nullopt;
    held += *size;
    peak = std::max(peak, held);
  }
  return peak;
}

}  // namespace compiler::analysis::intermediate_memory
