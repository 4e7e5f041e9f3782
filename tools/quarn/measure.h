// Measured schedules: candidate programs compiled and timed on the user's
// inputs, so that `quarn schedule SOURCE INPUT.npy...` can choose by time
// where the cost model's estimate is not sure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarn.h"
#include "quarn/npy.h"

namespace quarn_tool::measure {

struct Timing {
  std::string text;               // the candidate in the composition syntax
  std::optional<double> seconds;  // its median run time, if it ran
  std::size_t runs = 0;           // timed runs behind the median
  std::string error;              // why it did not run
};

// Each candidate compiled for the CPU with `options` and run on `inputs`:
// one untimed run, then timed runs until at least 5 and 0.2 s, at most 50;
// one only for a candidate far slower than the fastest before it.
std::vector<Timing> time_candidates(const std::vector<std::string>& texts,
                                    const std::vector<npy::Array>& inputs, const QOptions& options);

}  // namespace quarn_tool::measure
