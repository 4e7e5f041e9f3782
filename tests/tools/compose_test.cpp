// The tool's source syntax: where expressions end inside combinator calls,
// the combinators each call builds, and errors with offsets into the whole
// source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "component/build.h"
#include "front/parser.h"
#include "quarn/compose.h"

namespace {

namespace compose = quarn_tool::compose;
namespace build = compiler::component::build;
using compiler::front::parser::parse_component;
using compiler::front::parser::ParseError;

// Tests compose::parse_source, which turns a source string into a Term tree of expressions,
// identity, binary combinator calls, swap and bind_input, and compose::to_component, which turns
// that tree into a component. describe renders a Term back to text, giving each expression's exact
// text and its offset, so one string comparison checks both where parse_source ended each
// expression and how the calls nest. The error test compares whole ParseError values, offset and
// message, and checks that a source holding only one expression fails exactly as parse_component
// fails on it. The build test compares to_component's result with the build functions applied by
// hand to directly parsed expressions.
std::string combinator_name(compose::Combinator combinator) {
  switch (combinator) {
    case compose::Combinator::Pair:
      return "pair";
    case compose::Combinator::Chain:
      return "chain";
    case compose::Combinator::Fanout:
      return "fanout";
    case compose::Combinator::Compose:
      return "compose";
  }
  // Reached only for a value outside the four enumerators the switch names; aborting keeps the
  // function from ending without a return value.
  std::abort();
}

// A term as text: expressions as `text`@offset, calls as written.
std::string describe(const compose::Term& term) {
  // One overload per alternative of term.value; std::visit calls the one matching the held type,
  // and the overloads with operands recurse through describe.
  struct Visitor {
    std::string operator()(const compose::ExprTerm& expr) const {
      // The text keeps whatever whitespace the parser left in it: in `chain( ab ~ a ,a ~ . )` the
      // first argument shows as `ab ~ a `@7, so a call's argument loses its leading space but
      // keeps its trailing one, while a whole-source expression keeps its leading spaces and
      // starts at 0.
      return "`" + expr.text + "`@" + std::to_string(expr.offset);
    }
    std::string operator()(const compose::IdentityTerm&) const { return "identity"; }
    std::string operator()(const compose::BinaryTerm& binary) const {
      // A three-argument call shows as nested binary terms, so the expectations also pin down that
      // extra arguments fold to the left.
      return combinator_name(binary.combinator) + "(" + describe(*binary.first) + ", " +
             describe(*binary.second) + ")";
    }
    std::string operator()(const compose::SwapTerm& swap) const {
      return "swap(" + describe(*swap.inner) + ")";
    }
    std::string operator()(const compose::BindTerm& bind) const {
      // The index prints as a plain decimal, so the source's `007` shows as 7.
      return "bind_input(" + describe(*bind.inner) + ", " + std::to_string(bind.index) + ")";
    }
  };
  return std::visit(Visitor{}, term.value);
}

TEST(Compose, ParsesCombinatorsAndFindsWhereExpressionsEnd) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // Offsets count from the start of the whole source: in `chain(ij * ij ~ ij, ij ~ i)` the first
  // argument begins after `chain(` at 6 and the second after `, ` at 20.
  const std::vector<Case> cases = {
      {"ij * jk ~ ijk", "`ij * jk ~ ijk`@0"},
      // A whole source that is no call is one expression, commas included.
      {"  ij ~ i | i:4, j:2 | i i' j", "`  ij ~ i | i:4, j:2 | i i' j`@0"},
      {"chain(ij * ij ~ ij, ij ~ i)", "chain(`ij * ij ~ ij`@6, `ij ~ i`@20)"},
      {"chain( ab ~ a ,a ~ . )", "chain(`ab ~ a `@7, `a ~ . `@15)"},
      // Commas of a split list belong to the expression; after the second
      // `|` a comma ends it.
      {"chain(ij ~ i | i:4, j:2 | i i' j j', i ~ .)",
       "chain(`ij ~ i | i:4, j:2 | i i' j j'`@6, `i ~ .`@37)"},
      {"pair(ab ~ a | a:2,b:3 |, ab ~ b)", "pair(`ab ~ a | a:2,b:3 |`@5, `ab ~ b`@25)"},
      // `||` before the `~` is an operator, not a schedule.
      {"pair(i || i ~ i | | i, i ~ i)", "pair(`i || i ~ i | | i`@5, `i ~ i`@23)"},
      {"fanout(identity, ik ~ i)", "fanout(identity, `ik ~ i`@17)"},
      {"pair(identity(), identity)", "pair(identity, identity)"},
      {"identity", "identity"},
      {"chain(a ~ a, a ~ a, a ~ a)", "chain(chain(`a ~ a`@6, `a ~ a`@13), `a ~ a`@20)"},
      {"compose(swap(pair(a ~ a, b ~ b)), bind_input(ab * b ~ a, 1))",
       "compose(swap(pair(`a ~ a`@18, `b ~ b`@25)), bind_input(`ab * b ~ a`@45, 1))"},
      {"\tbind_input ( swap ( a ~ a ) , 007 ) \n", "bind_input(swap(`a ~ a `@21), 7)"},
      // Combinator names are patterns too when no `(` follows.
      {"chain ~ chain", "`chain ~ chain`@0"},
      {"pair(swap * swap ~ swap, a ~ a)", "pair(`swap * swap ~ swap`@5, `a ~ a`@25)"},
  };
  for (const Case& c : cases) {
    auto term = compose::parse_source(c.source);
    // ASSERT stops the loop at the first source that fails, before *term would be read from an
    // error result.
    ASSERT_TRUE(term) << c.source << ": " << compiler::front::parser::debug_string(term.error());
    EXPECT_EQ(describe(*term), c.expected) << c.source;
  }
}

TEST(Compose, ErrorsCarryOffsetsIntoTheWholeSource) {
  struct Case {
    std::string source;
    ParseError expected;
  };
  std::string deep;
  // Each `swap(` is 5 characters, so the 201st begins at 200 × 5 = 1000, the offset the nesting
  // error expects; the first 200 levels are let through.
  for (int i = 0; i < 201; ++i) deep += "swap(";
  const std::vector<Case> cases = {
      // Single expressions fail exactly as the library's parser says.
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
      {deep + "a ~ a", {1000, "composition nested too deeply"}},
  };
  for (const Case& c : cases) {
    auto term = compose::parse_source(c.source);
    // gtest evaluates the streamed message only when the assertion fails, which is when term holds
    // a value, so describe(*term) never reads an error result.
    ASSERT_FALSE(term) << c.source << " parsed as " << describe(*term);
    EXPECT_EQ(term.error(), c.expected)
        << c.source << ": " << term.error().offset << " " << term.error().message;
  }

  // Single expressions: the same error as parsing them directly.
  for (const char* source :
       {"ab cd ~ x", ".. ~ a", "ab ~ a | a4 |", "ab ~ a | | 0 1 0", "a\v~ a"}) {
    auto term = compose::parse_source(source);
    // The same text parsed directly, so matching errors show parse_source adds no offset shift or
    // wording of its own to a lone expression.
    auto direct = parse_component(source);
    ASSERT_FALSE(term) << source;
    ASSERT_FALSE(direct) << source;
    EXPECT_EQ(term.error(), direct.error()) << source;
  }
}

TEST(Compose, BuildsTheComponentsTheCombinatorsBuild) {
  auto expr = [](const char* text) { return *parse_component(text); };
  auto built = [](const char* source) {
    auto term = compose::parse_source(source);
    // EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void,
    // and this lambda returns the component.
    EXPECT_TRUE(term) << source;
    return compose::to_component(*term);
  };
  EXPECT_EQ(built("chain(ij * jk ~ ijk, ijk ~ ik)"),
            build::chain(expr("ij * jk ~ ijk"), expr("ijk ~ ik")));
  EXPECT_EQ(built("fanout(identity, ik ~ i)"),
            build::fanout(compiler::ir::component::Identity{}, expr("ik ~ i")));
  // Three arguments to pair must build the same component as two nested calls grouped from the
  // left.
  EXPECT_EQ(built("pair(a ~ a, b ~ b, c ~ c)"),
            build::pair(build::pair(expr("a ~ a"), expr("b ~ b")), expr("c ~ c")));
  EXPECT_EQ(built("compose(swap(pair(a ~ a, b ~ b)), bind_input(ab * b ~ a, 1))"),
            build::compose(build::swap(build::pair(expr("a ~ a"), expr("b ~ b"))),
                           build::bind_input(expr("ab * b ~ a"), 1)));
}

}  // namespace
