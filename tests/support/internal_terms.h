// Whether a message speaks of the compiler's own representations (steps,
// dispatches, nodes, stages, kernels, buffers, indexes, layouts, producer
// and consumer copies, numbered axes) instead of what the user wrote.
#pragma once

#include <regex>
#include <string>

namespace quarn_test {

inline bool speaks_internally(const std::string& message) {
  static const std::regex pattern(
      R"(\b(step|dispatch|node|stage|kernel|buffer|index|indexes|layout|access|producer|consumer)\b)"
      R"(|\baxis \d|\bloop id|extent kind|Base\(|Split\()");
  return std::regex_search(message, pattern);
}

// The refusals whose text stays as it has always been although it counts
// fused copies of expressions as stages.
inline bool has_fixed_text(const std::string& message) {
  static const std::regex pattern(
      R"(requires online reduction lowering|hoisted to a non-accumulator stage)"
      R"(|shared non-root compute-at placement|left fused actions hoisted to unavailable)");
  return std::regex_search(message, pattern);
}

}  // namespace quarn_test
