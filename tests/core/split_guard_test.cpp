// A split index is bounds-checked with its own levels only, even where
// another index of the kernel has the same extent: the check of v in
// `z + zv ~ vz | v:2 |` once added the z loop to v's index and left
// elements of the output unwritten. With both indexes split over equal
// extents, the levels of each are told apart by the buffer dimension their
// loops read.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "quarn.h"

namespace {

// chain(fanout(v ~ v, g * c ~ cg), consumer) on x and y of one length n
// computes x[z] + x[v] * y[z] at (v, z).
void check_against_sums(const char* consumer) {
  QComponent* a = q_parse("v ~ v");
  QComponent* b = q_parse("g * c ~ cg");
  QComponent* c = q_parse(consumer);
  ASSERT_TRUE(a && b && c) << q_error();
  QComponent* both = q_fanout(a, b);
  QComponent* whole = q_chain(both, c);
  ASSERT_NE(whole, nullptr) << q_error();
  QProgram* p = q_compile(whole, Cpu);
  ASSERT_NE(p, nullptr) << q_error();

  for (std::size_t n : {1, 2, 3, 5}) {
    std::vector<float> x(n), y(n);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = float(k + 1);
      y[k] = float(10 * (k + 1));
    }
    const std::size_t shape[] = {n};
    const Tensor inputs[] = {{x.data(), shape, 1}, {y.data(), shape, 1}};
    // Marker values after the output catch a write past its end.
    std::vector<float> out(n * n + 4, -7.0f);
    const std::size_t out_shape[] = {n, n};
    TensorMut outputs[] = {{out.data(), out_shape, 2}};
    ASSERT_EQ(q_exec_into(p, inputs, 2, outputs, 1), 0) << q_error();
    for (std::size_t v = 0; v < n; ++v) {
      for (std::size_t z = 0; z < n; ++z)
        EXPECT_EQ(out[v * n + z], x[z] + x[v] * y[z]) << "n " << n << " v " << v << " z " << z;
    }
    for (std::size_t k = n * n; k < out.size(); ++k) EXPECT_EQ(out[k], -7.0f) << "n " << n;
  }
  q_program_free(p);
  for (QComponent* h : {a, b, c, both, whole}) q_component_free(h);
}

TEST(SplitGuard, OtherIndexWithTheSameExtentIsNotALevel) {
  for (const char* text :
       {"z + zv ~ vz | v:2 |", "z + zv ~ vz | v:2, z:2 |", "z + zv ~ vz | v:2, z:2 | z' v z v'",
        "z + zv ~ vz | v:2, z:3 | v' z' v z"}) {
    SCOPED_TRACE(text);
    check_against_sums(text);
  }
}

}  // namespace
