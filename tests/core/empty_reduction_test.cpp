// Reductions over an empty axis store the operator's identity in every
// output element, whatever the loop order, and whatever the output held.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarn.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  std::string source;
  float identity;
};

// Runs `source` on a rows x 0 matrix through q_exec_into with the output
// filled with 7 beforehand and returns the output.
std::vector<float> run_empty(const std::string& source, std::size_t rows) {
  QComponent* c = q_parse(source.c_str());
  EXPECT_NE(c, nullptr) << source << ": " << q_error();
  if (c == nullptr) return {};
  QProgram* p = q_compile(c, Cpu);
  q_component_free(c);
  EXPECT_NE(p, nullptr) << source << ": " << q_error();
  if (p == nullptr) return {};
  const std::size_t in_shape[2] = {rows, 0};
  const Tensor in{nullptr, in_shape, 2};
  std::vector<float> out(rows, 7.0f);
  const std::size_t out_shape[1] = {rows};
  TensorMut o{out.data(), out_shape, 1};
  EXPECT_EQ(q_exec_into(p, &in, 1, &o, 1), 0) << source << ": " << q_error();
  q_program_free(p);
  return out;
}

TEST(EmptyReduction, EveryOperatorAndLoopOrderStoresTheIdentity) {
  const std::vector<Case> ops = {{"ij ~ i", 0.0f},  {"*ij ~ i", 1.0f},  {">ij ~ i", -kInf},
                                 {"<ij ~ i", kInf}, {"&&ij ~ i", 1.0f}, {"||ij ~ i", 0.0f},
                                 {"^^ij ~ i", 0.0f}};
  // Output loop outside the reduction, inside it, and inside a split of it.
  const std::vector<std::string> schedules = {"", " | | j i", " | j:2, i:2 | j i j' i'"};
  for (const Case& op : ops) {
    for (const std::string& schedule : schedules) {
      const std::string source = op.source + schedule;
      for (float v : run_empty(source, 5)) EXPECT_EQ(v, op.identity) << source;
    }
  }
}

TEST(EmptyReduction, IntermediateFeedingALaterKernel) {
  // The row maxima of a 3 x 0 matrix are -inf; so is their sum.
  QComponent* rows = q_parse(">ij ~ i | | j i");
  QComponent* total = q_parse("i ~ .");
  QComponent* c = q_chain(rows, total);
  q_component_free(rows);
  q_component_free(total);
  ASSERT_NE(c, nullptr) << q_error();
  QProgram* p = q_compile(c, Cpu);
  q_component_free(c);
  ASSERT_NE(p, nullptr) << q_error();
  const std::size_t in_shape[2] = {3, 0};
  const Tensor in{nullptr, in_shape, 2};
  OutputTensors out = q_exec(p, &in, 1);
  ASSERT_NE(out.tensors, nullptr) << q_error();
  EXPECT_EQ(out.tensors[0].data[0], -kInf);
  q_outputs_free(out.tensors, out.count);
  q_program_free(p);
}

}  // namespace
