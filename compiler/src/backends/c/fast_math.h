// C text of the fast tier's exponential and logarithm: defines
//   static inline float quarn_expf(float x)
//   static inline float quarn_logf(float x)
// for inclusion in generated C.
#pragma once

#include <string_view>

namespace compiler::backends::c {

extern const std::string_view kFastMathSource;

}  // namespace compiler::backends::c
