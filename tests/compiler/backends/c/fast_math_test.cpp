// The fast tier's exp and log, built as C with the compiler and flags the
// generated code is built with, against the correctly rounded float result.
// The reference is expl / logl in long double (64-bit significand) rounded
// to float: it rounds wrongly only when the exact value lies within about
// 2^-40 float ulp of a midpoint between two floats.
#include "backends/c/fast_math.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using compiler::backends::c::kFastMathSource;

// A loop over an array (the vectorised path) and a single call (the scalar
// one), for each function.
constexpr const char* kDriver = R"(
void map_exp(const float* restrict x, float* restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = quarn_expf(x[i]);
}
void map_log(const float* restrict x, float* restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = quarn_logf(x[i]);
}
float one_exp(float x) { return quarn_expf(x); }
float one_log(float x) { return quarn_logf(x); }
)";

using MapFn = void (*)(const float*, float*, std::size_t);
using OneFn = float (*)(float);

// The text built into a shared object in a fresh directory, loaded; the
// directory goes when the library is closed.
class Built {
 public:
  explicit Built(const std::string& flags) {
    std::string pattern = ::testing::TempDir() + "quarn_fast_math_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ + "/f.c") << "#include <stddef.h>\n#include <stdint.h>\n"
                                 << kFastMathSource << kDriver;
    const std::string command =
        "cc " + flags + " -shared -fPIC -o " + dir_ + "/f.so " + dir_ + "/f.c 2>" + dir_ + "/f.err";
    if (std::system(command.c_str()) != 0) {
      std::ifstream err(dir_ + "/f.err");
      error_ = command + ": " + std::string(std::istreambuf_iterator<char>(err), {});
      return;
    }
    handle_ = dlopen((dir_ + "/f.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~Built() {
    if (handle_ != nullptr) dlclose(handle_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  template <typename Fn>
  Fn get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

 private:
  std::string dir_;
  std::string error_ = "cannot make a temporary directory";
  void* handle_ = nullptr;
};

float from_bits(std::uint32_t u) {
  return std::bit_cast<float>(u);
}

// Position of a float on the line of all floats, so that the distance of two
// positions is their distance in ulp (-0 and +0 share a position).
std::int64_t position(float f) {
  const auto i = std::bit_cast<std::int32_t>(f);
  return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : i;
}

// Bit patterns from `from` to `to` inclusive, every `stride`-th.
void add_patterns(std::vector<float>& xs, std::uint64_t from, std::uint64_t to,
                  std::uint64_t stride) {
  for (std::uint64_t u = from; u <= to; u += stride) xs.push_back(from_bits(std::uint32_t(u)));
}

// The floats within `radius` ulp of x on either side.
void add_around(std::vector<float>& xs, float x, std::int64_t radius) {
  for (std::int64_t p = position(x) - radius; p <= position(x) + radius; ++p)
    xs.push_back(from_bits(p < 0 ? 0x80000000u | std::uint32_t(-p) : std::uint32_t(p)));
}

// Every float at a prime stride over all bit patterns (both signs, the
// subnormals, inf and the NaNs), every float of [-1, 1] at a finer one, and
// every float near the places where each function changes regime.
std::vector<float> sample() {
  std::vector<float> xs;
  add_patterns(xs, 0, 0xffffffffu, 4093);
  add_patterns(xs, 0, 0x3f800000u, 1021);
  add_patterns(xs, 0x80000000u, 0xbf800000u, 1021);
  add_patterns(xs, 0, 0x00800000u, 127);                           // subnormal inputs of log
  for (float x : {88.7228394f,                                     // exp's last finite result
                  -87.3365479f,                                    // exp's last normal result
                  -103.278931f,                                    // exp's least subnormal
                  -103.972084f,                                    // exp's rounding to zero
                  0.0f, 1.0f, -1.0f, 0.346573591f, -0.346573591f,  // exp's reduction steps
                  0.707106769f, 1.41421354f, 0.5f, 2.0f, 1.17549435e-38f})  // log's
    add_around(xs, x, 4096);
  return xs;
}

struct Worst {
  std::size_t checked = 0;
  std::int64_t ulp = 0;
  float x = 0.0f, got = 0.0f, want = 0.0f;
};

// Every x through the array loop and the single call, against `reference`;
// NaN must give NaN, anything else a result within `Worst::ulp` ulp.
template <typename Ref>
Worst measure(const std::vector<float>& xs, MapFn map, OneFn one, Ref reference) {
  std::vector<float> ys(xs.size());
  map(xs.data(), ys.data(), xs.size());
  Worst worst;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const float want = reference(xs[i]);
    for (float got : {ys[i], one(xs[i])}) {
      ++worst.checked;
      const std::int64_t ulp = std::isnan(want) || std::isnan(got)
                                   ? (std::isnan(want) && std::isnan(got) ? 0 : INT64_MAX)
                                   : std::llabs(position(got) - position(want));
      if (ulp > worst.ulp) worst = {worst.checked, ulp, xs[i], got, want};
    }
  }
  return worst;
}

::testing::AssertionResult within(const Worst& worst, std::int64_t bound) {
  if (worst.ulp <= bound) return ::testing::AssertionSuccess();
  char text[160];
  std::snprintf(text, sizeof text, "%lld ulp at x = %a: %a, correctly rounded %a",
                static_cast<long long>(worst.ulp), worst.x, worst.got, worst.want);
  return ::testing::AssertionFailure() << text;
}

// Results whose bits matter exactly (the sign of a zero, inf) and the
// special inputs.
struct Exact {
  float x, want;
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kMax = std::numeric_limits<float>::max();

const std::vector<Exact> kExpExact = {
    {-kInf, 0.0f}, {kInf, kInf},   {kNan, kNan},   {-kNan, kNan},   {-0.0f, 1.0f},
    {0.0f, 1.0f},  {-kMax, 0.0f},  {kMax, kInf},   {-104.0f, 0.0f}, {89.0f, kInf},
    {1e30f, kInf}, {-1e30f, 0.0f}, {1e-30f, 1.0f}, {-1e-30f, 1.0f}, {from_bits(1), 1.0f},
};

const std::vector<Exact> kLogExact = {
    {0.0f, -kInf}, {-0.0f, -kInf}, {kInf, kInf},
    {-kInf, kNan}, {kNan, kNan},   {-kNan, kNan},
    {-1.0f, kNan}, {-kMax, kNan},  {from_bits(0x80000001u), kNan},
    {1.0f, 0.0f},
};

void expect_exact(const std::vector<Exact>& cases, MapFn map, OneFn one, const char* name) {
  std::vector<float> xs, ys(cases.size());
  for (const Exact& c : cases) xs.push_back(c.x);
  map(xs.data(), ys.data(), xs.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (float got : {ys[i], one(xs[i])}) {
      const bool same = std::isnan(cases[i].want) ? std::isnan(got)
                                                  : std::bit_cast<std::uint32_t>(got) ==
                                                        std::bit_cast<std::uint32_t>(cases[i].want);
      EXPECT_TRUE(same) << name << "(" << cases[i].x << ") = " << got << ", want " << cases[i].want;
    }
  }
}

// Built as the fast tier builds (the compiler may contract into fused
// multiply-adds) and for the oldest x86-64 with contraction off: both
// roundings of every a * b + c stay within the bound.
class FastMath : public ::testing::TestWithParam<const char*> {};

TEST_P(FastMath, ExpAndLogWithinTwoUlpOfCorrectlyRounded) {
  const Built built(GetParam());
  ASSERT_TRUE(built.ok()) << built.error();
  const auto map_exp = built.get<MapFn>("map_exp");
  const auto map_log = built.get<MapFn>("map_log");
  const auto one_exp = built.get<OneFn>("one_exp");
  const auto one_log = built.get<OneFn>("one_log");
  ASSERT_TRUE(map_exp && map_log && one_exp && one_log);

  expect_exact(kExpExact, map_exp, one_exp, "quarn_expf");
  expect_exact(kLogExact, map_log, one_log, "quarn_logf");

  const std::vector<float> xs = sample();
  const Worst exp = measure(xs, map_exp, one_exp, [](float x) {
    return static_cast<float>(std::exp(static_cast<long double>(x)));
  });
  const Worst log = measure(xs, map_log, one_log, [](float x) {
    return static_cast<float>(std::log(static_cast<long double>(x)));
  });
  EXPECT_TRUE(within(exp, 2)) << "quarn_expf";
  EXPECT_TRUE(within(log, 2)) << "quarn_logf";
  std::printf("%s: %zu results each, max error exp %lld ulp, log %lld ulp\n", GetParam(),
              exp.checked, static_cast<long long>(exp.ulp), static_cast<long long>(log.ulp));
}

INSTANTIATE_TEST_SUITE_P(Builds, FastMath,
                         ::testing::Values("-O3 -march=native -fopenmp-simd",
                                           "-O3 -fopenmp-simd -ffp-contract=off"));

}  // namespace
