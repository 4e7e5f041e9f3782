// The fast tier's text of a reduction loop, with independent partial
// accumulators so that the loop is limited by loads rather than by the
// latency of one chain of operations.
//
// The loop runs in blocks of kLaneBlock elements. Within a block, lane k
// (of kLanes) accumulates the elements whose position in the block is k
// modulo kLanes, each lane in its own float; the lanes are then combined
// pairwise and the block's result is added to the total (a double for a
// sum, a float otherwise). The elements after the last whole row of lanes
// (fewer than kLanes) run as one simd reduction into the total. The order
// of operations depends only on the loop's extent, never on the compiler
// or the alignment of the data, so every run gives the same bits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ir/common.h"

namespace compiler::backends::c::fast {

// Partial accumulators per block; a multiple of every vector width cc
// uses for floats, and enough independent chains to hide an add's latency.
inline constexpr std::size_t kLanes = 32;
// Elements per block: each lane adds kLaneBlock / kLanes of them in float.
inline constexpr std::size_t kLaneBlock = 512;

struct LaneAccumulator {
  std::string name;   // the scalar's name; its lanes are `name[k]`
  ir::common::Op op;  // Add, Mul, Max or Min
  std::string place;  // the element it accumulates into, as C text
};

// How far ahead of the row of lanes being added the loop asks for the
// streamed data, in elements: 2 KiB, a few hundred cycles of loads.
inline constexpr std::size_t kPrefetchAhead = 512;

// The reduction loop over `var` = 0 .. `extent` - 1 (C text), numbered
// `id` for its local names. `body(names)` prints the loop body with each
// accumulator read and written as the corresponding entry of `names`.
// `prefetch` holds addresses (C text in terms of `var`) of elements the
// body reads, advancing one element per step of `var`; each row of lanes
// asks for them kPrefetchAhead elements ahead, or at the last element
// (a hint only: it changes no result).
std::string lane_reduction_text(
    std::size_t id, const std::string& var, const std::string& extent,
    const std::vector<LaneAccumulator>& accumulators,
    const std::function<std::string(const std::vector<std::string>&)>& body,
    const std::vector<std::string>& prefetch = {});

// Values of the outer variable combined per element update in a jammed
// nest (see jam_text).
inline constexpr std::size_t kJamRows = 8;
// Columns of a jammed nest whose sums are held in doubles at once: the
// strip's doubles live on the stack (32 KiB per sum), whatever the width.
inline constexpr std::size_t kJamStrip = 4096;

// The nest `for var < extent { for inner_var < inner_extent { body } }`
// whose body only accumulates into elements fixed while `var` runs (a
// column sum), run in strips of kJamStrip values of `inner_var`. Within a
// strip, kJamRows values of `var` are combined pairwise in float per column
// (identity-padded, so the order depends only on the extents), and each
// group's result updates the element: a sum goes into a double per column,
// which the rows left over are added to directly, and which is added to
// the element once at the end of the strip; a product, max or min updates
// the element itself. A sum's error is thus that of an 8-element pairwise
// sum per group, not that of a float chain of extent / kJamRows additions.
// The element is read and updated, not overwritten, so columns that share
// an element still add up. `body(names)` prints the body with each
// accumulator read and written as the corresponding entry of `names`.
std::string jam_text(std::size_t id, const std::string& var, const std::string& extent,
                     const std::string& inner_var, const std::string& inner_extent,
                     const std::vector<LaneAccumulator>& accumulators,
                     const std::function<std::string(const std::vector<std::string>&)>& body);

}  // namespace compiler::backends::c::fast
