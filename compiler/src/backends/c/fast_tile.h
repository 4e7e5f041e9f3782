// The fast tier's register tiles: a sum over one loop whose body is a small
// box of fixed-trip loops, each iteration of the box accumulating into its
// own element (a tile of a matrix product's output: `i k j i' k'`), keeps
// the whole tile in vector registers for the duration of the loop.
//
// The tile's text runs only where the runtime checks it prints hold: every
// guard of the box is true, the innermost loop steps each vector access by
// one element, and the box's elements are distinct. Otherwise the loop runs
// as the fast tier prints it without tiling. Sums are blocked: float
// partials over 128 steps, each block added to a double total per element.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ir/module.h"

namespace compiler::backends::c::fast {

// The tiled text of `loop`, `{ checks; if (they hold) { tile } else {
// fallback } }`, or none when the loop is no such sum. `fallback` is the
// loop's ordinary text; `kernel` and `locals` as for find_reduction; `id`
// makes the names unique within the kernel.
std::optional<std::string> tile_text(const ir::module::For& loop, const ir::module::Block& kernel,
                                     const std::vector<std::string>& locals, std::size_t id,
                                     const std::string& fallback);

}  // namespace compiler::backends::c::fast
