// Fused programs with running maxima and running sums, run end to end on the
// CPU against values computed directly in double precision: many shapes, the
// row maximum in different places, magnitudes where an uncorrected sum would
// overflow, and prefixes of -inf and 0 that a naive rescale turns into NaN.
// Every case runs in the exact tier and in the fast tier on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quarn.h"
#include "support/parse_join.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

QComponent* chain_all(QComponent* first, std::initializer_list<const char*> rest) {
  for (const char* text : rest) first = join(q_chain, first, parse(text));
  return first;
}

// x and its rows' maxima, subtracted and exponentiated at the k loop.
QComponent* row_exponentials() {
  return chain_all(join(q_fanout, q_identity(), parse(">ik ~ i")),
                   {"ik - i ~ ik | | i k 1", "^ik ~ ik | | i k 0"});
}

// l[i] = sum_k e^(x[i,k] - max_k x[i,k]), one fused kernel.
QComponent* row_sums() {
  return join(q_chain, row_exponentials(), parse("ik ~ i | | i k 0"));
}

// The softmax: the fused row sums, then e^(x - m) / l.
QComponent* softmax() {
  QComponent* parts = join(q_fanout, q_identity(), join(q_fanout, parse(">ik ~ i"), row_sums()));
  QComponent* shifted = chain_all(parse("ik - i ~ ik"), {"^ik ~ ik"});
  return join(q_chain, join(q_chain, parts, join(q_pair, shifted, q_identity())),
              parse("ik / i ~ ik"));
}

// o[i,n] = sum_k e^(x[i,k] - m_i) v[k,n], the exponentials fused into the
// weighted sum.
QComponent* attention() {
  QComponent* product =
      join(q_chain, parse("ik * kn ~ ikn | | i n k 0"), parse("ikn ~ in | | i n k 0"));
  return join(q_chain, join(q_pair, row_exponentials(), q_identity()), product);
}

// sum_k x[i,k] / s_i with s_i the running row sum: 1 for every row.
QComponent* running_sum_ratio() {
  return chain_all(join(q_fanout, q_identity(), parse("ik ~ i")),
                   {"ik / i ~ ik | | i k 1", "ik ~ i | | i k 0"});
}

// The two code tiers every case runs in.
constexpr std::size_t kTiers = 2;

QProgram* compile(QComponent* c, std::size_t tier) {
  const QOptions fast{sizeof(QOptions), Q_LEVEL_FAST, 2, Q_SCHEDULE_AS_WRITTEN, nullptr};
  QProgram* p = q_compile_with(c, Cpu, tier == 0 ? nullptr : &fast);
  EXPECT_NE(p, nullptr) << q_error();
  q_component_free(c);
  return p;
}

struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<float> data;
  std::vector<std::size_t> shape;
  Tensor tensor() const { return Tensor{data.data(), shape.data(), 2}; }
};

Matrix matrix(std::size_t rows, std::size_t cols) {
  return Matrix{rows, cols, std::vector<float>(rows * cols), {rows, cols}};
}

std::vector<float> run(QProgram* p, const std::vector<Tensor>& inputs, std::size_t out_len) {
  OutputTensors out = q_exec(p, inputs.data(), inputs.size());
  EXPECT_NE(out.tensors, nullptr) << q_error();
  if (out.tensors == nullptr) return {};
  std::vector<float> values(out.tensors[0].data, out.tensors[0].data + out_len);
  q_outputs_free(out.tensors, out.count);
  return values;
}

std::vector<double> exponentials(const Matrix& x) {
  std::vector<double> e(x.data.size());
  for (std::size_t i = 0; i < x.rows; ++i) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < x.cols; ++k) m = std::max(m, double(x.data[i * x.cols + k]));
    for (std::size_t k = 0; k < x.cols; ++k)
      e[i * x.cols + k] = std::exp(double(x.data[i * x.cols + k]) - m);
  }
  return e;
}

void expect_near(const std::vector<float>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t n = 0; n < got.size(); ++n) {
    ASSERT_TRUE(std::isfinite(got[n])) << what << " element " << n << " is " << got[n];
    ASSERT_NEAR(got[n], want[n], 1e-4 * std::max(1.0, std::abs(want[n])))
        << what << " element " << n;
  }
}

// Rows of random values around `centre` whose maximum sits first, last or in
// the middle (row i % 3 decides).
Matrix rows_with_maximum(std::size_t rows, std::size_t cols, float centre, std::mt19937& rng) {
  std::uniform_real_distribution<float> noise(-4.0f, 4.0f);
  Matrix x = matrix(rows, cols);
  for (float& v : x.data) v = centre + noise(rng);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t at = i % 3 == 0 ? 0 : i % 3 == 1 ? cols - 1 : cols / 2;
    x.data[i * cols + at] = centre + 5.0f;
  }
  return x;
}

class OnlineCorrection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (std::size_t t = 0; t < kTiers; ++t) {
      all_sums_[t] = compile(row_sums(), t);
      all_softmax_[t] = compile(softmax(), t);
      all_attention_[t] = compile(attention(), t);
      all_ratio_[t] = compile(running_sum_ratio(), t);
    }
  }
  static void TearDownTestSuite() {
    for (std::size_t t = 0; t < kTiers; ++t)
      for (QProgram* p : {all_sums_[t], all_softmax_[t], all_attention_[t], all_ratio_[t]})
        q_program_free(p);
  }

  // Makes the programs of `tier` current; false when one did not compile.
  static bool use_tier(std::size_t tier) {
    sums_ = all_sums_[tier];
    softmax_ = all_softmax_[tier];
    attention_ = all_attention_[tier];
    ratio_ = all_ratio_[tier];
    return sums_ && softmax_ && attention_ && ratio_;
  }

  static std::string tier_name(std::size_t tier) { return tier == 0 ? "exact: " : "fast: "; }

  // Runs the three running-maximum programs on x and checks them.
  static void check_max_programs(const Matrix& x, const std::string& what) {
    const std::vector<double> e = exponentials(x);
    std::vector<double> l(x.rows, 0.0), soft(e.size());
    for (std::size_t i = 0; i < x.rows; ++i) {
      for (std::size_t k = 0; k < x.cols; ++k) l[i] += e[i * x.cols + k];
      for (std::size_t k = 0; k < x.cols; ++k) soft[i * x.cols + k] = e[i * x.cols + k] / l[i];
    }
    expect_near(run(sums_, {x.tensor()}, x.rows), l, what + ": row sums");
    expect_near(run(softmax_, {x.tensor()}, x.data.size()), soft, what + ": softmax");

    const std::size_t n = 3;
    Matrix v = matrix(x.cols, n);
    for (std::size_t j = 0; j < v.data.size(); ++j) v.data[j] = float(j % 7) - 2.5f;
    std::vector<double> o(x.rows * n, 0.0);
    for (std::size_t i = 0; i < x.rows; ++i) {
      for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < x.cols; ++k)
          o[i * n + c] += e[i * x.cols + k] * double(v.data[k * n + c]);
      }
    }
    expect_near(run(attention_, {x.tensor(), v.tensor()}, o.size()), o, what + ": attention");
  }

  static QProgram* sums_;
  static QProgram* softmax_;
  static QProgram* attention_;
  static QProgram* ratio_;
  static QProgram* all_sums_[kTiers];
  static QProgram* all_softmax_[kTiers];
  static QProgram* all_attention_[kTiers];
  static QProgram* all_ratio_[kTiers];
};

QProgram* OnlineCorrection::sums_ = nullptr;
QProgram* OnlineCorrection::softmax_ = nullptr;
QProgram* OnlineCorrection::attention_ = nullptr;
QProgram* OnlineCorrection::ratio_ = nullptr;
QProgram* OnlineCorrection::all_sums_[kTiers] = {};
QProgram* OnlineCorrection::all_softmax_[kTiers] = {};
QProgram* OnlineCorrection::all_attention_[kTiers] = {};
QProgram* OnlineCorrection::all_ratio_[kTiers] = {};

TEST_F(OnlineCorrection, ShapesAndMagnitudes) {
  for (std::size_t tier = 0; tier < kTiers; ++tier) {
    ASSERT_TRUE(use_tier(tier));
    std::mt19937 rng(7);
    // At +-80 an uncorrected e^x overflows float (e^88.7) once summed, or
    // underflows to 0; the rescaled sums stay exact.
    for (const float centre : {0.0f, 80.0f, -80.0f}) {
      for (const std::size_t rows : {1u, 4u, 64u}) {
        for (const std::size_t cols : {1u, 2u, 9u, 1000u}) {
          const Matrix x = rows_with_maximum(rows, cols, centre, rng);
          check_max_programs(x, tier_name(tier) + "rows " + std::to_string(rows) + " cols " +
                                    std::to_string(cols) + " around " + std::to_string(centre));
        }
      }
    }
  }
}

TEST_F(OnlineCorrection, PrefixesOfTheRunningValuesIdentity) {
  for (std::size_t tier = 0; tier < kTiers; ++tier) {
    ASSERT_TRUE(use_tier(tier));
    // All -inf but the last entry (masked positions), and one row that is -inf
    // except in the middle; the running maximum stays -inf for a while (in
    // the fast tier, in every vector lane but one).
    for (const std::size_t cols : {1u, 2u, 9u, 40u}) {
      Matrix x = matrix(2, cols);
      std::fill(x.data.begin(), x.data.end(), -kInf);
      x.data[cols - 1] = 3.0f;
      x.data[cols + cols / 2] = -2.0f;
      check_max_programs(x, tier_name(tier) + "-inf prefix, cols " + std::to_string(cols));
    }
    // Running sums whose first entries are 0: 0 / 0 must not reach the result.
    for (const std::size_t cols : {1u, 2u, 9u}) {
      Matrix x = matrix(2, cols);
      x.data[cols - 1] = 5.0f;
      for (std::size_t k = cols / 2; k < cols; ++k) x.data[cols + k] = 0.5f + float(k);
      expect_near(run(ratio_, {x.tensor()}, 2), {1.0, 1.0},
                  tier_name(tier) + "zero prefix, cols " + std::to_string(cols));
    }
  }
}

}  // namespace
