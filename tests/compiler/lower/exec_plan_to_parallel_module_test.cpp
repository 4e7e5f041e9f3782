/*
 * Tests that lowering an exec plan to a parallel module copies the plan. Plans come from parsing
 * source text and running the pipeline's own lowering. Each module field is then compared with the
 * plan field it came from. The host steps are also checked one by one, so that a dispatch maps to
 * a launch at the same index. An empty plan must give an empty module rather than an error.
 */
#include "lower/exec_plan_to_parallel_module.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "front/parser.h"
#include "ir/parallel_module.h"
#include "pipeline.h"

namespace {

namespace ep = compiler::ir::exec_plan;
namespace pm = compiler::ir::parallel_module;
using compiler::lower::exec_plan_to_parallel_module::lower_exec_plan_to_parallel_module;

// Source to plan through the pipeline, so the cases are plans the compiler itself produces.
ep::ExecPlan plan_of(const std::string& source) {
  auto component = compiler::front::parser::parse_component(source);
  EXPECT_TRUE(component.has_value()) << source;
  auto plan = compiler::pipeline::lower_component_to_exec_plan(*component);
  EXPECT_TRUE(plan.has_value()) << source << ": " << plan.error().message;
  return *plan;
}

// The lowering is a structural copy: every part of the module is the plan's,
// and each dispatch became a launch in the same place.
TEST(ExecPlanToParallelModule, MirrorsThePlan) {
  // A pointwise product, a reduction with j split by 4, and an outer product with three output
  // indexes.
  for (const std::string source : {"ij * ij ~ ij", "ij ~ i | j:4 |", "ij * jk ~ ijk"}) {
    const ep::ExecPlan plan = plan_of(source);
    auto module = lower_exec_plan_to_parallel_module(plan);
    ASSERT_TRUE(module.has_value()) << source << ": " << module.error().message;
    EXPECT_EQ(module->kernels, plan.kernels) << source;
    EXPECT_EQ(module->buffers, plan.buffers) << source;
    EXPECT_EQ(module->ranks, plan.ranks) << source;
    EXPECT_EQ(module->shapes, plan.shapes) << source;
    EXPECT_EQ(module->host, plan.exec) << source;
    EXPECT_EQ(module->count, plan.count) << source;
    ASSERT_EQ(module->host.steps.size(), plan.exec.steps.size());
    for (std::size_t s = 0; s < plan.exec.steps.size(); ++s) {
      // Only the alternative held is compared: a Launch must sit exactly where the plan had a
      // Dispatch.
      EXPECT_EQ(std::holds_alternative<pm::Launch>(module->host.steps[s].value),
                std::holds_alternative<ep::Dispatch>(plan.exec.steps[s].value));
    }
    EXPECT_EQ(module->kernels.size(), plan.kernels.size());
  }
}

TEST(ExecPlanToParallelModule, EmptyPlanGivesEmptyModule) {
  // A default ExecPlan has no kernels and no steps.
  auto module = lower_exec_plan_to_parallel_module(ep::ExecPlan{});
  ASSERT_TRUE(module.has_value());
  EXPECT_TRUE(module->kernels.empty());
  EXPECT_TRUE(module->host.steps.empty());
}

}  // namespace
