// Small helpers the lowering passes share: failing with a message, and
// looking up an index in a pattern or the level of a split extent.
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

}  // namespace compiler::lower
