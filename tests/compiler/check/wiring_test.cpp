#include "check/wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/build.h"
#include "front/parser.h"
#include "pipeline.h"

namespace {

using compiler::component::build::chain;
using compiler::component::build::compose;
using compiler::component::build::fanout;
using compiler::component::build::pair;
using compiler::ir::component::Component;

Component E(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

// Mistakes in the source that later representations used to find, in their
// own terms ("node 0: index 1 has split factor 0", "stage input expects rank
// 2 but source stage 0 has rank 1", "step 1 dispatch compute read 0 access
// has 1 indexes for layout rank 2"): the compile pipeline now names them by
// what the source says, before any representation past the node graph.
TEST(CheckWiring, MistakesInTheSourceAreNamedInItsTerms) {
  struct Case {
    const char* name;
    Component component;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input repeats an axis", E("ii ~ i"), "expr 0: input 0 repeats axis `i`"},
      {"second expression repeats an axis", pair(E("$i ~ i"), E("zza >= azj ~ azj")),
       "expr 1: input 0 repeats axis `z`"},
      {"split factor 0", E("ij ~ i | j:0 |"), "expr 0: split factor of `j` is 0"},
      {"split factor 0 after another", chain(E("$i ~ i"), E("ij ~ i | i:4, j:2:0 |")),
       "expr 1: split factor of `j` is 0"},
      {"split product too large", E("ij ~ i | j:65536:65536 |"),
       "expr 0: split factors of `j` multiply to more than 536870911"},
      {"input read at two ranks", fanout(E("ij ~ i"), E("i ~ i")),
       "expr 1: input 0 has rank 1 but is program input 0, which expr 0 reads at rank 2"},
      {"scalar beside vector", fanout(E("!!a ~ a"), E(". ~ .")),
       "expr 1: input 0 has rank 0 but is program input 0, which expr 0 reads at rank 1"},
      {"two-input expressions sharing inputs", fanout(E("i * j ~ ij"), E("ab + ab ~ ab")),
       "expr 1: input 0 has rank 2 but is program input 0, which expr 0 reads at rank 1"},
      {"chain feeds the wrong rank", chain(E("ij ~ i"), E("ij ~ i")),
       "expr 1: input 0 has rank 2 but is fed by the output of expr 0, which has rank 1"},
      // A composition runs its second part first: the numbers stay those of
      // the source text.
      {"compose feeds the wrong rank", compose(E("ij ~ i"), E("ij ~ i")),
       "expr 0: input 0 has rank 2 but is fed by the output of expr 1, which has rank 1"},
      // Expression checks come before the wiring of any expression.
      {"split before rank", chain(E("ij ~ i"), E("ij ~ i | j:0 |")),
       "expr 1: split factor of `j` is 0"},
  };
  for (const Case& c : cases) {
    const auto plan = compiler::pipeline::lower_component_to_exec_plan(c.component);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message, c.message) << c.name;
  }
  // The largest accepted product, and ranks that agree through every
  // combinator, pass.
  for (const char* text : {"ij ~ i | j:536870911 |", "ij ~ i | j:2089:256999 |"})
    EXPECT_TRUE(compiler::pipeline::lower_component_to_exec_plan(E(text))) << text;
  EXPECT_TRUE(compiler::pipeline::lower_component_to_exec_plan(
      fanout(chain(E("ij * jk ~ ijk"), E("ijk ~ ik")), E("ab + ab ~ ab"))));
  EXPECT_TRUE(compiler::pipeline::lower_component_to_exec_plan(compose(E("i ~ i"), E("ij ~ i"))));
}

}  // namespace
