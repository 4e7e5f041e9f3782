// The composition syntax: where expressions end inside combinator calls, the
// combinators each call builds, errors with offsets into the whole source,
// long lists of parts, and the printer, whose text parses back to the same
// component and prints the same again.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "component/boundary.h"
#include "component/build.h"
#include "front/composition.h"
#include "front/parser.h"
#include "support/random_component.h"

namespace {

namespace build = compiler::component::build;
using compiler::front::composition::component_text;
using compiler::front::composition::parse_composition;
using compiler::front::parser::debug_string;
using compiler::front::parser::parse_component;
using compiler::front::parser::ParseError;
using compiler::ir::component::Component;

Component expr(const char* text) {
  return *parse_component(text);
}

// `count` copies of `part` joined by `name` as one flat call.
std::string flat_list(const std::string& name, const std::string& part, std::size_t count) {
  std::string source = name + "(";
  for (std::size_t i = 0; i < count; ++i) source += (i == 0 ? "" : ", ") + part;
  return source + ")";
}

// Parses `source`, and checks that the printed text is a fixed point that
// denotes the same component.
void expect_round_trip(const Component& component, const std::string& what) {
  const std::string text = component_text(component);
  auto again = parse_composition(text);
  ASSERT_TRUE(again) << what << "\n  printed " << text << "\n  " << debug_string(again.error());
  EXPECT_EQ(*again, component) << what << "\n  printed " << text;
  EXPECT_EQ(component_text(*again), text) << what;
}

TEST(Composition, ParsesCombinatorsAndFindsWhereExpressionsEnd) {
  struct Case {
    std::string source;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"ij * jk ~ ijk", "ij * jk ~ ijk"},
      // A whole source that is no call is one expression, commas included.
      {"  ij ~ i | i:4, j:2 | i i' j", "ij ~ i | i:4, j:2 | i i' j"},
      {"chain( ab ~ a ,a ~ . )", "chain(ab ~ a, a ~ .)"},
      // Commas of a split list belong to the expression; after the second
      // `|` a comma ends it.
      {"chain(ij ~ i | i:4, j:2 | i i' j j', i ~ .)",
       "chain(ij ~ i | i:4, j:2 | i i' j j', i ~ .)"},
      {"pair(ab ~ a | a:2,b:3 |, ab ~ b)", "pair(ab ~ a | a:2, b:3 |, ab ~ b)"},
      // `||` before the `~` is an operator, not a schedule.
      {"pair(i || i ~ i | | i, i ~ i)", "pair(i || i ~ i | | i, i ~ i)"},
      {"fanout(identity, ik ~ i)", "fanout(identity, ik ~ i)"},
      {"pair(identity(), identity)", "pair(identity, identity)"},
      {"identity", "identity"},
      {"compose(swap(pair(a ~ a, b ~ b)), bind_input(ab * b ~ a, 1))",
       "compose(swap(pair(a ~ a, b ~ b)), bind_input(ab * b ~ a, 1))"},
      {"\tbind_input ( swap ( a ~ a ) , 007 ) \n", "bind_input(swap(a ~ a), 7)"},
      // Combinator names are patterns too when no `(` follows.
      {"chain ~ chain", "chain ~ chain"},
      {"pair(swap * swap ~ swap, a ~ a)", "pair(swap * swap ~ swap, a ~ a)"},
      // A one-input `+` is the plain form; other operators stay.
      {"pair(+ab ~ a, !! a ~ a, -. ~ .)", "pair(ab ~ a, !!a ~ a, -. ~ .)"},
      // An empty schedule is no schedule.
      {"chain(ab ~ a | |, a ~ a)", "chain(ab ~ a, a ~ a)"},
      // Only left-nested runs of one combinator print flat.
      {"chain(a ~ a, chain(a ~ a, a ~ a))", "chain(a ~ a, chain(a ~ a, a ~ a))"},
      {"chain(chain(a ~ a, a ~ a), a ~ a)", "chain(a ~ a, a ~ a, a ~ a)"},
      {"chain(pair(a ~ a, b ~ b, c ~ c), abc ~ a | | ! a)",
       "chain(pair(a ~ a, b ~ b, c ~ c), abc ~ a | | ! a)"},
  };
  for (const Case& c : cases) {
    auto component = parse_composition(c.source);
    ASSERT_TRUE(component) << c.source << ": " << debug_string(component.error());
    EXPECT_EQ(component_text(*component), c.printed) << c.source;
    expect_round_trip(*component, c.source);
  }
}

TEST(Composition, BuildsTheComponentsTheCombinatorsBuild) {
  EXPECT_EQ(*parse_composition("chain(ij * jk ~ ijk, ijk ~ ik)"),
            build::chain(expr("ij * jk ~ ijk"), expr("ijk ~ ik")));
  EXPECT_EQ(*parse_composition("fanout(identity, ik ~ i)"),
            build::fanout(compiler::ir::component::Identity{}, expr("ik ~ i")));
  EXPECT_EQ(*parse_composition("pair(a ~ a, b ~ b, c ~ c)"),
            build::pair(build::pair(expr("a ~ a"), expr("b ~ b")), expr("c ~ c")));
  EXPECT_EQ(*parse_composition("compose(swap(pair(a ~ a, b ~ b)), bind_input(ab * b ~ a, 1))"),
            build::compose(build::swap(build::pair(expr("a ~ a"), expr("b ~ b"))),
                           build::bind_input(expr("ab * b ~ a"), 1)));
  EXPECT_EQ(*parse_composition("ij ~ i | j:4:2 | i j j' j'' !"),
            expr("ij ~ i | j:4:2 | i j j' j'' !"));
}

// A flat list is folded in a loop: its length deepens the component, not the
// parser's recursion, and only the library's depth limit bounds it.
TEST(Composition, LongListsOfPartsAreNotNesting) {
  for (const char* name : {"chain", "pair", "fanout", "compose"}) {
    auto parsed = parse_composition(flat_list(name, "i ~ i", 300));
    ASSERT_TRUE(parsed) << name << ": " << debug_string(parsed.error());
    EXPECT_EQ(compiler::component::boundary::component_depth(*parsed), 300u) << name;
  }
  Component expected = expr("i ~ i");
  for (int i = 1; i < 300; ++i) expected = build::chain(std::move(expected), expr("i ~ i"));
  EXPECT_EQ(*parse_composition(flat_list("chain", "i ~ i", 300)), expected);
  EXPECT_EQ(component_text(expected), flat_list("chain", "i ~ i", 300));
  // 999 joins are 1000 levels, the most a component may have.
  EXPECT_TRUE(parse_composition(flat_list("chain", "i ~ i", 1000)));
}

TEST(Composition, ErrorsCarryOffsetsIntoTheWholeSource) {
  struct Case {
    std::string source;
    ParseError expected;
  };
  std::string deep;  // 999 calls around an expression: 1000 levels
  for (int i = 0; i < 999; ++i) deep += "swap(";
  const std::string too_deep = "swap(" + deep + "a ~ a";
  const std::string long_list = flat_list("chain", "i ~ i", 1001);
  const std::vector<Case> cases = {
      // Single expressions fail exactly as the expression parser says.
      {"", {0, "expected q-expression"}},
      {"ab ~", {4, "expected pattern"}},
      {"ij ~ i )", {7, "unexpected trailing input"}},
      {"ij ~ i, j", {6, "unexpected trailing input"}},
      // Errors inside an expression move to where it stands.
      {"chain(ij * ~ ij, ij ~ i)", {11, "expected pattern"}},
      {"chain(ij ~ i, ij ~ i | i:4, i:2 |)", {32, "duplicate split entry for axis i"}},
      {"pair(a ~ a, )", {12, "expected q-expression"}},
      {"pair(, a ~ a)", {5, "expected q-expression"}},
      {"chain(ij ~ i | i:4 ,j:2, a ~ a)", {27, "expected `:` after split axis"}},
      {"chain(a ~ a, (b ~ b))", {13, "expected pattern"}},
      // The composition's own errors.
      {"chian(a ~ a, b ~ b)", {0, "unknown combinator `chian`"}},
      {"pair(a ~ a, Swap(b ~ b))", {12, "expected pattern"}},
      {"chain", {5, "expected `(` after `chain`"}},
      {"pair(swap, a ~ a)", {9, "expected `(` after `swap`"}},
      {"chain(ij ~ i)", {12, "`chain` needs at least two components"}},
      {"chain(a ~ a, b ~ b", {18, "expected `,` or `)`"}},
      {"swap(a ~ a, b ~ b)", {10, "expected `)`"}},
      {"identity(a ~ a)", {9, "expected `)`"}},
      {"bind_input(a ~ a)", {16, "expected `,`"}},
      {"bind_input(a ~ a, x)", {18, "expected integer"}},
      {"bind_input(a ~ a, -1)", {18, "expected integer"}},
      {"bind_input(a ~ a, 99999999999999999999)", {18, "invalid integer"}},
      {"bind_input(a ~ a, 1 2)", {20, "expected `)`"}},
      {"chain(a ~ a, b ~ b) x", {20, "unexpected trailing input"}},
      {"chain(a ~ a, b ~ b))", {19, "unexpected trailing input"}},
      // Deeper than the library takes: refused where the call that goes too
      // deep starts, before anything inside it is read.
      {too_deep + ")", {999 * 5, "component nesting exceeds 1000 levels"}},
      {too_deep + "(", {999 * 5, "component nesting exceeds 1000 levels"}},
      {"pair(a ~ a, " + deep + "a ~ a" + std::string(999, ')') + ")",
       {12 + 998 * 5, "component nesting exceeds 1000 levels"}},
      // A list refuses the part that would make it too deep, saying why.
      {long_list,
       {6 + 1000 * 7 - 2,
        "component nesting exceeds 1000 levels: `chain(a, b, c)` is `chain(chain(a, b), c)`, "
        "one level per part"}},
  };
  for (const Case& c : cases) {
    auto component = parse_composition(c.source);
    ASSERT_FALSE(component) << c.source.substr(0, 80) << " parsed";
    EXPECT_EQ(component.error(), c.expected)
        << c.source.substr(0, 80) << ": " << debug_string(component.error());
  }
  EXPECT_TRUE(parse_composition(deep + "a ~ a" + std::string(999, ')')));
  EXPECT_TRUE(
      parse_composition("pair(a ~ a, " + deep.substr(5) + "a ~ a" + std::string(998, ')') + ")"));

  // Single expressions: the same error as parsing them directly.
  for (const char* source :
       {"ab cd ~ x", ".. ~ a", "ab ~ a | a4 |", "ab ~ a | | 0 1 0", "a\v~ a"}) {
    auto component = parse_composition(source);
    auto direct = parse_component(source);
    ASSERT_FALSE(component) << source;
    ASSERT_FALSE(direct) << source;
    EXPECT_EQ(component.error(), direct.error()) << source;
  }
}

// Every operator in both forms, scalars, splits with several factors, primes
// and both kinds of directive print as the parser reads them.
TEST(Composition, PrintsEveryExpressionFormBack) {
  using compiler::ir::expr::Pattern;
  const Pattern ij = {U'i', U'j'};
  for (compiler::ir::common::Op op : compiler::ir::common::kAllOps) {
    compiler::ir::expr::Expr unary{{ij}, Pattern{U'i'}, {}, {}, op};
    compiler::ir::expr::Expr binary{{ij, Pattern{}}, Pattern{}, {{U'j', {4, 2}}}, {}, op};
    binary.order = {compiler::ir::expr::OutputInit{},     compiler::ir::expr::AxisPart{0, 'i'},
                    compiler::ir::expr::Compute{1},       compiler::ir::expr::AxisPart{2, 'j'},
                    compiler::ir::expr::AxisPart{1, 'j'}, compiler::ir::expr::AxisPart{0, 'j'},
                    compiler::ir::expr::Compute{0}};
    expect_round_trip(unary, component_text(unary));
    expect_round_trip(binary, component_text(binary));
    expect_round_trip(build::chain(unary, binary), "chain of " + component_text(binary));
  }
}

// Every component the random generators of the compiler's and the
// differential tests make survives printing and parsing unchanged.
TEST(Composition, RandomComponentsRoundTrip) {
  quarn_test::RandomComponentOptions options;
  options.max_depth = 6;
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    std::mt19937_64 rng(seed);
    expect_round_trip(quarn_test::random_component(rng, options),
                      "component seed " + std::to_string(seed));
  }
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    std::mt19937_64 rng(seed);
    expect_round_trip(quarn_test::random_program(rng, {}).component,
                      "program seed " + std::to_string(seed));
  }
}

}  // namespace
