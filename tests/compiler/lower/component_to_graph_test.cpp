/*
 * Tests lowering a component tree to a node graph of inputs, expression nodes and outputs. The
 * Wiring test compares only the inputs, each node's op, its operand sources and the outputs, using
 * leaves with distinct operators so that node order shows. Other tests check the payload of a
 * lowered node, the messages for too-deep trees, invalid expressions and bad binds, and, over
 * random components, that each graph matches component_boundary, has one node per Expr leaf and
 * passes validate_node_graph. The last test checks that the random generator is deterministic for
 * a given seed.
 */
#include "lower/component_to_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check/graph.h"
#include "component/boundary.h"
#include "component/build.h"
#include "front/parser.h"
#include "ir/print_node.h"
#include "support/random_component.h"

namespace {

using namespace compiler::ir::graph;
using compiler::component::boundary::component_boundary;
using compiler::component::build::bind_input;
using compiler::component::build::chain;
using compiler::component::build::compose;
using compiler::component::build::fanout;
using compiler::component::build::pair;
using compiler::component::build::swap;
using compiler::ir::common::Op;
using compiler::ir::component::Component;
using compiler::ir::component::Identity;
using compiler::ir::node::NodeGraph;
using compiler::lower::component_to_graph::lower_component_to_graph;
using compiler::lower::component_to_graph::testing::lower_component_to_partial;

// Parses component text and marks the test failed, naming the text, if the parser refuses it.
Component E(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

// Distinct operators name the leaves, so node order is visible.
Component log1() {
  return E("$i ~ i");
}
Component not1() {
  return E("!!i ~ i");
}
Component sub1() {
  return E("-i ~ i");
}
Component mul2() {
  return E("ij * ij ~ ij");
}
Component add2() {
  return E("ij + ij ~ ij");
}

// The leading newline starts the printed graph on its own line after the case name in failure
// output.
std::string print(const NodeGraph& g) {
  return "\n" + compiler::ir::node::print_node_graph(g);
}

// In(i) is graph input i; N(n) is output 0 of node n, the only output any expression node is read
// through here.
Source In(std::size_t i) {
  return input_source(i);
}
Source N(std::size_t n) {
  return node_source(n, 0);
}

// The wiring of a graph without the node payloads: which operator each node
// applies and where its operands come from.
struct Wiring {
  std::vector<Input> inputs;
  std::vector<Op> ops;
  std::vector<std::vector<Source>> sources;
  std::vector<Source> outputs;
  // Compares all four member-wise, so node order and source order must match exactly.
  bool operator==(const Wiring&) const = default;
};

// Takes the inputs and outputs as they are and collects each node's op and source list in graph
// order.
Wiring wiring_of(const NodeGraph& g) {
  Wiring w{g.inputs, {}, {}, g.outputs};
  for (const auto& n : g.nodes) {
    w.ops.push_back(n.value.op);
    w.sources.push_back(n.inputs);
  }
  return w;
}

// F marks a free graph input; B marks one fixed by bind_input.
constexpr Input F = Input::Free;
constexpr Input B = Input::Bound;

TEST(LowerComponentToGraphTest, Wiring) {
  struct Case {
    const char* name;
    Component component;
    Wiring expected;
  };
  // Chain feeds outputs into the next part's free inputs in order, skipping bound ones. In "chain
  // skips a bound input", mul2's operand 0 is the bound In(1) and operand 1 takes N(0). Compose
  // runs its second part first, so its unused second output follows: outputs {N(2), N(1)}. Fanout
  // shares free inputs by free position, while a bound input stays its part's own, as with In(0)
  // in "fanout shares by free position".
  const std::vector<Case> cases = {
      {"identity", Identity{}, {{F}, {}, {}, {In(0)}}},
      {"expr", mul2(), {{F, F}, {Op::Mul}, {{In(0), In(1)}}, {N(0)}}},
      {"chain identity into expr", chain(Identity{}, log1()), {{F}, {Op::Log}, {{In(0)}}, {N(0)}}},
      {"chain two outputs into one input",
       chain(pair(log1(), not1()), sub1()),
       {{F, F}, {Op::Log, Op::Not, Op::Sub}, {{In(0)}, {In(1)}, {N(0)}}, {N(1), N(2)}}},
      {"chain into second operand of two",
       chain(log1(), mul2()),
       {{F, F}, {Op::Log, Op::Mul}, {{In(0)}, {N(0), In(1)}}, {N(1)}}},
      {"chain skips a bound input",
       chain(log1(), bind_input(mul2(), 0)),
       {{F, B}, {Op::Log, Op::Mul}, {{In(0)}, {In(1), N(0)}}, {N(1)}}},
      {"chain with nothing free passes outputs on",
       chain(Identity{}, bind_input(Identity{}, 0)),
       {{F, B}, {}, {}, {In(0), In(1)}}},
      {"chain of chains moves node sources",
       chain(log1(), chain(not1(), sub1())),
       {{F}, {Op::Log, Op::Not, Op::Sub}, {{In(0)}, {N(0)}, {N(1)}}, {N(2)}}},
      {"chain of pairs",
       chain(pair(log1(), not1()), mul2()),
       {{F, F}, {Op::Log, Op::Not, Op::Mul}, {{In(0)}, {In(1)}, {N(0), N(1)}}, {N(2)}}},
      {"compose runs second first",
       compose(sub1(), pair(log1(), not1())),
       {{F, F}, {Op::Log, Op::Not, Op::Sub}, {{In(0)}, {In(1)}, {N(0)}}, {N(2), N(1)}}},
      {"compose through identity",
       compose(mul2(), Identity{}),
       {{F, F}, {Op::Mul}, {{In(0), In(1)}}, {N(0)}}},
      {"compose keeps remaining inputs after feeder's",
       compose(mul2(), log1()),
       {{F, F}, {Op::Log, Op::Mul}, {{In(0)}, {N(0), In(1)}}, {N(1)}}},
      {"fanout of one-input parts",
       fanout(log1(), not1()),
       {{F}, {Op::Log, Op::Not}, {{In(0)}, {In(0)}}, {N(0), N(1)}}},
      {"fanout shares all free inputs",
       fanout(mul2(), add2()),
       {{F, F}, {Op::Mul, Op::Add}, {{In(0), In(1)}, {In(0), In(1)}}, {N(0), N(1)}}},
      {"fanout shares by free position",
       fanout(bind_input(mul2(), 0), add2()),
       {{B, F, F}, {Op::Mul, Op::Add}, {{In(0), In(1)}, {In(1), In(2)}}, {N(0), N(1)}}},
      {"fanout with more free inputs in second",
       fanout(log1(), add2()),
       {{F, F}, {Op::Log, Op::Add}, {{In(0)}, {In(0), In(1)}}, {N(0), N(1)}}},
      {"pair",
       pair(mul2(), add2()),
       {{F, F, F, F}, {Op::Mul, Op::Add}, {{In(0), In(1)}, {In(2), In(3)}}, {N(0), N(1)}}},
      {"pair with identity",
       pair(Identity{}, log1()),
       {{F, F}, {Op::Log}, {{In(1)}}, {In(0), N(0)}}},
      {"swap pair",
       swap(pair(mul2(), add2())),
       {{F, F, F, F}, {Op::Mul, Op::Add}, {{In(0), In(1)}, {In(2), In(3)}}, {N(1), N(0)}}},
      {"swap exchanges only the first two",
       swap(pair(pair(log1(), not1()), sub1())),
       {{F, F, F}, {Op::Log, Op::Not, Op::Sub}, {{In(0)}, {In(1)}, {In(2)}}, {N(1), N(0), N(2)}}},
      {"swap single output", swap(Identity{}), {{F}, {}, {}, {In(0)}}},
      {"bind input of a chain",
       bind_input(chain(E("ab ~ a"), E("a * a ~ a")), 1),
       {{F, B}, {Op::Add, Op::Mul}, {{In(0)}, {N(0), In(1)}}, {N(1)}}},
  };
  // Each case must lower, and on a mismatch the whole printed graph is shown.
  for (const Case& c : cases) {
    const auto graph = lower_component_to_graph(c.component);
    ASSERT_TRUE(graph) << c.name << ": " << graph.error().message;
    EXPECT_TRUE(wiring_of(*graph) == c.expected) << c.name << print(*graph);
  }
}

TEST(LowerComponentToGraphTest, NodesAreLoweredExpressions) {
  // The reduce node numbers its axes by output ik (i=0, k=1) and then j=2. So ijk is [0, 2, 1] and
  // the j:2 split sits on axis 2. With no order given, the init site is At(1), the loop over the
  // last output axis.
  const auto graph = lower_component_to_graph(chain(E("ij * jk ~ ijk"), E("ijk ~ ik | j:2 |")));
  ASSERT_TRUE(graph) << graph.error().message;
  ASSERT_EQ(graph->nodes.size(), 2u);
  const auto& reduce = graph->nodes[1].value;
  EXPECT_EQ(reduce.inputs, (std::vector<compiler::ir::node::MultiIndex>{{0, 2, 1}}));
  EXPECT_EQ(reduce.splits, (std::vector<compiler::ir::node::SplitList>{{}, {}, {2}}));
  EXPECT_EQ(reduce.init, (compiler::ir::node::Site{compiler::ir::node::At{{1, 0}}}));
}

// `component` inside `levels` swaps.
Component swapped(Component component, std::size_t levels) {
  for (std::size_t k = 0; k < levels; ++k) component = swap(std::move(component));
  return component;
}

TEST(LowerComponentToGraphTest, Failures) {
  struct Case {
    const char* name;
    Component component;
    std::string message;
  };
  // Bind indices count only free inputs. In "bind consumed input", chain(log1, log1) has a single
  // free input because the second log reads the first's output, so index 1 does not exist. The
  // case that binds index 7 shows that the expression error is reported before the bad index.
  const std::vector<Case> cases = {
      // The C combinators never nest this deep; a tree built otherwise is
      // refused before any walk recurses through it.
      {"too deep", swapped(log1(), 1000), "component nesting exceeds 1000 levels"},
      {"second expression invalid", pair(log1(), E("ij - ij ~ i")),
       "expr 1: binary operator `Sub` must be pointwise; output axes must match the union of "
       "input axes"},
      {"expressions are validated before binding", bind_input(pair(Identity{}, E("i ~ ij")), 7),
       "expr 0: output axis `j` does not appear in the input"},
      {"bind nonexistent", bind_input(pair(log1(), Identity{}), 2),
       "cannot bind nonexistent input 2"},
      {"bind twice", bind_input(bind_input(mul2(), 1), 1), "input 1 is already bound"},
      {"bind consumed input", bind_input(chain(log1(), log1()), 1),
       "cannot bind nonexistent input 1"},
  };
  for (const Case& c : cases) {
    const auto graph = lower_component_to_graph(c.component);
    ASSERT_FALSE(graph) << c.name;
    EXPECT_EQ(graph.error().message, c.message) << c.name;
  }
  // Exactly 1000 levels is the limit and still lowers.
  EXPECT_TRUE(lower_component_to_graph(swapped(log1(), 999))) << "1000 levels";
  // Without the component validation, node lowering messages pass unchanged.
  const auto partial = lower_component_to_partial(pair(log1(), E("ij ~ i | | j ! i")));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "init site must be at or inside At(0)");
}

// Declared ahead because ExprLeaves's overloads recurse through it.
std::size_t expr_leaves(const Component& c);

// Counts the Expr leaves of a tree. Identity counts 0 and Expr counts 1; Swap and BindInput
// recurse into their inner component. The `auto` overload covers every two-child combinator
// through first and second, because overload resolution prefers the exact non-template overloads
// above it.
struct ExprLeaves {
  std::size_t operator()(const Identity&) const { return 0; }
  std::size_t operator()(const compiler::ir::expr::Expr&) const { return 1; }
  std::size_t operator()(const compiler::ir::component::Swap& s) const {
    return expr_leaves(*s.inner);
  }
  std::size_t operator()(const compiler::ir::component::BindInput& b) const {
    return expr_leaves(*b.inner);
  }
  std::size_t operator()(const auto& two) const {
    return expr_leaves(*two.first) + expr_leaves(*two.second);
  }
};

// Dispatches on whichever alternative the node variant holds.
std::size_t expr_leaves(const Component& c) {
  return std::visit(ExprLeaves{}, c.node);
}

// The graph of every generated component has the component's boundary, one
// node per expression, and passes the node-graph validator.
TEST(LowerComponentToGraphTest, RandomComponentsMatchTheirBoundary) {
  // A fixed seed makes the 400 components the same on every run, so a failing index can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  const quarn_test::RandomComponentOptions options;
  std::size_t nodes = 0;
  for (int i = 0; i < 400; ++i) {
    const Component component = quarn_test::random_component(rng, options);
    const auto boundary = component_boundary(component);
    ASSERT_TRUE(boundary) << i << ": " << boundary.error();
    const auto graph = lower_component_to_graph(component);
    ASSERT_TRUE(graph) << i << ": " << graph.error().message;
    EXPECT_EQ(graph->inputs, boundary->inputs) << i << print(*graph);
    // The boundary stores its outputs as a count, so it is compared with the number of graph
    // outputs.
    EXPECT_EQ(graph->outputs.size(), boundary->outputs) << i << print(*graph);
    EXPECT_EQ(graph->nodes.size(), expr_leaves(component)) << i;
    EXPECT_TRUE(compiler::check::graph::validate_node_graph(*graph)) << i;
    nodes += graph->nodes.size();
  }
  // The generator must produce trees with real content, not just leaves.
  EXPECT_GT(nodes, 800u);
}

// Generators seeded alike must give equal components on all 20 draws, and seed 8 must differ from
// seed 7 at least once.
TEST(RandomComponentTest, SameSeedSameComponents) {
  const quarn_test::RandomComponentOptions options;
  std::mt19937_64 a(7), b(7), c(8);
  bool differs = false;
  for (int i = 0; i < 20; ++i) {
    const Component x = quarn_test::random_component(a, options);
    EXPECT_EQ(x, quarn_test::random_component(b, options));
    differs = differs || !(x == quarn_test::random_component(c, options));
  }
  EXPECT_TRUE(differs);
}

}  // namespace
