// q_parse_composition and q_component_text at the C interface: NULL and
// text that is not UTF-8, errors in the ParseError form, a long flat list,
// and components of every kind printed and parsed back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib.h"
#include "quarn.h"
#include "support/parse_join.h"
#include "support/random_component.h"

namespace {

// The text of `component`, released; empty after a test failure.
std::string text_of(const QComponent* component) {
  char* text = q_component_text(component);
  EXPECT_NE(text, nullptr) << q_error();
  std::string copy = text != nullptr ? text : "";
  q_string_free(text);
  return copy;
}

// The message with which q_parse_composition refuses `text`.
std::string refusal(const char* text) {
  QComponent* component = q_parse_composition(text);
  EXPECT_EQ(component, nullptr) << text;
  q_component_free(component);
  return q_error() != nullptr ? q_error() : "";
}

TEST(CompositionInterface, RefusesNullAndTextThatIsNotUtf8) {
  EXPECT_EQ(refusal(nullptr), "null composition");
  EXPECT_EQ(q_component_text(nullptr), nullptr);
  EXPECT_STREQ(q_error(), "null component");
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"\xff", R"(ParseError { offset: 0, message: "invalid UTF-8" })"},
      {"chain(a ~ a, b \xc3)", R"(ParseError { offset: 15, message: "invalid UTF-8" })"},
      {"a ~ a | | \xc0\xaf", R"(ParseError { offset: 10, message: "invalid UTF-8" })"},
      {"a\xed\xa0\x80 ~ a", R"(ParseError { offset: 1, message: "invalid UTF-8" })"},
      // Well-formed UTF-8 reaches the parser, which has no use for it.
      {"pair(a ~ a, \xc3\xa9 ~ a)", R"(ParseError { offset: 12, message: "expected pattern" })"},
      // Quotes in a message are escaped in the ParseError form.
      {"chian(a ~ a)", R"(ParseError { offset: 0, message: "unknown combinator `chian`" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// The same program parsed whole and joined through the combinators.
TEST(CompositionInterface, ParsesWhatTheCombinatorsJoin) {
  QComponent* joined = join(q_chain, parse("ij * jk ~ ijk"), parse("ijk ~ ik | | i j k 0"));
  QComponent* parsed = q_parse_composition("chain(ij * jk ~ ijk, ijk ~ ik | | i j k 0)");
  ASSERT_NE(parsed, nullptr) << q_error();
  EXPECT_EQ(parsed->value, joined->value);
  EXPECT_EQ(text_of(joined), "chain(ij * jk ~ ijk, ijk ~ ik | | i j k 0)");
  q_component_free(joined);
  q_component_free(parsed);
}

// 300 expressions in a flat chain: 300 levels, well inside the nesting
// limit; compiling refuses it by the stated run limit of 256 expressions.
TEST(CompositionInterface, FlatChainOf300Parts) {
  std::string source = "chain(i ~ i";
  for (int k = 1; k < 300; ++k) source += ", i ~ i";
  source += ")";
  QComponent* chain = q_parse_composition(source.c_str());
  ASSERT_NE(chain, nullptr) << q_error();
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  ASSERT_EQ(q_component_input_count(chain, &inputs), 0) << q_error();
  ASSERT_EQ(q_component_output_count(chain, &outputs), 0) << q_error();
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(outputs, 1u);
  EXPECT_EQ(text_of(chain), source);
  char* code = q_code(chain, Cpu);
  EXPECT_EQ(code, nullptr);
  q_string_free(code);
  EXPECT_NE(std::string(q_error()).find("256"), std::string::npos) << q_error();
  q_component_free(chain);
}

// Every component the differential tests generate prints to a text that
// parses back to the same component through the C interface.
TEST(CompositionInterface, DifferentialProgramsRoundTrip) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    std::mt19937_64 rng(seed);
    const QComponent original{quarn_test::random_program(rng, {}).component};
    const std::string text = text_of(&original);
    QComponent* parsed = q_parse_composition(text.c_str());
    ASSERT_NE(parsed, nullptr) << seed << ": " << text << "\n" << q_error();
    EXPECT_EQ(parsed->value, original.value) << seed << ": " << text;
    EXPECT_EQ(text_of(parsed), text) << seed;
    q_component_free(parsed);
  }
}

}  // namespace
