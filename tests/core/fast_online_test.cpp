// The online softmax denominator (a running maximum and a sum rescaled
// whenever it grows) in the fast tier, where the row is split across vector
// lanes that are merged at the end: rows holding NaN, +inf and -inf in
// different lanes give the exact tier's results, and finite rows its values
// within rounding, on one and two threads alike.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarn.h"
#include "support/parse_join.h"
#include "support/scoped_env.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// l[i] = sum_k e^(x[i,k] - max_k x[i,k]) with the maximum found in the same
// pass (the sum rescaled online).
QComponent* online_row_sums() {
  QComponent* c = join(q_fanout, q_identity(), parse(">ik ~ i"));
  c = join(q_chain, c, parse("ik - i ~ ik | | i k 1"));
  c = join(q_chain, c, parse("^ik ~ ik | | i k 0"));
  return join(q_chain, c, parse("ik ~ i | | i k 0"));
}

std::vector<float> run(const QOptions* options, const std::vector<float>& x, std::size_t rows) {
  QComponent* c = online_row_sums();
  QProgram* p = q_compile_with(c, Cpu, options);
  q_component_free(c);
  EXPECT_NE(p, nullptr) << q_error();
  if (p == nullptr) return {};
  const std::size_t shape[] = {rows, x.size() / rows};
  const Tensor in{x.data(), shape, 2};
  OutputTensors out = q_exec(p, &in, 1);
  EXPECT_NE(out.tensors, nullptr) << q_error();
  std::vector<float> values;
  if (out.tensors != nullptr) {
    values.assign(out.tensors[0].data, out.tensors[0].data + rows);
    q_outputs_free(out.tensors, out.count);
  }
  q_program_free(p);
  return values;
}

TEST(FastOnline, SpecialValuesInLanesMeanWhatTheyMeanSerially) {
  // Each row is 1.5 everywhere but at the listed columns; 53 columns fill
  // three groups of 16 lanes and leave a tail of 5.
  struct Row {
    const char* what;
    std::vector<std::pair<std::size_t, float>> at;
    bool all_minus_inf = false;
  };
  const std::vector<Row> table = {
      {"finite, maximum in lane 3", {{3, 4.0f}, {40, -2.0f}}},
      {"NaN in one lane", {{17, kNaN}}},
      {"NaN in the tail", {{51, kNaN}}},
      {"+inf in one lane", {{5, kInf}}},
      {"+inf in two lanes and the tail", {{5, kInf}, {22, kInf}, {50, kInf}}},
      {"+inf and NaN", {{7, kInf}, {8, kNaN}}},
      {"-inf entries", {{0, -kInf}, {16, -kInf}, {33, -kInf}}},
      {"all -inf", {}, true},
      {"all -inf but one in the tail", {{52, 3.0f}}, true},
      {"all -inf but one in a lane", {{20, -7.0f}}, true},
      {"all -inf and a NaN", {{9, kNaN}}, true},
  };
  const std::size_t cols = 53;
  std::vector<float> x;
  for (const Row& r : table) {
    std::vector<float> row(cols, r.all_minus_inf ? -kInf : 1.5f);
    for (const auto& [k, v] : r.at) row[k] = v;
    x.insert(x.end(), row.begin(), row.end());
  }
  const ScopedEnv everything("QUARN_FAST_MIN_WORK", "0");
  const QOptions one{sizeof(QOptions), Q_LEVEL_FAST, 1, Q_SCHEDULE_AS_WRITTEN, nullptr};
  const QOptions two{sizeof(QOptions), Q_LEVEL_FAST, 2, Q_SCHEDULE_AS_WRITTEN, nullptr};
  const std::vector<float> want = run(nullptr, x, table.size());
  const std::vector<float> got = run(&one, x, table.size());
  const std::vector<float> threaded = run(&two, x, table.size());
  ASSERT_EQ(want.size(), table.size());
  ASSERT_EQ(got.size(), table.size());
  ASSERT_EQ(threaded.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (std::isnan(want[i]) || std::isinf(want[i]))
      EXPECT_TRUE(std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i]) ||
                  (std::isnan(got[i]) && std::isnan(want[i])))
          << table[i].what << ": fast " << got[i] << ", exact " << want[i];
    else
      EXPECT_NEAR(got[i], want[i], 1e-6 * std::fabs(want[i])) << table[i].what;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(threaded[i]), std::bit_cast<std::uint32_t>(got[i]))
        << table[i].what << " on two threads";
  }
}

}  // namespace
