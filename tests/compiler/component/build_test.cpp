/*
 * Tests the component combinators and component_boundary, which reports the state of each input,
 * Free or Bound, and the output count of a component. The boundary cases trace how each combinator
 * joins its parts' boundaries. The error cases pin which error wins when parts fail. The last
 * tests check that compose matches chain with its arguments swapped, and that each builder returns
 * its plain tree node.
 */
#include "component/build.h"
#include "component/boundary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/parser.h"

namespace compiler::component::boundary {
// gtest finds this printer through the type's namespace and uses it in failure messages, for
// example [ Free Bound ], 1 outputs.
void PrintTo(const ComponentBoundary& b, std::ostream* os) {
  *os << "[";
  for (auto state : b.inputs) *os << (state == ir::graph::Input::Free ? " Free" : " Bound");
  *os << " ], " << b.outputs << " outputs";
}
}  // namespace compiler::component::boundary

namespace {

using compiler::component::boundary::component_boundary;
using compiler::component::boundary::ComponentBoundary;
using compiler::ir::component::Component;
using compiler::ir::component::Identity;
using compiler::ir::graph::Input;
namespace b = compiler::component::build;

constexpr Input F = Input::Free;
constexpr Input B = Input::Bound;

Component parsed(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  // On a parse failure the test is marked failed and Identity is returned, so the case tables
  // still build.
  if (!c) {
    ADD_FAILURE() << "cannot parse " << text << ": " << debug_string(c.error());
    return Identity{};
  }
  return *c;
}

Component id() {
  return Identity{};
}
// One input, one output.
Component unary() {
  return parsed("ab ~ a");
}
// Two Free inputs, one output.
Component binary() {
  // The two operands share index a, yet each counts as a separate input.
  return parsed("a * a ~ a");
}
// Two Free inputs, two outputs.
Component two_ids() {
  return b::pair(id(), id());
}

struct BoundaryCase {
  std::string name;
  Component component;
  std::vector<Input> inputs;
  std::size_t outputs;
};

TEST(ComponentBoundary, CountsAndStates) {
  // chain(unary, binary) feeds unary's output to binary's input 0, which leaves unary's input and
  // binary's input 1: {F, F} with 1 output. chain(two_ids, unary) consumes one of two outputs and
  // keeps the other, so it has 2 outputs. In compose(bind_input(binary, 0), two_ids), two_ids runs
  // first and its inputs come first. Binary's only Free input takes one of its outputs, giving {F,
  // F, B} and 2 outputs.
  const std::vector<BoundaryCase> cases = {
      {"identity", id(), {F}, 1},
      {"expr with two operands", parsed("ab * bc ~ abc"), {F, F}, 1},
      {"expr with one operand", unary(), {F}, 1},
      {"pair of identities", two_ids(), {F, F}, 2},
      {"pair keeps bound states in place", b::pair(b::bind_input(binary(), 1), id()), {F, B, F}, 2},
      // Chain: first's outputs feed second's first Free inputs.
      {"chain consumes one of two inputs", b::chain(unary(), binary()), {F, F}, 1},
      {"chain of contraction and reduction",
       b::chain(parsed("ij * jk ~ ijk"), parsed("ijk ~ ik")),
       {F, F},
       1},
      {"chain keeps outputs beyond the consumed inputs", b::chain(two_ids(), unary()), {F, F}, 2},
      {"chain skips a bound input", b::chain(unary(), b::bind_input(binary(), 0)), {F, B}, 1},
      {"chain into a fully bound component consumes nothing",
       b::chain(unary(), b::bind_input(unary(), 0)),
       {F, B},
       2},
      {"chain into identity", b::chain(binary(), id()), {F, F}, 1},
      // Compose: second runs first and feeds first.
      {"compose feeds first's Free inputs", b::compose(binary(), unary()), {F, F}, 1},
      {"compose skips a bound input",
       b::compose(b::bind_input(binary(), 0), two_ids()),
       {F, F, B},
       2},
      // Fanout: only Free inputs are shared.
      {"fanout shares all inputs", b::fanout(binary(), binary()), {F, F}, 2},
      {"fanout shares fewer than second has", b::fanout(unary(), binary()), {F, F}, 2},
      {"fanout does not share first's bound input",
       b::fanout(b::bind_input(binary(), 0), binary()),
       {B, F, F},
       2},
      {"fanout does not share second's bound input",
       b::fanout(binary(), b::bind_input(binary(), 0)),
       {F, F, B},
       2},
      {"swap of identity", b::swap(id()), {F}, 1},
      {"swap keeps counts and states",
       b::swap(b::pair(b::bind_input(unary(), 0), binary())),
       {B, F, F},
       2},
      {"bound input still counts", b::bind_input(binary(), 0), {B, F}, 1},
      {"bind both inputs", b::bind_input(b::bind_input(binary(), 0), 1), {B, B}, 1},
      {"bind an input of a combined component",
       b::bind_input(b::chain(unary(), binary()), 1),
       {F, B},
       1},
  };
  // In fanout(bind_input(binary, 0), binary), the first part has {B, F}. Its Free input is shared
  // with the second part's input 0, and the second part's input 1 is appended, giving {B, F, F}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boundary = component_boundary(c.component);
    ASSERT_TRUE(boundary.has_value()) << boundary.error();
    EXPECT_EQ(*boundary, (ComponentBoundary{c.inputs, c.outputs}));
  }
}

struct ErrorCase {
  std::string name;
  Component component;
  std::string message;
};

TEST(ComponentBoundary, Errors) {
  // Binds the given index of an identity, which has only input 0, so any index from 1 up fails
  // with that index in the message.
  const auto missing = [](std::size_t index) { return b::bind_input(id(), index); };
  // The inner bind of input 0 succeeds, and the outer one finds that input already taken.
  const auto twice = b::bind_input(b::bind_input(binary(), 0), 0);
  // Indexes are compared against the input count, so the count itself is out of range. SIZE_MAX
  // prints in decimal, as 18446744073709551615 where size_t is 64 bits.
  const std::vector<ErrorCase> cases = {
      {"nonexistent input", b::bind_input(binary(), 5), "cannot bind nonexistent input 5"},
      {"index equal to the input count", b::bind_input(two_ids(), 2),
       "cannot bind nonexistent input 2"},
      {"huge index", b::bind_input(id(), SIZE_MAX),
       "cannot bind nonexistent input 18446744073709551615"},
      {"bound twice", twice, "input 0 is already bound"},
      {"inner error before own index", b::bind_input(missing(4), 0),
       "cannot bind nonexistent input 4"},
      {"swap passes the error on", b::swap(missing(3)), "cannot bind nonexistent input 3"},
      // The first child's error wins in every two-part combinator.
      {"pair: first wins", b::pair(missing(7), twice), "cannot bind nonexistent input 7"},
      {"chain: first wins", b::chain(missing(7), twice), "cannot bind nonexistent input 7"},
      {"compose: first wins", b::compose(missing(7), twice), "cannot bind nonexistent input 7"},
      {"fanout: first wins", b::fanout(missing(7), twice), "cannot bind nonexistent input 7"},
      {"pair: second's error", b::pair(id(), twice), "input 0 is already bound"},
      {"chain: second's error", b::chain(id(), missing(2)), "cannot bind nonexistent input 2"},
      {"compose: second's error", b::compose(id(), missing(2)), "cannot bind nonexistent input 2"},
      {"fanout: second's error", b::fanout(id(), missing(2)), "cannot bind nonexistent input 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boundary = component_boundary(c.component);
    ASSERT_FALSE(boundary.has_value());
    EXPECT_EQ(boundary.error(), c.message);
  }
}

TEST(ComponentBoundary, ComposeMirrorsChain) {
  const std::vector<std::pair<Component, Component>> parts = {
      {binary(), unary()},
      {unary(), binary()},
      {two_ids(), b::bind_input(binary(), 0)},
      {b::bind_input(binary(), 1), two_ids()},
      {b::fanout(binary(), unary()), b::pair(two_ids(), binary())},
  };
  for (const auto& [f, g] : parts) {
    // compose(f, g) runs g first, which is the same wiring as chain(g, f), so the two boundaries
    // must be equal.
    const auto composed = component_boundary(b::compose(f, g));
    ASSERT_TRUE(composed.has_value());
    EXPECT_EQ(composed, component_boundary(b::chain(g, f)));
  }
}

// Each combinator builds its own node with the arguments in the order given.
TEST(Combinators, BuildTheirNodeInArgumentOrder) {
  namespace ic = compiler::ir::component;
  // Equality compares whole trees, so each line checks that a builder wraps its arguments in its
  // own node in the order given.
  EXPECT_EQ(b::pair(unary(), binary()), Component(ic::Pair{unary(), binary()}));
  EXPECT_EQ(b::chain(unary(), binary()), Component(ic::Chain{unary(), binary()}));
  EXPECT_EQ(b::fanout(unary(), binary()), Component(ic::Fanout{unary(), binary()}));
  EXPECT_EQ(b::compose(unary(), binary()), Component(ic::Compose{unary(), binary()}));
  EXPECT_EQ(b::swap(unary()), Component(ic::Swap{unary()}));
  EXPECT_EQ(b::bind_input(unary(), 3), Component(ic::BindInput{unary(), 3}));
  // The same arguments in another order, or under another combinator, give a different tree, so
  // equality is structural and not by boundary.
  EXPECT_NE(b::chain(unary(), binary()), b::chain(binary(), unary()));
  EXPECT_NE(b::chain(unary(), binary()), b::compose(unary(), binary()));
}

}  // namespace
