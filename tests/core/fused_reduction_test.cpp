// Reductions fused into a consumer's loops: recomputed where the consumer
// needs them, each from its own initial value, and over the extent of their
// own input rather than of a consumer loop that happens to share a letter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "quarn.h"
#include "support/parse_join.h"

namespace {

struct Input {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

Input input(std::vector<std::size_t> shape, float scale) {
  std::size_t n = 1;
  for (std::size_t e : shape) n *= e;
  Input in{std::move(shape), std::vector<float>(n)};
  for (std::size_t k = 0; k < n; ++k) in.data[k] = float((k * 7) % 11) * scale + 1.0f;
  return in;
}

std::vector<float> run(QComponent* c, const std::vector<Input>& inputs) {
  QProgram* p = q_compile(c, Cpu);
  q_component_free(c);
  EXPECT_NE(p, nullptr) << q_error();
  if (p == nullptr) return {};
  std::vector<Tensor> tensors;
  for (const Input& in : inputs)
    tensors.push_back({in.data.data(), in.shape.data(), in.shape.size()});
  OutputTensors out = q_exec(p, tensors.data(), tensors.size());
  EXPECT_NE(out.tensors, nullptr) << q_error();
  std::vector<float> values;
  if (out.tensors != nullptr) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < out.tensors[0].rank; ++d) n *= out.tensors[0].shape[d];
    values.assign(out.tensors[0].data, out.tensors[0].data + n);
    q_outputs_free(out.tensors, out.count);
  }
  q_program_free(p);
  return values;
}

void expect_values(const std::vector<float>& got, const std::vector<double>& want,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t n = 0; n < got.size(); ++n)
    EXPECT_NEAR(got[n], want[n], 1e-4 * (1.0 + std::abs(want[n]))) << what << " element " << n;
}

// Row sums P[a,b] = sum_j x[a,b,j], computed inside the m loop of
// sum_m P[a,b] z[m,a,b]; P's own init must run on every pass of m.
TEST(FusedReduction, RecomputedInsideAnUnalignedConsumerLoop) {
  const Input x = input({2, 3, 4}, 1.0f), z = input({4, 2, 3}, 0.5f);
  std::vector<double> want(6, 0.0);
  for (std::size_t a = 0; a < 2; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      double p = 0;
      for (std::size_t j = 0; j < 4; ++j) p += x.data[(a * 3 + b) * 4 + j];
      for (std::size_t m = 0; m < 4; ++m) want[a * 3 + b] += p * z.data[(m * 2 + a) * 3 + b];
    }
  }
  QComponent* c =
      join(q_chain, join(q_chain, parse("abj ~ ab"), parse("ab * mab ~ mab | | a b m 0")),
           parse("mab ~ ab | | a b m 0"));
  expect_values(run(c, {x, z}), want, "sum_m P z");

  // x / (sum over the first letter), the sum computed at the consumer's v loop
  const Input y = input({3, 2}, 1.0f);
  std::vector<double> ratio(6);
  for (std::size_t t = 0; t < 2; ++t) {
    double s = 0;
    for (std::size_t v = 0; v < 3; ++v) s += y.data[v * 2 + t];
    for (std::size_t v = 0; v < 3; ++v) ratio[v * 2 + t] = y.data[v * 2 + t] / s;
  }
  expect_values(run(join(q_chain, join(q_fanout, q_identity(), parse("vt ~ t")),
                         parse("vt / t ~ vt | | t v 1")),
                    {y}),
                ratio, "x / column sums");
}

// Column sums of x (J x K) divide y (K x N): the sum runs over j < J even
// though the consumer also has a loop over its own index 0 (n < N).
TEST(FusedReduction, ReducedAxisKeepsItsOwnExtent) {
  for (const auto& [j_extent, n_extent] : {std::pair<std::size_t, std::size_t>{3, 5}, {5, 3}}) {
    const Input x = input({j_extent, 4}, 1.0f), y = input({4, n_extent}, 0.25f);
    std::vector<double> want(4, 0.0);
    for (std::size_t k = 0; k < 4; ++k) {
      double s = 0;
      for (std::size_t j = 0; j < j_extent; ++j) s += x.data[j * 4 + k];
      for (std::size_t n = 0; n < n_extent; ++n) want[k] += y.data[k * n_extent + n] / s;
    }
    QComponent* quotient = parse("kn / k ~ kn | | n 1 k");
    QComponent* bound = q_bind_input(quotient, 0);
    q_component_free(quotient);
    ASSERT_NE(bound, nullptr) << q_error();
    QComponent* c = join(q_chain, join(q_chain, parse("ji ~ i"), bound), parse("kn ~ k | | n 0 k"));
    expect_values(run(c, {x, y}), want, "J " + std::to_string(j_extent));
  }
}

// A fused reduction computed in full at a loop of its consumer's consumer:
// its init travels with its actions to that loop instead of staying inside
// the consumer's inner loop, where it reset the finished value.
TEST(FusedReduction, InitStaysWithItsHoistedActions) {
  const Input x = input({3, 4}, 0.5f), y = input({4}, 1.0f);
  std::vector<double> shifted(12), scaled(12);
  for (std::size_t p = 0; p < 3; ++p) {
    double m = -INFINITY;
    for (std::size_t g = 0; g < 4; ++g) m = std::max(m, double(x.data[p * 4 + g]));
    for (std::size_t g = 0; g < 4; ++g) shifted[p * 4 + g] = std::exp(x.data[p * 4 + g] - m);
  }
  for (std::size_t a = 0; a < 4; ++a) {
    double s = 0;
    for (std::size_t r = 0; r < 3; ++r) s += x.data[r * 4 + a];
    for (std::size_t r = 0; r < 3; ++r) scaled[r * 4 + a] = x.data[r * 4 + a] / s * y.data[a];
  }
  expect_values(run(join(q_chain,
                         join(q_chain, join(q_fanout, q_identity(), parse(">pg ~ p")),
                              parse("pg - p ~ pg | | p 1 g")),
                         parse("^pg ~ pg | | p g 0")),
                    {x}),
                shifted, "e^(x - row max)");
  expect_values(run(join(q_chain,
                         join(q_chain, join(q_fanout, q_identity(), parse("ra ~ a")),
                              parse("ra / a ~ ra | | a 1 r")),
                         parse("ra * a ~ ra | | a r 0")),
                    {x, y}),
                scaled, "x / column sums * y");
}

// A running maximum over a split axis whose output loop t runs inside the
// split levels: its init runs on their first pass only, not on every step.
TEST(FusedReduction, RunningMaxInitialisedOnceInsideItsLoops) {
  const Input x = input({3, 2, 9}, 7.0f);
  std::vector<double> want(6, 0.0);
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t o = 0; o < 2; ++o) {
      const float* row = &x.data[(t * 2 + o) * 9];
      const double m = *std::max_element(row, row + 9);
      for (std::size_t g = 0; g < 9; ++g) want[t * 2 + o] += std::exp(row[g] - m);
    }
  }
  QComponent* c = join(q_fanout, q_identity(), parse(">tog ~ to | g:4 | o g g' t"));
  c = join(q_chain, c, parse("tog - to ~ tog | g:4 | o g g' t 1"));
  c = join(q_chain, c, parse("^tog ~ tog | g:4 | o g g' t 0"));
  c = join(q_chain, c, parse("tog ~ to | g:4 | o g g' t 0"));
  expect_values(run(c, {x}), want, "sum of e^(x - max) over a split axis");
}

}  // namespace
