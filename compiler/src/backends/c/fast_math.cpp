#include "backends/c/fast_math.h"

namespace compiler::backends::c {

// The numerical choices are explained in the text's own comment, which the
// generated file carries with it. The polynomial for exp is a Chebyshev
// interpolant of (exp(r) - 1 - r) / r^2 of degree 4 on |r| <= 0.3486,
// computed in long double and rounded to float; the one for log is the
// plain series of 2 atanh(s) / s - 2.
const std::string_view kFastMathSource =
    R"(/* quarn_expf and quarn_logf: float exp and log with no library call, written
 * so that a loop calling them vectorises: selects instead of branches, bit
 * work through a union, only +, -, *, / and conversions. Needs <stdint.h>.
 *
 * exp: n = round(x / ln2) by adding 1.5 * 2^23, r = x - n ln2 with ln2 split
 * into a 15-bit head (n head and x - n head are exact) and a tail; exp(r) =
 * 1 + r + r^2 q(r) with q a degree-4 fit on |r| <= 0.35 (relative error
 * 1.1e-8); then times 2^n as two powers of two, the first product exact, so
 * a subnormal result is rounded once and 2^128 overflows to inf. x is first
 * clamped to [-104, 89], beyond which exp rounds to 0 or inf; NaN passes.
 *
 * log: subnormal x is scaled by 2^23 first; x = 2^e m with m in
 * [sqrt(1/2), sqrt(2)), f = m - 1 (exact), s = f / (2 + f), and
 * log(1 + f) = f - f^2/2 + s (f^2/2 + R), R = 2 s^2/3 + ... + 2 s^8/9 (the
 * series of 2 atanh(s) / s - 2, truncated below 2e-9 relative); e ln2 is
 * added as an exact head and a tail. Zero, negative, inf and NaN inputs are
 * selected at the end.
 *
 * Both are within 2 ulp of the correctly rounded result over every float,
 * subnormals included, with or without contraction into fused multiply-adds
 * (1 ulp measured on all 2^32 inputs); they do not touch errno and do not
 * depend on -ffast-math. */
typedef union {
  float f;
  uint32_t u;
} quarn_fast_bits;

static inline float quarn_fast_float(uint32_t u) {
  quarn_fast_bits b;
  b.u = u;
  return b.f;
}

static inline uint32_t quarn_fast_uint(float f) {
  quarn_fast_bits b;
  b.f = f;
  return b.u;
}

/* c ? a : b as a mask on the bits: a conditional expression would let the
 * compiler turn a select into a branch and copy the arithmetic after it into
 * each arm, and a float operation under a branch may trap, which stops the
 * loop from vectorising. */
static inline float quarn_fast_select(int c, float a, float b) {
  uint32_t m = (uint32_t)0 - (uint32_t)c;
  return quarn_fast_float((quarn_fast_uint(a) & m) | (quarn_fast_uint(b) & ~m));
}

static inline float quarn_expf(float x) {
  const float shift = 0x1.8p23f;
  x = quarn_fast_select(x < -104.0f, -104.0f, x);
  x = quarn_fast_select(x > 89.0f, 89.0f, x);
  float k = x * 0x1.715476p+0f + shift;
  float n = k - shift;
  /* n + 256, in [105, 385] after the clamp; halved into two biased exponents. */
  uint32_t u = quarn_fast_uint(k) - 0x4b400000u + 256u;
  uint32_t h = u >> 1;
  float r = x - n * 0x1.62e4p-1f;
  r = r - n * 0x1.7f7d1cp-20f;
  float q = 0x1p-1f + r * (0x1.5554dap-3f +
                          r * (0x1.555518p-5f + r * (0x1.120e52p-7f + r * 0x1.6d13ecp-10f)));
  float p = 1.0f + (r + r * r * q);
  return p * quarn_fast_float((h - 1u) << 23) * quarn_fast_float((u - h - 1u) << 23);
}

static inline float quarn_logf(float x) {
  /* Below the least normal float (zeros and negatives too, replaced at the end). */
  int tiny = x < 0x1p-126f;
  float xs = x * quarn_fast_select(tiny, 0x1p23f, 1.0f);
  /* Offset so that the exponent field of t is e + 127 with m = x / 2^e in
   * [sqrt(1/2), sqrt(2)): f = m - 1 stays small on both sides of 1. */
  uint32_t t = quarn_fast_uint(xs) + (0x3f800000u - 0x3f3504f3u);
  float e = (float)((int32_t)(t >> 23) - 127 - 23 * tiny);
  float f = quarn_fast_float((t & 0x007fffffu) + 0x3f3504f3u) - 1.0f;
  float s = f / (2.0f + f);
  float z = s * s;
  float rr = z * (0x1.555556p-1f +
                  z * (0x1.99999ap-2f + z * (0x1.24924ap-2f + z * 0x1.c71c72p-3f)));
  float hfsq = 0.5f * f * f;
  float y = e * 0x1.62e4p-1f - ((hfsq - (s * (hfsq + rr) + e * 0x1.7f7d1cp-20f)) - f);
  /* Zeros, negatives, inf and NaN. */
  uint32_t ix = quarn_fast_uint(x);
  uint32_t value = (ix << 1) == 0 ? 0xff800000u : ix > 0x80000000u ? 0x7fc00000u : ix;
  return quarn_fast_select(ix - 1u >= 0x7f7fffffu, quarn_fast_float(value), y);
}
)";

}  // namespace compiler::backends::c
