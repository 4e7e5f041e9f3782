// The intermediates a list of host steps has allocated and not yet freed,
// checked as the steps run. The execution plan and the parallel module
// allocate and free with the same steps, so both validators use this.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>

#include <fmt/format.h>

#include "ir/exec_plan.h"
#include "outcome.h"

namespace compiler::check {

class IntermediateLifetimes {
 public:
  explicit IntermediateLifetimes(std::size_t count) : count_(count) {}

  // Step `s` allocates an intermediate that exists and is not live.
  Outcome<void> alloc(std::size_t s, const ir::exec_plan::Step::Alloc& alloc) {
    const std::size_t n = alloc.intermediate;
    if (n >= count_)
      return std::unexpected(
          fmt::format("step {} alloc references nonexistent intermediate {}", s, n));
    if (!live_.insert(n).second)
      return std::unexpected(fmt::format("step {} alloc repeats intermediate {}", s, n));
    return {};
  }

  // Step `s` frees an intermediate that exists and is live.
  Outcome<void> free(std::size_t s, const ir::exec_plan::Step::Free& free) {
    const std::size_t n = free.intermediate;
    if (n >= count_)
      return std::unexpected(
          fmt::format("step {} free references nonexistent intermediate {}", s, n));
    if (live_.erase(n) == 0)
      return std::unexpected(fmt::format("step {} free intermediate {} is not allocated", s, n));
    return {};
  }

  // After the last step: nothing is left allocated.
  Outcome<void> all_freed() const {
    if (!live_.empty())
      return std::unexpected(fmt::format("intermediate {} remains allocated", *live_.begin()));
    return {};
  }

  const std::set<std::size_t>& live() const { return live_; }

 private:
  std::size_t count_;
  std::set<std::size_t> live_;
};

}  // namespace compiler::check
