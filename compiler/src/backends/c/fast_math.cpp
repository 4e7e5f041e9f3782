#include "backends/c/fast_math.h"

namespace compiler::backends::c {

// Placeholder until the vectorisable implementations land: the C library's.
const std::string_view kFastMathSource =
    "static inline float quarn_expf(float x) { return expf(x); }\n"
    "static inline float quarn_logf(float x) { return logf(x); }\n";

}  // namespace compiler::backends::c
