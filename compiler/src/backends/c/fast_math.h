// The exp and log that the fast code tier writes into generated C in place
// of the library's: a self-contained C99 text defining
//   static inline float quarn_expf(float x);
//   static inline float quarn_logf(float x);
// (plus helpers named quarn_fast_*). It needs <stdint.h> included before it
// and nothing else; it calls no library function, so a loop that calls them
// vectorises at -O3 with -march=native (and with plain SSE2), and it relies
// on neither -ffast-math nor errno.
//
// Both are within 2 ulp of the correctly rounded float result for every
// float input (1 ulp measured), subnormal results and inputs included, with
// or without the compiler contracting a * b + c into fused multiply-adds.
// exp(-inf) = +0, exp(+inf) = +inf, exp(NaN) = NaN, exp(-0) = 1, and results
// overflow to +inf and underflow through the subnormals to +0; log(±0) =
// -inf, log(+inf) = +inf, log of a negative number or of NaN is NaN.
#pragma once

#include <string_view>

namespace compiler::backends::c {

extern const std::string_view kFastMathSource;

}  // namespace compiler::backends::c
