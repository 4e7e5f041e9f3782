// Mistakes in a source text are reported in the terms the user wrote:
// expressions by number, their inputs and the program's by position, axis
// letters and the schedule as written. Each source goes through the
// composition parser, then q_code for the CPU and the GPU (which needs no
// device) with the schedule as written and chosen automatically, and
// q_compile for the CPU; every refusal must carry the case's message and
// none may speak of the compiler's own representations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn.h"
#include "support/internal_terms.h"

namespace {

struct Case {
  std::string source;
  std::string message;  // a part of the refusal, the same on every path
};

// Every way the library takes a source: the refusals it gives.
std::vector<std::string> refusals(const std::string& source) {
  QComponent* component = q_parse_composition(source.c_str());
  if (component == nullptr) return {q_error()};
  std::vector<std::string> out;
  for (const Device device : {Cpu, Cuda}) {
    for (const uint32_t schedule : {Q_SCHEDULE_AS_WRITTEN, Q_SCHEDULE_AUTO}) {
      QOptions options{};
      options.size = sizeof options;
      options.schedule = schedule;
      char* text = q_code_with(component, device, &options);
      out.push_back(text == nullptr ? q_error() : "");
      q_string_free(text);
    }
  }
  QProgram* program = q_compile(component, Cpu);
  out.push_back(program == nullptr ? q_error() : "");
  q_program_free(program);
  q_component_free(component);
  return out;
}

void expect_refused_in_user_terms(const Case& c) {
  SCOPED_TRACE(c.source.substr(0, 200));
  for (const std::string& message : refusals(c.source)) {
    EXPECT_NE(message, "") << "accepted";
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_FALSE(quarn_test::speaks_internally(message)) << message;
  }
}

std::string repeat(const std::string& call, const std::string& part, std::size_t count) {
  std::string text = call + "(";
  for (std::size_t k = 0; k < count; ++k) text += (k == 0 ? "" : ", ") + part;
  return text + ")";
}

// `inner` inside `count` calls of `call`.
std::string nested(const std::string& call, const std::string& inner, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += call + "(";
  return text + inner + std::string(count, ')');
}

TEST(SourceMessages, ExpressionsAndSchedules) {
  const std::vector<Case> cases = {
      {"ij ~ i | j:0 |", "expr 0: split factor of `j` is 0"},
      {"chain(ij ~ ij, ij ~ i | j:4:0 |)", "expr 1: split factor of `j` is 0"},
      {"ij ~ i | j:100000:100000 |", "expr 0: split factors of `j` multiply to more than"},
      {"ij ~ i | k:2 |", "expr 0: split references unknown local axis `k`"},
      {"ij ~ i | j:2, j:3 |", "duplicate split entry for axis j"},
      {"ij ~ i | j:4 | i j", "expr 0: permutation must list each local axis part exactly once"},
      {"ij ~ i | j:4 | i j j''", "expr 0: permutation references nonexistent split part `j''`"},
      {"ij ~ i | | j ! i", "expr 0: output init cannot appear before output axis part `i`"},
      {"ij ~ ij | | i j !", "expr 0: output init directive is only valid for reductions"},
      {"ij ~ i | | i j 1", "expr 0: permutation references nonexistent input 1"},
      {"ii ~ i", "expr 0: input 0 repeats axis `i`"},
      {"chain(ij ~ ij, -ij ~ i)", "expr 1: operator `Sub` is not reducible"},
  };
  for (const Case& c : cases) expect_refused_in_user_terms(c);
}

// Parts whose ranks or counts do not fit together, and sizes beyond what
// is compiled.
TEST(SourceMessages, Combinators) {
  const std::vector<Case> cases = {
      {"chain(ij ~ i, ij ~ i)",
       "expr 1: input 0 has rank 2 but is fed by the output of expr 0, which has rank 1"},
      {"compose(ijk ~ ij, ij ~ i)",
       "expr 0: input 0 has rank 3 but is fed by the output of expr 1, which has rank 1"},
      {"chain(pair(ij ~ i, ij ~ i), i * ij ~ ij)",
       "expr 2: input 1 has rank 2 but is fed by the output of expr 1"},
      {"fanout(ij ~ i, i ~ i)",
       "expr 1: input 0 has rank 1 but is program input 0, which expr 0 reads at rank 2"},
      {"fanout(!!a ~ a, . ~ .)", "expr 1: input 0 has rank 0 but is program input 0"},
      {"fanout(identity, i ~ i, ij ~ i)", "expr 1: input 0 has rank 2 but is program input 0"},
      {"identity", "output 0 passes input 0 through, but no expression reads it"},
      {"pair(ij ~ i, identity)", "output 1 passes input 1 through"},
      {"bind_input(ij ~ i, 1)", "cannot bind nonexistent input 1"},
      {"bind_input(bind_input(ij ~ i, 0), 0)", "input 0 is already bound"},
      {"chian(ij ~ i, i ~ i)", "unknown combinator `chian`"},
      {"chain(ij ~ i)", "`chain` needs at least two components"},
      {repeat("chain", "i ~ i", 300), "expr 256: more than 256 expressions feed one another"},
      {repeat("chain", "i ~ i", 1001), "component nesting exceeds 1000 levels"},
      {nested("swap", "i ~ i", 1200), "component nesting exceeds 1000 levels"},
  };
  for (const Case& c : cases) expect_refused_in_user_terms(c);
}

// Compute directives (`0`, `1`) that fuse a producer into its consumer.
TEST(SourceMessages, Fusion) {
  const std::vector<Case> cases = {
      {"ij ~ i | | i j 0",
       "expr 0: input 0 is computed inside its loops (`0` in its order), but it is program "
       "input 0, which no expression produces"},
      {"chain(ij ~ ij, ij * ij ~ ij | | i 0 1 j)",
       "expr 1: input 1 is computed inside its loops (`1` in its order), but it is program "
       "input 1"},
      {"chain(ij * jk ~ ijk, ijk ~ ik | | i k j 0)",
       "expr 1: input 0 is computed inside its loops `i k j`, but expr 0, which produces it, "
       "runs the loops they share in another order: `i j k`"},
      {"chain(ij ~ ij, ji ~ j | | i j 0)", "another order: `j i` (`i j` in its own letters)"},
      {"chain(ij ~ ij | i:2 | i j i', ij ~ i | i:2 | i i' j 0)",
       "inside its loops `i i' j`, but expr 0"},
      {"chain(ij * ij ~ ij, ij ~ i | i:2 | i i' j 0)",
       "expr 1: input 0 is computed inside its loops, but expr 0 does not split `i` and expr 1 "
       "splits `i` as `i:2`; give both the same split"},
      {"chain(ij * ij ~ ij | i:4 |, ij ~ i | i:2 | i i' j 0)",
       "but expr 0 splits `i` as `i:4` and expr 1 splits `i` as `i:2`"},
      {"chain(ij ~ ij | j:2:2 |, ij ~ i | j:2 | i j 0 j')",
       "but expr 0 splits `j` as `j:2:2` and expr 1 splits `j` as `j:2`"},
  };
  for (const Case& c : cases) expect_refused_in_user_terms(c);
}

// A running maximum or sum read inside the loop it reduces, on paths to a
// sum that cannot correct it.
TEST(SourceMessages, OnlineReductions) {
  const std::string exps =
      "chain(fanout(identity, >ik ~ i), ik - i ~ ik | | i k 1, "
      "^ik ~ ik | | i k 0, ";
  const std::vector<Case> cases = {
      {exps + "$ik ~ ik | | i k 0, ik ~ i | | i k 0)",
       "expr 3: operator `Log` takes values made from the running maximum of expr 0"},
      {exps + ">ik ~ ik | | i k 0, ik ~ i | | i k 0)", "expr 3: operator `Max`"},
      {exps + "ik >> ik ~ ik | | i k 0, ik ~ i | | i k 0)", "expr 3: operator `Gt`"},
      {"chain(fanout(identity, ik ~ i), ik / i ~ ik | | i k 1, /ik ~ ik | | i k 0, "
       "ik ~ i | | i k 0)",
       "expr 2: operator `Div` takes values made from the running sum of expr 0"},
      {exps + "fanout(identity, identity), ik * ik ~ ik | | i k 0 1, ik ~ i | | i k 0)",
       "expr 3: both operands of `Mul` are made from the running maximum of expr 0"},
      {"chain(fanout(identity, >a ~ .), a - . ~ a | | a 1, ^a ~ a | | 0 a, a ~ . | | a 0)",
       "expr 3: it sums values made from the running maximum of expr 0"},
  };
  for (const Case& c : cases) expect_refused_in_user_terms(c);
}

// These refusals keep the text they have always had, which counts the
// fused copies of expressions as stages; they are listed so that a change
// to them is a decision.
TEST(SourceMessages, OnlineReductionsWithFixedText) {
  const std::vector<Case> cases = {
      {"chain(fanout(identity, *ik ~ i), ik - i ~ ik | | i k 1)",
       "stage 0 requires online reduction lowering: fused reduction axis is consumed before "
       "completion"},
      {"chain(fanout(identity, >ik ~ i), ik - i ~ ik | | i k 1, ^ik ~ ik | | i k 0)",
       "online correction was hoisted to a non-accumulator stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    for (const std::string& message : refusals(c.source)) {
      EXPECT_EQ(message, "LowerError { message: \"" + c.message + "\" }");
      EXPECT_TRUE(quarn_test::has_fixed_text(message)) << message;
    }
  }
}

}  // namespace
