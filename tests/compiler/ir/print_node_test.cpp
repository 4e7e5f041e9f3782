/*
 * Tests the text printer for lowered node graphs. format_axis_ref writes an axis number followed
 * by one `'` per level, and format_site writes Root or At(axis ref). print_node_graph lists the
 * inputs, then each node's operator, rank, operands with their sources, output, splits and nested
 * loop order, then the outputs. One graph comes from lowering a real chain; the other is built by
 * hand with broken references and still prints.
 */
#include "ir/print_node.h"

#include <gtest/gtest.h>

#include <string>

#include "component/build.h"
#include "front/parser.h"
#include "lower/component_to_graph.h"

namespace {

using namespace compiler::ir::node;
using compiler::ir::graph::Input;
using compiler::ir::graph::input_source;
using compiler::ir::graph::node_source;

compiler::ir::component::Component parse(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

TEST(FormatTest, AxisRefsAndSites) {
  EXPECT_EQ(format_axis_ref(2, 0), "2");
  EXPECT_EQ(format_axis_ref(2, 1), "2'");
  EXPECT_EQ(format_axis_ref(0, 3), "0'''");
  EXPECT_EQ(format_site(Root{}), "Root");
  EXPECT_EQ(format_site(At{{1, 2}}), "At(1'')");
}

// Axes are numbered by output position, then the rest: for ikj, i=0, k=1, j=2. So ij prints [0,
// 2], jk prints [2, 1], and the k:4 split lands on axis 1. The order "1 i k j k' 0" becomes
// compute 1 at Root followed by loops 0, 1, 2 and 1'. Binding input 1 makes the inputs "Free,
// Bound".
TEST(PrintNodeGraphTest, LoweredChain) {
  using compiler::component::build::bind_input;
  using compiler::component::build::chain;
  const auto graph = compiler::lower::component_to_graph::lower_component_to_graph(bind_input(
      chain(parse("ij * jk ~ ikj | k:4 | 1 i k j k' 0"), parse("ikj ~ ij | | i j ! k")), 1));
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(print_node_graph(*graph),
            "inputs: Free, Bound\n"
            "node 0: Mul, rank 3\n"
            "  operand 0: [0, 2] from input 0\n"
            "  operand 1: [2, 1] from input 1\n"
            "  output: [0, 1, 2]\n"
            "  splits: [], [4], []\n"
            "  compute 1 at Root\n"
            "  for 0\n"
            "    for 1\n"
            "      for 2\n"
            "        for 1'\n"
            "          compute 0\n"
            "node 1: Add, rank 3\n"
            "  operand 0: [0, 2, 1] from node 0 output 0\n"
            "  output: [0, 1]\n"
            "  splits: none\n"
            "  for 0\n"
            "    for 1\n"
            "      init\n"
            "      for 2\n"
            "outputs: node 1 output 0\n");
}

// Invalid graphs print too, showing what is wrong with them.
TEST(PrintNodeGraphTest, MalformedGraph) {
  // The node has one operand pattern but two sources, and its compute site At(0') names a loop
  // that its empty order lacks; the printer marks both instead of refusing.
  Node n;
  n.rank = 1;
  n.inputs = {{0}};
  n.output = {};
  n.splits = {{}};
  n.order = {};
  n.compute = {At{{0, 1}}};
  n.init = Root{};
  const NodeGraph graph{{}, {{n, {input_source(0), node_source(3, 1)}, 2}}, {}};
  EXPECT_EQ(print_node_graph(graph),
            "inputs: none\n"
            "node 0: Add, rank 1\n"
            "  operand 0: [0] from input 0\n"
            "  operand 1: (no operand) from node 3 output 1\n"
            "  output: []\n"
            "  output slots: 2\n"
            "  splits: none\n"
            "  init at Root\n"
            "  compute 0 at At(0') (not in loop order)\n"
            "outputs: none\n");
}

}  // namespace
