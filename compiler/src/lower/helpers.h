// Small helpers the lowering passes share: failing with a message, looking
// up an index in a pattern, and the arithmetic of split indexes (which level
// an extent stands for, how the levels are ordered and weighed when the
// index is rebuilt from them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/common.h"

namespace compiler::lower {

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

inline bool contains(const std::vector<ir::common::Index>& indexes, ir::common::Index x) {
  return std::find(indexes.begin(), indexes.end(), x) != indexes.end();
}

// Where `x` stands in `indexes`, if it does.
inline std::optional<std::size_t> position_of(const std::vector<ir::common::Index>& indexes,
                                              ir::common::Index x) {
  auto it = std::find(indexes.begin(), indexes.end(), x);
  if (it == indexes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - indexes.begin());
}

// The split level an extent stands for: `level` for an inner level of a
// split index, 0 for the whole index or its outer level.
inline std::size_t split_level(const ir::common::ExtentKind& kind) {
  if (const auto* split = std::get_if<ir::common::Split>(&kind)) return split->level;
  return 0;
}

// Where a level stands among the levels of one index, outermost first: the
// whole index or its base (outer) level, then the inner levels by level.
inline std::size_t level_rank(const ir::common::ExtentKind& kind) {
  if (const auto* split = std::get_if<ir::common::Split>(&kind)) return 1 + split->level;
  return 0;
}

// The factors that weigh the levels of one split index when it is rebuilt
// as the sum over i of level_i * product(factors[i..]), given the kinds of
// the loops over its levels, outermost first. The base's factors when the
// base is among them; otherwise the inner levels' own factors, of which the
// outermost level present needs none (it is the sum's leading term).
inline std::vector<std::size_t> level_factors(const std::vector<ir::common::ExtentKind>& levels) {
  for (const ir::common::ExtentKind& kind : levels) {
    if (const auto* base = std::get_if<ir::common::Base>(&kind)) return base->factors;
  }
  std::vector<std::size_t> factors;
  for (const ir::common::ExtentKind& kind : levels) {
    if (const auto* split = std::get_if<ir::common::Split>(&kind)) factors.push_back(split->factor);
  }
  const std::size_t keep = levels.empty() ? 0 : levels.size() - 1;
  if (factors.size() > keep)
    factors.erase(factors.begin(), factors.end() - static_cast<std::ptrdiff_t>(keep));
  return factors;
}

}  // namespace compiler::lower
