/*
 * Checks validate_parallel_module on a module lowered from a real chain of two expressions. The
 * lowered module must pass as built. Each failure case corrupts one field of a fresh copy and
 * expects one exact message. Helpers parse text, lower it through the pipeline and reach into host
 * steps by position. The cases therefore depend on the step layout alloc, launch, launch, free
 * that AcceptsLoweredModule asserts.
 */
#include "check/parallel_module.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "component/build.h"
#include "front/parser.h"
#include "ir/parallel_module.h"
#include "pipeline.h"

namespace {

namespace ep = compiler::ir::exec_plan;
namespace pm = compiler::ir::parallel_module;
using compiler::check::parallel_module::validate_parallel_module;

compiler::ir::component::Component parse(const std::string& text) {
  auto component = compiler::front::parser::parse_component(text);
  // A parse failure is recorded together with the offending text.
  EXPECT_TRUE(component.has_value()) << text;
  return *component;
}

// Row sums (device kernel 0, into intermediate 0) then each sum squared
// (device kernel 1): alloc, launch, launch, free.
pm::ParallelModule row_sum_squares() {
  auto component = compiler::component::build::chain(parse("ij ~ i"), parse("i * i ~ i"));
  auto module = compiler::pipeline::lower_component_to_parallel_module(component);
  // A lowering failure prints its message; every case below assumes the lowering succeeded.
  EXPECT_TRUE(module.has_value()) << module.error().message;
  return *module;
}

pm::Launch& launch(pm::ParallelModule& module, std::size_t step) {
  // std::get throws if the step is not a Launch. The returned reference lets a case edit the step
  // in place.
  return std::get<pm::Launch>(module.host.steps[step].value);
}

TEST(ValidateParallelModule, AcceptsLoweredModule) {
  const pm::ParallelModule module = row_sum_squares();
  // The failure cases index steps 1 and 2 as launches and rely on this layout.
  ASSERT_EQ(module.host.steps.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<pm::Launch>(module.host.steps[1].value));
  ASSERT_TRUE(std::holds_alternative<pm::Launch>(module.host.steps[2].value));
  EXPECT_TRUE(validate_parallel_module(module));
}

TEST(ValidateParallelModule, Failures) {
  struct Case {
    std::string name;
    std::function<void(pm::ParallelModule&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"count", [](pm::ParallelModule& m) { m.count = 2; }, "count is 2 but ranks has 1 entries"},
      {"rank", [](pm::ParallelModule& m) { m.ranks[0] = 2; },
       "output 0 rank is 2 but shape has 1 dims"},
      {"buffer dim",
       [](pm::ParallelModule& m) { m.buffers.intermediates[0].shape.dims[0].dim = 5; },
       "intermediate 0 shape references nonexistent dim 5 of input 0"},
      {"public shape",
       [](pm::ParallelModule& m) {
         m.shapes[0].dims[0].dim = 1;
         // The rank is set to match the shape's single dimension, so the rank check passes and the
         // shape comparison is what fails.
         m.ranks[0] = 1;
       },
       "output 0 public shape differs from buffer shape"},
      {"parameter list", [](pm::ParallelModule& m) { m.kernels[0].readonlys[0].ind = 1; },
       "device kernel 0 read 0 is readonly 1"},
      {"too many lanes",
       [](pm::ParallelModule& m) {
         // Grows the lane list to four entries by copying entry 0, so only the count is wrong.
         m.kernels[0].execution.lane.resize(4, m.kernels[0].execution.lane.at(0));
       },
       "device kernel 0 has 4 lane dims"},
      {"alloc out of range",
       [](pm::ParallelModule& m) {
         // The module has only intermediate 0.
         std::get<ep::Step::Alloc>(m.host.steps[0].value).intermediate = 1;
       },
       "step 0 alloc references nonexistent intermediate 1"},
      {"nonexistent kernel", [](pm::ParallelModule& m) { launch(m, 1).kernel = 3; },
       "step 1 launch references nonexistent device kernel 3"},
      {"repeated launch", [](pm::ParallelModule& m) { launch(m, 2).kernel = 0; },
       "step 2 launch repeats device kernel 0"},
      {"binding count", [](pm::ParallelModule& m) { launch(m, 1).reads.clear(); },
       "step 1 launch binds 0 reads for the 1 of device kernel 0"},
      {"unallocated binding",
       [](pm::ParallelModule& m) { std::swap(m.host.steps[0], m.host.steps[1]); },
       "step 0 launch binds unallocated intermediate 0"},
      {"geometry extent",
       [](pm::ParallelModule& m) { m.kernels[0].execution.lane.at(0).extent.dim = 7; },
       "step 1 launch block dim 0 extent references nonexistent dim 7 of readonly 0"},
      {"not launched", [](pm::ParallelModule& m) { m.host.steps.erase(m.host.steps.begin() + 2); },
       "device kernel 1 is not launched"},
      {"left allocated", [](pm::ParallelModule& m) { m.host.steps.pop_back(); },
       "intermediate 0 remains allocated"},
  };
  for (const Case& c : cases) {
    // Each case mutates its own freshly lowered module, so edits do not carry over between cases.
    pm::ParallelModule module = row_sum_squares();
    c.mutate(module);
    const auto result = validate_parallel_module(module);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// The bodies were checked as the plan's; a launch does not look at them.
TEST(ValidateParallelModule, LeavesKernelBodiesAlone) {
  pm::ParallelModule module = row_sum_squares();
  module.kernels[1].actions.clear();
  EXPECT_TRUE(validate_parallel_module(module));
}

}  // namespace
