// Which loops of a kernel become execution dimensions. A bound loop's
// iterations run as concurrent GPU threads, so a loop is bound only when
// its iterations write disjoint elements of every global buffer: a fused
// producer's tile shared by all rows, or a consumer's accumulator shared by
// a producer's iterations, keeps the loop serial inside one thread.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "component/build.h"
#include "front/parser.h"
#include "ir/exec_plan.h"
#include "pipeline.h"
#include "quarn.h"

namespace {

namespace ep = compiler::ir::exec_plan;
using compiler::ir::component::Component;

Component chain_of(const std::vector<std::string>& sources) {
  auto first = compiler::front::parser::parse_component(sources.front());
  EXPECT_TRUE(first.has_value()) << sources.front();
  Component all = *first;
  for (std::size_t k = 1; k < sources.size(); ++k) {
    auto next = compiler::front::parser::parse_component(sources[k]);
    EXPECT_TRUE(next.has_value()) << sources[k];
    all = compiler::component::build::chain(std::move(all), std::move(*next));
  }
  return all;
}

// The loop ids bound in each kernel, group dimensions then lane dimensions.
std::vector<std::vector<std::size_t>> bound_loops(const std::vector<std::string>& sources) {
  auto plan = compiler::pipeline::lower_component_to_exec_plan(chain_of(sources));
  std::vector<std::vector<std::size_t>> out;
  if (!plan) {
    ADD_FAILURE() << plan.error().message;
    return out;
  }
  for (const ep::BoundKernel& kernel : plan->kernels) {
    std::vector<std::size_t> ids;
    for (const auto& d : kernel.execution.group) ids.push_back(d.loop_id);
    for (const auto& d : kernel.execution.lane) ids.push_back(d.loop_id);
    out.push_back(ids);
  }
  return out;
}

TEST(ExecPlanBinding, BindsOnlyLoopsWithDisjointWrites) {
  using Ids = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::vector<std::string> sources;
    Ids bound;
  };
  const std::vector<Case> cases = {
      {{"ij * ij ~ ij"}, Ids{{0, 1}}},
      {{"ij ~ i"}, Ids{{0}}},
      {{"ij ~ i | i:32 |"}, Ids{{0, 1}}},
      // The product lives in a per-thread local: the row loop stays bound.
      {{"ij * ij ~ ij", "ij ~ i | | i j 0"}, Ids{{0}}},
      // Every row recomputes the producer's tile t[b], a global buffer not
      // indexed by the row: no loop may be bound.
      {{"abc ~ ab", "ik ~ i | | i 0 k"}, Ids{{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(bound_loops(c.sources), c.bound) << c.sources.back();
}

// The same program still computes the row sums on the CPU.
TEST(ExecPlanBinding, SerialFusedProducerComputesRowSums) {
  QComponent* a = q_parse("abc ~ ab");
  QComponent* b = q_parse("ik ~ i | | i 0 k");
  QComponent* c = q_chain(a, b);
  q_component_free(a);
  q_component_free(b);
  QProgram* program = q_compile(c, Cpu);
  q_component_free(c);
  ASSERT_NE(program, nullptr) << q_error();
  std::vector<float> data(4 * 3 * 5);
  std::iota(data.begin(), data.end(), 1.0f);
  const size_t shape[] = {4, 3, 5};
  const Tensor input{data.data(), shape, 3};
  OutputTensors out = q_exec(program, &input, 1);
  ASSERT_EQ(out.count, 1u) << q_error();
  ASSERT_EQ(out.tensors[0].len, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const float want = std::accumulate(data.begin() + i * 15, data.begin() + (i + 1) * 15, 0.0f);
    EXPECT_FLOAT_EQ(out.tensors[0].data[i], want) << i;
  }
  q_outputs_free(out.tensors, out.count);
  q_program_free(program);
}

}  // namespace
