// The fast tier's online (max, sum) loops: a loop that carries a running
// maximum M and a sum S of terms scaled by e^-M, rescaling S by e^(M_old -
// M_new) whenever M grows (the online softmax denominator), runs in vector
// lanes. Each lane keeps its own M and S over every lanes-th element; the
// lanes are then merged into the running pair, each sum rescaled to the
// common maximum (a factor of exactly 1 where the maxima are equal, so
// -inf and +inf maxima keep their meaning), and the elements past the last
// whole vector run as written. Sums are kept in double.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/module.h"

namespace compiler::backends::c::fast {

// Defines QUARN_ONLINE_LANES, the lanes a row is split across, by target.
extern const std::string_view kOnlinePreamble;

// The lane-split text of `loop`, or none when it is no such loop.
// `render_block` prints a block as the fast tier does; `kernel`, `locals`
// as for find_reduction; `id` makes the names unique within the kernel.
std::optional<std::string> online_text(
    const ir::module::For& loop, const ir::module::Block& kernel,
    const std::vector<std::string>& locals, std::size_t id,
    const std::function<std::string(const ir::module::Block&)>& render_block);

}  // namespace compiler::backends::c::fast
