// The reference evaluator on programs whose values are worked out by hand:
// operator meanings in each form, reductions from their identities (also
// over empty axes), diagonals, scalars, and the wiring of every combinator.
// The source form printer is checked to read back through the parser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "component/build.h"
#include "front/parser.h"
#include "support/random_component.h"
#include "support/reference.h"

namespace {

using compiler::ir::component::Component;
using quarn_test::RefTensor;
namespace build = compiler::component::build;

// Expected result of a maximum reduction over an empty axis (-kInf), of a minimum one (kInf), and
// of `$` applied to 0, as the cases below show.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Parses a component; a parse failure is reported with the text itself, so the failing case is
// named.
Component parse(const char* text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c.has_value()) << text;
  return *c;
}

// Values fill the flat data in order, each paired with 0; the cases read them row-major, so
// tensor({2, 2}, {1, 2, 3, 4}) holds the rows {1, 2} and {3, 4}.
RefTensor tensor(std::vector<std::size_t> shape, std::vector<double> values) {
  RefTensor t{std::move(shape), {}};
  for (double v : values) t.data.push_back({v, 0});
  return t;
}

// Keeps only the value of each element, so results compare against plain doubles with exact
// equality.
std::vector<double> values(const RefTensor& t) {
  std::vector<double> out;
  for (const auto& v : t.data) out.push_back(v.value);
  return out;
}

// One single-output program: its inputs in operand order, and the output's expected shape and flat
// values.
struct ExprCase {
  const char* text;
  std::vector<RefTensor> inputs;
  std::vector<std::size_t> shape;
  std::vector<double> want;
};

TEST(Reference, ExpressionsComputeTheirMeaning) {
  const RefTensor v = tensor({3}, {-2, 0, 3});
  const RefTensor m = tensor({2, 2}, {1, 2, 3, 4});
  // Worked examples: "i - j ~ ij" gives out[i][j] = a[i] - b[j], so 1 - 10, 1 - 20, 2 - 10, 2 -
  // 20; "ij * . ~ ji" transposes m and doubles it into {2, 6, 4, 8}; "ii ~ ." sums the diagonal 1
  // + 4 = 5; a reduction over a zero-length axis gives its identity, such as 1 for `*`.
  const std::vector<ExprCase> cases = {
      // one-operand forms
      {"/i ~ i", {tensor({2}, {2, -4})}, {2}, {0.5, -0.25}},
      {"-i ~ i", {v}, {3}, {2, 0, -3}},
      {">i ~ i", {v}, {3}, {0, 0, 3}},
      {"<i ~ i", {v}, {3}, {-2, 0, 0}},
      {">>i ~ i", {v}, {3}, {0, 0, 1}},
      {"<=i ~ i", {v}, {3}, {1, 1, 0}},
      {"!!i ~ i", {v}, {3}, {0, 1, 0}},
      {"&&i ~ i", {v}, {3}, {-2, 0, 3}},
      {"^i ~ i", {tensor({1}, {0})}, {1}, {1}},
      {"$i ~ i", {tensor({2}, {1, 0})}, {2}, {0, -kInf}},
      // two operands, broadcasting and scalars
      {"i - j ~ ij", {tensor({2}, {1, 2}), tensor({2}, {10, 20})}, {2, 2}, {-9, -19, -8, -18}},
      {"ij * . ~ ji", {m, tensor({}, {2})}, {2, 2}, {2, 6, 4, 8}},
      {"i ^ i ~ i", {tensor({2}, {2, 3}), tensor({2}, {3, 2})}, {2}, {8, 9}},
      {"i ^^ i ~ i", {tensor({3}, {0, 1, 2}), tensor({3}, {0, 0, 5})}, {3}, {0, 1, 0}},
      {"i >= i ~ i", {v, tensor({3}, {-2, 1, 2})}, {3}, {1, 0, 1}},
      // reductions, diagonals, empty axes
      {"ij ~ i", {m}, {2}, {3, 7}},
      {"ij ~ j", {m}, {2}, {4, 6}},
      {"*ij ~ .", {m}, {}, {24}},
      {"ii ~ i", {m}, {2}, {1, 4}},
      {"ii ~ .", {m}, {}, {5}},
      {"&&i ~ .", {tensor({2}, {1, 0})}, {}, {0}},
      {"^^i ~ .", {tensor({3}, {1, 2, 0})}, {}, {0}},
      {"||i ~ .", {tensor({2}, {0, -1})}, {}, {1}},
      {">ij ~ i", {tensor({3, 0}, {})}, {3}, {-kInf, -kInf, -kInf}},
      {"<ij ~ i", {tensor({2, 0}, {})}, {2}, {kInf, kInf}},
      {"*ij ~ i", {tensor({1, 0}, {})}, {1}, {1}},
      {"ij ~ ij", {tensor({0, 3}, {})}, {0, 3}, {}},
  };
  // Shapes and values are compared exactly, which holds because every expected value, such as 0.5
  // or -0.25, is exact in binary.
  for (const ExprCase& c : cases) {
    auto out = quarn_test::evaluate_component(parse(c.text), c.inputs);
    // An ASSERT failure ends the whole test, so the cases after the first failing one do not run.
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error();
    ASSERT_EQ(out->size(), 1u) << c.text;
    EXPECT_EQ((*out)[0].shape, c.shape) << c.text;
    EXPECT_EQ(values((*out)[0]), c.want) << c.text;
  }
}

// Each program must be refused: a rank-one input for a rank-two pattern, a diagonal over unequal
// extents 2 and 3, and one index bound to both 2 and 3.
TEST(Reference, OperandsThatDoNotFitThePatternsAreRefused) {
  EXPECT_FALSE(quarn_test::evaluate_component(parse("ij ~ i"), {tensor({2}, {1, 2})}));
  EXPECT_FALSE(
      quarn_test::evaluate_component(parse("ii ~ i"), {tensor({2, 3}, {1, 2, 3, 4, 5, 6})}));
  EXPECT_FALSE(quarn_test::evaluate_component(parse("i * i ~ i"),
                                              {tensor({2}, {1, 2}), tensor({3}, {1, 2, 3})}));
}

struct WiringCase {
  const char* name;
  Component component;
  std::vector<RefTensor> inputs;
  std::vector<std::vector<double>> want;
};

TEST(Reference, CombinatorsWireLikeTheBoundaryRules) {
  const RefTensor a = tensor({2}, {1, 2});
  const RefTensor b = tensor({2}, {10, 20});
  // Two outputs: x and -x.
  auto two = [] { return build::fanout(parse("i ~ i | |"), parse("-i ~ i")); };
  std::vector<WiringCase> cases;
  // Trace: two() on a gives {1, 2} and {-1, -2}; the first feeds "/i ~ i", giving {1, 0.5}, and
  // the unconsumed {-1, -2} is listed first.
  cases.push_back({"chain keeps the unconsumed outputs first",
                   build::chain(two(), parse("/i ~ i")),
                   {a},
                   {{-1, -2}, {1, 0.5}}});
  cases.push_back({"compose lists the fed part's outputs first",
                   build::compose(parse("/i ~ i"), two()),
                   {a},
                   {{1, 0.5}, {-1, -2}}});
  // Trace: -a = {-1, -2} fills the first operand and b the second, so {-1 - 10, -2 - 20}.
  cases.push_back({"chain feeds the first Free input, later inputs follow",
                   build::chain(parse("-i ~ i"), parse("i - i ~ i")),
                   {a, b},
                   {{-11, -22}}});
  // Trace: with operand 0 bound, -a fills operand 1 and b fills operand 0, giving b - (-a) = {11,
  // 22}.
  cases.push_back({"a bound input is skipped by the feeding output",
                   build::chain(parse("-i ~ i"), build::bind_input(parse("i - i ~ i"), 0)),
                   {a, b},
                   {{11, 22}}});
  // Trace: a is shared, so -a = {-1, -2} and a * b = {10, 40}.
  cases.push_back({"fanout shares the leading Free inputs",
                   build::fanout(parse("-i ~ i"), parse("i * i ~ i")),
                   {a, b},
                   {{-1, -2}, {10, 40}}});
  cases.push_back({"pair runs both parts on their own inputs",
                   build::pair(parse("-i ~ i"), parse("/i ~ i")),
                   {a, b},
                   {{-1, -2}, {0.1, 0.05}}});
  // The pair gives {-1, -2} and b unchanged; swap puts b first.
  cases.push_back(
      {"swap exchanges the first two outputs",
       build::swap(build::pair(parse("-i ~ i"), Component(compiler::ir::component::Identity{}))),
       {a, b},
       {{10, 20}, {-1, -2}}});
  cases.push_back(
      {"swap of one output changes nothing", build::swap(parse("-i ~ i")), {a}, {{-1, -2}}});
  // The output count is checked first so that indexing c.want and the outputs stays in range.
  for (const WiringCase& c : cases) {
    auto out = quarn_test::evaluate_component(c.component, c.inputs);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    ASSERT_EQ(out->size(), c.want.size()) << c.name;
    for (std::size_t o = 0; o < c.want.size(); ++o)
      EXPECT_EQ(values((*out)[o]), c.want[o]) << c.name;
  }
}

TEST(Reference, InexactComparisonsAreNotPredicted) {
  // (1/3) * 3 may round to 1 or not in float32: its comparison with 1 is
  // left unknown; an exact comparison is kept.
  const Component c =
      build::chain(build::chain(parse("/i ~ i"), parse("i * . ~ i")), parse("i == . ~ i"));
  // Trace: 1 / 3 * 3 compared with 1 is left unknown; 1 / 0.5 * 3 = 6 is exactly unequal to 1, so
  // the second element is a known 0.
  auto out =
      quarn_test::evaluate_component(c, {tensor({2}, {3, 0.5}), tensor({}, {3}), tensor({}, {1})});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE((*out)[0].data[0].known());
  EXPECT_TRUE((*out)[0].data[1].known());
  EXPECT_EQ((*out)[0].data[1].value, 0);
  // An unknown element matches either outcome, while a known one matches only its own value.
  EXPECT_TRUE(quarn_test::matches((*out)[0].data[0], 0.0f));
  EXPECT_TRUE(quarn_test::matches((*out)[0].data[0], 1.0f));
  EXPECT_FALSE(quarn_test::matches((*out)[0].data[1], 1.0f));
}

TEST(Reference, GeneratedProgramsFitTheirShapesAndReadBack) {
  const quarn_test::RandomProgramOptions options;
  // Fixed seeds 0 to 199 make every generated program reproducible from the seed printed on
  // failure.
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    const auto p = quarn_test::random_program(rng, options);
    // Inputs are built from the program's own shapes and float data, one tensor per shape.
    auto out = quarn_test::evaluate_component(p.component, [&] {
      std::vector<RefTensor> in;
      for (std::size_t j = 0; j < p.shapes.size(); ++j) {
        RefTensor t{p.shapes[j], {}};
        for (float x : p.data[j]) t.data.push_back({x, 0});
        in.push_back(t);
      }
      return in;
    }());
    // EXPECT rather than ASSERT, so the read-back walk below still runs for this seed.
    EXPECT_TRUE(out.has_value()) << seed << ": " << quarn_test::component_source(p.component);
    // Every expression of the source form parses back to itself.
    std::vector<const Component*> stack = {&p.component};
    while (!stack.empty()) {
      const Component* c = stack.back();
      stack.pop_back();
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, compiler::ir::expr::Expr>) {
              const std::string text = quarn_test::expr_source(v);
              auto back = compiler::front::parser::parse_expr(text);
              // An ASSERT here returns only from the lambda, so the walk goes on to the next node.
              ASSERT_TRUE(back.has_value()) << text;
              EXPECT_EQ(*back, v) << text;
            } else if constexpr (std::is_same_v<T, compiler::ir::component::Swap> ||
                                 std::is_same_v<T, compiler::ir::component::BindInput>) {
              stack.push_back(&*v.inner);
            } else if constexpr (!std::is_same_v<T, compiler::ir::component::Identity>) {
              stack.push_back(&*v.first);
              stack.push_back(&*v.second);
            }
          },
          c->node);
    }
  }
}

}  // namespace
