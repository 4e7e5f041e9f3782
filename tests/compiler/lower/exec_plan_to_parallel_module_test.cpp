#include "lower/exec_plan_to_parallel_module.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "check/parallel_module.h"
#include "front/parser.h"
#include "ir/parallel_module.h"
#include "pipeline.h"

namespace {

namespace ep = compiler::ir::exec_plan;
namespace pm = compiler::ir::parallel_module;
using compiler::check::parallel_module::rewrite_message;
using compiler::check::parallel_module::to_exec_plan;
using compiler::check::parallel_module::validate_parallel_module;
using compiler::lower::exec_plan_to_parallel_module::lower_exec_plan_to_parallel_module;

ep::ExecPlan plan_of(const std::string& source) {
  auto component = compiler::front::parser::parse_component(source);
  EXPECT_TRUE(component.has_value()) << source;
  auto plan = compiler::pipeline::lower_component_to_exec_plan(*component);
  EXPECT_TRUE(plan.has_value()) << source << ": " << plan.error().message;
  return *plan;
}

// The lowering is a structural copy: translating the module back gives the
// plan it came from, and each dispatch became a launch in the same place.
TEST(ExecPlanToParallelModule, MirrorsThePlan) {
  for (const std::string source : {"ij * ij ~ ij", "ij ~ i | j:4 |", "ij * jk ~ ijk"}) {
    const ep::ExecPlan plan = plan_of(source);
    auto module = lower_exec_plan_to_parallel_module(plan);
    ASSERT_TRUE(module.has_value()) << source << ": " << module.error().message;
    EXPECT_EQ(to_exec_plan(*module), plan) << source;
    ASSERT_EQ(module->host.steps.size(), plan.exec.steps.size());
    for (std::size_t s = 0; s < plan.exec.steps.size(); ++s) {
      EXPECT_EQ(std::holds_alternative<pm::Launch>(module->host.steps[s].value),
                std::holds_alternative<ep::Dispatch>(plan.exec.steps[s].value));
    }
    EXPECT_EQ(module->kernels.size(), plan.kernels.size());
  }
}

TEST(ExecPlanToParallelModule, EmptyPlanGivesEmptyModule) {
  auto module = lower_exec_plan_to_parallel_module(ep::ExecPlan{});
  ASSERT_TRUE(module.has_value());
  EXPECT_TRUE(module->kernels.empty());
  EXPECT_TRUE(module->host.steps.empty());
}

// The module validator speaks of launches and device kernels.
TEST(ExecPlanToParallelModule, ReportsModuleMessages) {
  auto module = lower_exec_plan_to_parallel_module(plan_of("ij ~ i"));
  ASSERT_TRUE(module.has_value());
  std::get<pm::Launch>(module->host.steps[0].value).kernel = 3;
  auto checked = validate_parallel_module(*module);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "step 0 launch references nonexistent device kernel 3");

  module->host.steps.clear();
  checked = validate_parallel_module(*module);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "device kernel 0 is not launched");
}

TEST(ExecPlanToParallelModule, RewritesEveryOccurrence) {
  EXPECT_EQ(rewrite_message("kernel 1 dispatched by kernel 2"),
            "device kernel 1 launched by device kernel 2");
  EXPECT_EQ(rewrite_message("no match"), "no match");
}

}  // namespace
