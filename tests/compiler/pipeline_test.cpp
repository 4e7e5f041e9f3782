#include "pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/build.h"
#include "front/parser.h"

namespace {

using compiler::ir::component::Component;
namespace pipeline = compiler::pipeline;

Component E(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

// An observer that writes down the name of every representation it sees.
pipeline::Observer recorder(std::vector<std::string>& seen) {
  pipeline::Observer observer;
  observer.node_graph = [&](const auto&) { seen.push_back("node graph"); };
  observer.stage_program = [&](const auto&) { seen.push_back("stage program"); };
  observer.kernel_program = [&](const auto&) { seen.push_back("kernel program"); };
  observer.exec_plan = [&](const auto&) { seen.push_back("execution plan"); };
  observer.module = [&](const auto&) { seen.push_back("module"); };
  observer.parallel_module = [&](const auto&) { seen.push_back("parallel module"); };
  return observer;
}

// Each target's path, as an observer sees it: every representation once, in
// order, and nothing after a failing step.
TEST(Pipeline, ObserverSeesEachRepresentationOnceInOrder) {
  struct Case {
    std::string name;
    Component component;
    pipeline::Target target;
    std::vector<std::string> seen;
    std::string error;  // empty when the component lowers
  };
  const std::vector<std::string> common = {"node graph", "stage program", "kernel program",
                                           "execution plan"};
  auto plus = [&](std::string last) {
    auto all = common;
    all.push_back(std::move(last));
    return all;
  };
  const std::vector<Case> cases = {
      {"cpu", E("ij * jk ~ ijk"), pipeline::Target::Cpu, plus("module"), ""},
      {"gpu", E("ij ~ i | j:4 |"), pipeline::Target::Cuda, plus("parallel module"), ""},
      // Refused while the node graph is made: nothing is passed on.
      {"graph", E("ii ~ i"), pipeline::Target::Cpu, {}, "expr 0: input 0 repeats axis `i`"},
      // Refused by a later lowering: seen up to the graph.
      {"stage",
       compiler::component::build::chain(E("-ij ~ ij | | j i"), E("ij ~ ij | | i j 0")),
       pipeline::Target::Cuda,
       {"node graph"},
       "expr 1: input 0 is computed inside its loops `i j`, but expr 0, which produces it, runs "
       "the loops they share in another order: `j i`; write its order to run them as expr 1 "
       "does"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    auto lowered = pipeline::lower_for(c.component, c.target, recorder(seen));
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(lowered ? "" : lowered.error().message, c.error) << c.name;
  }
}

// The text functions pass the same representations on and report a
// lowering's failure by its debug text.
TEST(Pipeline, TextsObserveAndReportLikeTheLowering) {
  std::vector<std::string> seen;
  auto fast = pipeline::c_text(E("ij ~ i"), compiler::backends::c::FastOptions{}, recorder(seen));
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"node graph", "stage program", "kernel program",
                                            "execution plan", "module"}));
  seen.clear();
  auto cuda = pipeline::cuda_text(E("ij ~ i"), true, recorder(seen));
  ASSERT_TRUE(cuda) << cuda.error();
  EXPECT_EQ(seen.back(), "parallel module");
  EXPECT_EQ(cuda->launches.size(), 1u);
  EXPECT_TRUE(pipeline::cuda_text(E("ij ~ i"), false)->launches.empty());

  auto refused = pipeline::c_text(E("ii ~ i"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(LowerError { message: "expr 0: input 0 repeats axis `i`" })");
}

}  // namespace
