#include "analysis/call_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "component/build.h"
#include "front/parser.h"
#include "pipeline.h"

namespace {

using compiler::analysis::call_contract::CallContract;
using compiler::analysis::call_contract::derive_call_contract;
using compiler::component::build::bind_input;
using compiler::component::build::chain;
using compiler::component::build::fanout;
using compiler::component::build::pair;
using compiler::ir::component::Component;
using compiler::ir::component::Identity;

Component E(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

// "ranks 2 2; 1.0=0.1": the rank per input ("-" for an unread one), then
// each equality as input.dim=defining_input.defining_dim.
std::string show(const CallContract& contract) {
  std::string out = "ranks";
  for (const auto& rank : contract.input_ranks) {
    out += rank ? fmt::format(" {}", *rank) : std::string(" -");
  }
  out += ";";
  for (const auto& e : contract.equalities) {
    out += fmt::format(" {}.{}={}.{}", e.dim.input, e.dim.dim, e.defining.input, e.defining.dim);
  }
  return out;
}

struct Case {
  std::string name;
  Component component;
  std::string want;
};

TEST(CallContract, EqualitiesFollowIndexLettersThroughNodes) {
  const std::vector<Case> cases = {
      {"one operand, reduced", E("ij ~ i"), "ranks 2;"},
      {"shared inner letter", E("ij * jk ~ ijk"), "ranks 2 2; 1.0=0.1"},
      {"same pattern", E("ij * ij ~ ij"), "ranks 2 2; 1.0=0.0 1.1=0.1"},
      {"transposed operand", E("ij * ji ~ ij"), "ranks 2 2; 1.0=0.1 1.1=0.0"},
      {"letter repeated in one operand", E("ii ~ i"), "ranks 2; 0.1=0.0"},
      // The chained node's output dimension 0 has the extent of input 0
      // dimension 0, and the fed operand shares its letter with input 1.
      {"chain", chain(E("ij ~ i"), E("i * i ~ i")), "ranks 2 1; 1.0=0.0"},
      {"chain through a transpose", chain(E("ij ~ ji"), E("ij * ij ~ ij")),
       "ranks 2 2; 1.0=0.1 1.1=0.0"},
      {"chain of two transposes", chain(chain(E("ij ~ ji"), E("ij ~ ji")), E("ij * ij ~ ij")),
       "ranks 2 2; 1.0=0.0 1.1=0.1"},
      // Both operands of the last node are node outputs: the equality exists
      // only through the intermediate nodes.
      {"two intermediates joined", chain(pair(E("ij ~ i"), E("ij ~ j")), E("i * i ~ i")),
       "ranks 2 2; 1.1=0.0"},
      // Every member of a class names the smallest dimension of the class,
      // also when the class is joined from two larger ones.
      {"class joined late", chain(pair(E("i * i ~ i"), E("i * i ~ i")), E("i * i ~ i")),
       "ranks 1 1 1 1; 1.0=0.0 2.0=0.0 3.0=0.0"},
      {"fanout shares input 0", fanout(E("ij ~ i"), E("ij * jk ~ ijk")), "ranks 2 2; 1.0=0.1"},
      // Letters are local to one expression: only a later node relates the
      // two parts' outputs, here both dimensions of the one shared input.
      {"fanout parts unrelated", fanout(E("ij ~ i"), E("ji ~ i")), "ranks 2;"},
      {"fanout outputs joined", chain(fanout(E("ij ~ i"), E("ij ~ j")), E("i * i ~ i")),
       "ranks 2; 0.1=0.0"},
      {"identity in front", chain(Identity{}, E("ij * ij ~ ij")), "ranks 2 2; 1.0=0.0 1.1=0.1"},
      {"bound input", bind_input(E("ij * jk ~ ijk"), 0), "ranks 2 2; 1.0=0.1"},
      {"split index", E("i * i ~ i | i:4 | i i'"), "ranks 1 1; 1.0=0.0"},
      {"scalar output", E("ij ~ ."), "ranks 2;"},
  };
  for (const Case& c : cases) {
    auto graph = compiler::pipeline::to_node_graph(c.component);
    ASSERT_TRUE(graph) << c.name << ": " << graph.error().message;
    EXPECT_EQ(show(derive_call_contract(*graph)), c.want) << c.name;
  }
}

}  // namespace
