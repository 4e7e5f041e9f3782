// Matrix products whose schedule asks for a tile of the output per step of
// the sum (`i k j i' k'`): the fast tier keeps such a tile in vector
// registers when the tile fits the arrays, sums a tile at an edge of the
// arrays in scalars, and falls back to the plain loops when the tile's
// elements are not distinct. Every case is checked against a double-precision product, on
// one and two threads, bit for bit between the two.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarn.h"
#include "support/scoped_env.h"

namespace {

QOptions fast(std::uint32_t threads) {
  return QOptions{sizeof(QOptions), Q_LEVEL_FAST, threads, Q_SCHEDULE_AS_WRITTEN, nullptr};
}

// The product with splits `splits` and loop order `order` on both
// expressions, the product computed inside the sum's loops.
QComponent* product(const std::string& splits, const std::string& order) {
  const std::string schedule = " | " + splits + " | " + order;
  QComponent* mul = q_parse(("ij * jk ~ ijk" + schedule).c_str());
  QComponent* sum = q_parse(("ijk ~ ik" + schedule + " 0").c_str());
  EXPECT_NE(mul, nullptr) << q_error();
  EXPECT_NE(sum, nullptr) << q_error();
  QComponent* c = q_chain(mul, sum);
  q_component_free(mul);
  q_component_free(sum);
  return c;
}

struct Matrix {
  std::vector<std::size_t> shape;
  std::vector<float> data;
  Tensor tensor() const { return Tensor{data.data(), shape.data(), 2}; }
};

Matrix random_matrix(std::size_t rows, std::size_t cols, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  Matrix m{{rows, cols}, std::vector<float>(rows * cols)};
  for (float& v : m.data) v = u(rng);
  return m;
}

std::vector<float> run(QComponent* c, const QOptions& options, const Matrix& a, const Matrix& b) {
  QProgram* p = q_compile_with(c, Cpu, &options);
  EXPECT_NE(p, nullptr) << q_error();
  if (p == nullptr) return {};
  const Tensor in[] = {a.tensor(), b.tensor()};
  OutputTensors out = q_exec(p, in, 2);
  EXPECT_NE(out.tensors, nullptr) << q_error();
  std::vector<float> values;
  if (out.tensors != nullptr) {
    const std::size_t n = out.tensors[0].shape[0] * out.tensors[0].shape[1];
    values.assign(out.tensors[0].data, out.tensors[0].data + n);
    q_outputs_free(out.tensors, out.count);
  }
  q_program_free(p);
  return values;
}

bool tiled(QComponent* c) {
  const QOptions options = fast(1);
  char* text = q_code_with(c, Cpu, &options);
  EXPECT_NE(text, nullptr) << q_error();
  const bool found = text != nullptr && std::string(text).find("vector_size") != std::string::npos;
  q_string_free(text);
  return found;
}

TEST(FastTile, ProductsMatchADoubleProduct) {
  struct Case {
    const char* splits;
    const char* order;
    std::size_t n, m, p;  // (n x m) times (m x p)
    bool tile;            // whether the text has a register tile
  };
  const Case cases[] = {
      // Whole tiles, sums longer than a block, 16 and 8 lanes.
      {"i:8, k:32", "i k j i' k'", 16, 300, 64, true},
      {"i:3, k:8", "i k j i' k'", 9, 20, 24, true},
      {"i:2:2, k:16", "i k j i' i'' k'", 8, 130, 32, true},
      // Edge tiles: the rows or the columns do not fill the last tile.
      {"i:8, k:32", "i k j i' k'", 13, 50, 40, true},
      {"i:4, k:16", "i k j i' k'", 4, 7, 17, true},
      // Rows innermost: no unit step along the vector loop.
      {"i:16, k:4", "i k j k' i'", 32, 40, 8, true},
      // Too many accumulators for the registers, and no multiple of 8.
      {"i:16, k:64", "i k j i' k'", 16, 10, 64, false},
      {"i:4, k:12", "i k j i' k'", 8, 10, 24, false},
  };
  std::mt19937 rng(11);
  const ScopedEnv everything("QUARN_FAST_MIN_WORK", "0");
  for (const Case& c : cases) {
    const std::string name = std::string(c.splits) + " | " + c.order;
    const Matrix a = random_matrix(c.n, c.m, rng), b = random_matrix(c.m, c.p, rng);
    QComponent* component = product(c.splits, c.order);
    ASSERT_NE(component, nullptr) << name;
    EXPECT_EQ(tiled(component), c.tile) << name;
    const std::vector<float> one = run(component, fast(1), a, b);
    const std::vector<float> two = run(component, fast(2), a, b);
    q_component_free(component);
    ASSERT_EQ(one.size(), c.n * c.p) << name;
    ASSERT_EQ(two.size(), one.size()) << name;
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t k = 0; k < c.p; ++k) {
        double want = 0, scale = 0;
        for (std::size_t j = 0; j < c.m; ++j) {
          const double term = double(a.data[i * c.m + j]) * double(b.data[j * c.p + k]);
          want += term;
          scale += std::fabs(term);
        }
        const float got = one[i * c.p + k];
        EXPECT_LE(std::fabs(got - want), 1e-6 * scale + 1e-30) << name << " at " << i << ", " << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(two[i * c.p + k]), std::bit_cast<std::uint32_t>(got))
            << name << " on two threads at " << i << ", " << k;
      }
    }
  }
}

TEST(FastTile, TileSumsInBlocks) {
  // Each output is 2^24 plus 299 ones. A serial float sum stays at 2^24
  // (every +1 rounds back to even); a tile sums blocks of 128 in float and
  // adds the blocks in double, so only the first block's ones are lost. The
  // tiles that do not fill the arrays (5 x 20 here) sum the same way.
  for (const auto& [n, p] : {std::pair<std::size_t, std::size_t>{8, 16}, {5, 20}}) {
    const std::size_t m = 300;
    Matrix a{{n, m}, std::vector<float>(n * m, 1.0f)};
    for (std::size_t i = 0; i < n; ++i) a.data[i * m] = 16777216.0f;
    const Matrix b{{m, p}, std::vector<float>(m * p, 1.0f)};
    QComponent* c = product("i:8, k:16", "i k j i' k'");
    ASSERT_NE(c, nullptr);
    const std::vector<float> got = run(c, fast(1), a, b);
    q_component_free(c);
    ASSERT_EQ(got.size(), n * p);
    for (const float v : got) EXPECT_EQ(v, 16777216.0f + 172.0f) << n << " x " << p;
  }
}

TEST(FastTile, SpecialValuesKeepTheirMeaning) {
  // An infinity, a NaN and signed zeros in whole tiles give the exact tier's
  // results: every product and sum here is exact.
  const std::size_t n = 8, m = 4, p = 16;
  Matrix a{{n, m}, std::vector<float>(n * m, 1.0f)};
  Matrix b{{m, p}, std::vector<float>(m * p, 0.0f)};
  a.data[0] = std::numeric_limits<float>::infinity();  // row 0: inf * b[0][k]
  a.data[1 * m + 2] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t k = 0; k < p; ++k) b.data[0 * p + k] = k % 2 == 0 ? 1.0f : -1.0f;
  for (std::size_t k = 0; k < p; ++k) b.data[3 * p + k] = -0.0f;
  for (std::size_t j = 0; j < m; ++j) b.data[j * p + p - 1] = -0.0f;  // column of -0 products
  QComponent* c = product("i:8, k:16", "i k j i' k'");
  ASSERT_NE(c, nullptr);
  const std::vector<float> got = run(c, fast(1), a, b);
  const std::vector<float> want = run(c, QOptions{sizeof(QOptions), 0, 0, 0, nullptr}, a, b);
  q_component_free(c);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < got.size(); ++e)
    EXPECT_TRUE(std::bit_cast<std::uint32_t>(got[e]) == std::bit_cast<std::uint32_t>(want[e]) ||
                (std::isnan(got[e]) && std::isnan(want[e])))
        << "element " << e << ": fast " << got[e] << ", exact " << want[e];
}

}  // namespace
