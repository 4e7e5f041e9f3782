// The fast code tier end to end: its sums are accurate where the exact
// tier's serial float sum is not, its reductions keep the meaning of NaN,
// infinities and signed zeros, threads change no bit of any result, and its
// cc command adds speed flags but none that changes values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backends/cpu.h"
#include "quarn.h"
#include "support/scoped_env.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

QOptions fast(std::uint32_t threads) {
  return QOptions{sizeof(QOptions), Q_LEVEL_FAST, threads, Q_SCHEDULE_AS_WRITTEN, nullptr};
}

// `source`, or sources separated by " -> " chained in order.
QComponent* parse_chain(const std::string& source) {
  const std::size_t arrow = source.find(" -> ");
  QComponent* first = q_parse(source.substr(0, arrow).c_str());
  if (arrow == std::string::npos || first == nullptr) return first;
  QComponent* rest = parse_chain(source.substr(arrow + 4));
  QComponent* chained = rest == nullptr ? nullptr : q_chain(first, rest);
  q_component_free(first);
  q_component_free(rest);
  return chained;
}

QProgram* compile(const char* source, const QOptions* options) {
  QComponent* c = parse_chain(source);
  EXPECT_NE(c, nullptr) << source << ": " << q_error();
  if (c == nullptr) return nullptr;
  QProgram* p = q_compile_with(c, Cpu, options);
  EXPECT_NE(p, nullptr) << source << ": " << q_error();
  q_component_free(c);
  return p;
}

struct Input {
  std::vector<std::size_t> shape;
  std::vector<float> data;
  Tensor tensor() const { return Tensor{data.data(), shape.data(), shape.size()}; }
};

// The first output of `program` on `inputs`.
std::vector<float> run(QProgram* program, const std::vector<Input>& inputs) {
  std::vector<Tensor> tensors;
  for (const Input& in : inputs) tensors.push_back(in.tensor());
  OutputTensors out = q_exec(program, tensors.data(), tensors.size());
  EXPECT_NE(out.tensors, nullptr) << q_error();
  if (out.tensors == nullptr) return {};
  std::size_t n = 1;
  for (std::size_t d = 0; d < out.tensors[0].rank; ++d) n *= out.tensors[0].shape[d];
  std::vector<float> values(out.tensors[0].data, out.tensors[0].data + n);
  q_outputs_free(out.tensors, out.count);
  return values;
}

std::vector<float> compile_and_run(const char* source, const QOptions* options,
                                   const std::vector<Input>& inputs) {
  QProgram* p = compile(source, options);
  if (p == nullptr) return {};
  std::vector<float> values = run(p, inputs);
  q_program_free(p);
  return values;
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(FastTier, SumsAsAccuratelyAsAPairwiseSum) {
  // 2^24 + 1 is the first integer a float cannot hold: a serial float sum of
  // ones stops at 16777216.
  const Input ones{{20'000'000}, std::vector<float>(20'000'000, 1.0f)};
  const QOptions options = fast(1);
  const std::vector<float> total = compile_and_run("i ~ .", &options, {ones});
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0], 20'000'000.0f);
}

TEST(FastTier, ColumnSumsAreCloseToTheDoubleSum) {
  // 1027 rows of values in [0, 1): a float chain down a column loses
  // several times 1e-7 of the sum (the exact tier does, checked below, so
  // the data shows the fault); the fast tier stays within a few roundings
  // of one float. 4100 columns make a whole strip of columns held in
  // doubles and part of another, and 1027 rows leave three rows after the
  // last group of eight.
  constexpr std::size_t rows = 1027, cols = 4100;
  constexpr double bound = 2.5e-7;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Input x{{rows, cols}, std::vector<float>(rows * cols)};
  for (float& v : x.data) v = u(rng);
  std::vector<double> want(cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) want[c] += x.data[r * cols + c];
  const auto max_error = [&](const std::vector<float>& got) {
    double worst = 0;
    for (std::size_t c = 0; c < cols; ++c)
      worst = std::max(worst, std::abs(got[c] - want[c]) / want[c]);
    return worst;
  };
  const QOptions options = fast(2);
  for (const char* source : {"ij ~ j | | i j", "ij ~ j"}) {
    const std::vector<float> got = compile_and_run(source, &options, {x});
    ASSERT_EQ(got.size(), cols) << source;
    EXPECT_LT(max_error(got), bound) << source;
  }
  EXPECT_GT(max_error(compile_and_run("ij ~ j | | i j", nullptr, {x})), bound);
}

// Rows of 1100 values (two whole blocks of partial accumulators, a partial
// block and a tail shorter than a row of lanes) holding the special values
// at the start, the middle and the end.
Input special_rows() {
  const std::vector<std::vector<float>> heads = {
      {kNaN, 1, 2},   {-kInf, 1, 2},      {kInf, -kInf, 1},      {kInf, 1, 1},
      {-kInf, -kInf}, {kNaN, kNaN, kNaN}, {-0.0f, -0.0f, -0.0f}, {1, 2, 3},
  };
  const std::size_t cols = 1100;
  Input x{{heads.size() * 3, cols}, {}};
  for (const auto& head : heads) {
    for (const std::size_t at : {std::size_t{0}, cols / 2, cols - head.size()}) {
      // Padding that changes no result: -0 for the signed-zero row, else 1.
      std::vector<float> row(cols, head[0] == 0.0f ? -0.0f : 1.0f);
      std::copy(head.begin(), head.end(), row.begin() + static_cast<std::ptrdiff_t>(at));
      x.data.insert(x.data.end(), row.begin(), row.end());
    }
  }
  return x;
}

TEST(FastTier, ReductionsKeepTheMeaningOfSpecialValues) {
  // Every partial sum here is exact, so any order of additions gives the
  // exact tier's result, bit for bit; max and min of the same values agree
  // whatever the order (no row mixes +0 and -0).
  const Input x = special_rows();
  const QOptions options = fast(2);
  for (const char* source :
       {"ij ~ i", ">ij ~ i", "<ij ~ i", "*ij ~ i", "ij ~ j", "ij ~ j | | i j", ">ij ~ j | | i j"}) {
    const std::vector<float> want = compile_and_run(source, nullptr, {x});
    const std::vector<float> got = compile_and_run(source, &options, {x});
    ASSERT_EQ(got.size(), want.size()) << source;
    for (std::size_t r = 0; r < want.size(); ++r)
      EXPECT_TRUE(same_bits(got[r], want[r]) || (std::isnan(got[r]) && std::isnan(want[r])))
          << source << " row " << r << ": fast " << got[r] << ", exact " << want[r];
  }
}

TEST(FastTier, ReductionsOfEveryLengthAgreeWithTheExactTier) {
  // Small integers (and signs for the product): every partial result is
  // exact, so any order of operations gives the exact tier's bits. The
  // lengths fall short of, fill and pass a row of lanes and a block; the
  // 19 rows make two groups of rows combined per column update and three
  // left over.
  // Inputs: 0 small integers, 1 other small integers, 2 signs.
  const std::vector<std::pair<const char*, std::vector<int>>> cases = {
      {"ij ~ i", {0}},
      {">ij ~ i", {0}},
      {"<ij ~ i", {0}},
      {"*ij ~ i", {2}},
      {"ij ~ j", {0}},
      {"ij * ij ~ ij -> ij ~ i | | i j 0", {0, 1}},
      {"ij * ij ~ ij -> >ij ~ i | | i j 0", {0, 1}},
      {"ij ~ j | | i j", {0}},
      {"ij * ij ~ ij -> <ij ~ j | | i j 0", {0, 1}},
  };
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-8, 8), sign(0, 1);
  std::vector<std::array<Input, 3>> data;
  for (const std::size_t cols : {1, 31, 32, 33, 511, 512, 513, 1100}) {
    std::array<Input, 3> in{Input{{19, cols}, {}}, Input{{19, cols}, {}}, Input{{19, cols}, {}}};
    for (std::size_t e = 0; e < 19 * cols; ++e) {
      in[0].data.push_back(static_cast<float>(small(rng)));
      in[1].data.push_back(static_cast<float>(small(rng)));
      in[2].data.push_back(sign(rng) != 0 ? 1.0f : -1.0f);
    }
    data.push_back(std::move(in));
  }
  const QOptions options = fast(1);
  for (const auto& [source, which] : cases) {
    QProgram* exact = compile(source, nullptr);
    QProgram* quick = compile(source, &options);
    ASSERT_TRUE(exact != nullptr && quick != nullptr) << source;
    for (const auto& in : data) {
      std::vector<Input> inputs;
      for (const int w : which) inputs.push_back(in[static_cast<std::size_t>(w)]);
      const std::vector<float> want = run(exact, inputs), got = run(quick, inputs);
      ASSERT_EQ(got.size(), want.size()) << source;
      for (std::size_t r = 0; r < want.size(); ++r)
        EXPECT_TRUE(same_bits(got[r], want[r]))
            << source << " with " << inputs[0].shape[1] << " columns, element " << r << ": fast "
            << got[r] << ", exact " << want[r];
    }
    q_program_free(exact);
    q_program_free(quick);
  }
}

Input random_matrix(std::size_t rows, std::size_t cols, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  Input x{{rows, cols}, std::vector<float>(rows * cols)};
  for (float& v : x.data) v = u(rng);
  return x;
}

TEST(FastTier, ThreadsChangeNoBit) {
  std::mt19937 rng(3);
  const Input a = random_matrix(97, 131, rng), b = random_matrix(131, 67, rng);
  struct Case {
    const char* source;
    std::vector<Input> inputs;
  };
  const std::vector<Case> cases = {
      {"ij * jk ~ ijk | | i k j -> ijk ~ ik | | i k j 0", {a, b}},
      {">ik ~ i", {a}},
      {"ij ~ i", {a}},
      {"ij ~ j | | i j", {a}},
      {"^ij ~ ij", {a}},
      {"$ij ~ ij", {a}},
  };
  // Every kernel that can run threaded does, however small.
  const ScopedEnv everything("QUARN_FAST_MIN_WORK", "0");
  const QOptions one = fast(1), two = fast(2), three = fast(3);
  for (const Case& c : cases) {
    const std::vector<float> want = compile_and_run(c.source, &one, c.inputs);
    ASSERT_FALSE(want.empty()) << c.source;
    for (const QOptions* options : {&two, &three}) {
      const std::vector<float> got = compile_and_run(c.source, options, c.inputs);
      ASSERT_EQ(got.size(), want.size()) << c.source;
      for (std::size_t e = 0; e < want.size(); ++e)
        ASSERT_TRUE(same_bits(got[e], want[e]) || (std::isnan(got[e]) && std::isnan(want[e])))
            << c.source << " with " << options->threads << " threads, element " << e;
    }
  }
}

TEST(FastTier, TextAndCommand) {
  QComponent* c = q_parse("ij ~ i");
  ASSERT_NE(c, nullptr);
  const QOptions one = fast(1), two = fast(2);
  char* serial = q_code_with(c, Cpu, &one);
  char* threaded = q_code_with(c, Cpu, &two);
  ASSERT_NE(serial, nullptr) << q_error();
  ASSERT_NE(threaded, nullptr) << q_error();
  EXPECT_NE(std::string(serial).find("restrict"), std::string::npos);
  EXPECT_NE(std::string(serial).find("#pragma omp simd reduction(+:"), std::string::npos);
  EXPECT_EQ(std::string(serial).find("omp parallel"), std::string::npos);
  EXPECT_NE(std::string(threaded).find("#pragma omp parallel for num_threads(2)"),
            std::string::npos);
  // The CUDA text does not depend on the level.
  char* cuda = q_code(c, Cuda);
  char* cuda_fast = q_code_with(c, Cuda, &two);
  ASSERT_NE(cuda, nullptr) << q_error();
  EXPECT_STREQ(cuda_fast, cuda);
  for (char* text : {serial, threaded, cuda, cuda_fast}) q_string_free(text);
  q_component_free(c);

  using q_core::backends::cpu::cc_arguments;
  using Args = std::vector<std::string>;
  EXPECT_EQ(cc_arguments({}, "s.c", "s.so"),
            (Args{"-O3", "-shared", "-fPIC", "s.c", "-o", "s.so", "-lm"}));
  q_core::Options options;
  options.level = q_core::Level::Fast;
  EXPECT_EQ(cc_arguments(options, "s.c", "s.so"),
            (Args{"-O3", "-shared", "-fPIC", "-march=native", "-fopenmp-simd", "s.c", "-o", "s.so",
                  "-lm"}));
  options.threads = 2;
  const Args threads = cc_arguments(options, "s.c", "s.so");
  EXPECT_NE(std::ranges::find(threads, "-fopenmp"), threads.end());
  EXPECT_EQ(std::ranges::find(threads, "-ffast-math"), threads.end());
}

TEST(FastTier, RefusesABadMinimumWork) {
  const ScopedEnv bad("QUARN_FAST_MIN_WORK", "lots");
  QComponent* c = q_parse("ij ~ i");
  ASSERT_NE(c, nullptr);
  const QOptions options = fast(2);
  EXPECT_EQ(q_code_with(c, Cpu, &options), nullptr);
  EXPECT_NE(std::string(q_error()).find("QUARN_FAST_MIN_WORK is `lots`"), std::string::npos)
      << q_error();
  q_component_free(c);
}

}  // namespace
