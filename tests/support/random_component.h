// Seeded, deterministic generators of random valid components: random trees
// of combinators whose leaves are identities and random expressions that
// pass the component validator, with random splits and permutations
// (including compute and init directives at valid places). The same seed and
// options give the same component on every platform: only the raw output of
// the engine is used, never the standard distributions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ir/component.h"
#include "ir/expr.h"

namespace quarn_test {

struct RandomExprOptions {
  std::size_t max_axes = 4;           // distinct letters per expression
  std::size_t max_split_factors = 2;  // factors per split axis
  std::size_t min_factor = 2;
  std::size_t max_factor = 4;
  double two_input_probability = 0.4;  // otherwise one input
  double split_probability = 0.3;      // per local axis
  double permutation_probability = 0.6;
  double directive_probability = 0.5;  // per possible compute or init directive
  // Keep the split levels of each axis outermost first in a permutation
  // (the axes themselves are still shuffled).
  bool ordered_split_levels = true;
};

struct RandomComponentOptions {
  std::size_t max_depth = 4;
  double leaf_probability = 0.3;       // chance an inner position stops early
  double identity_probability = 0.15;  // chance a leaf is an identity
  RandomExprOptions expr;
};

// A random expression that passes the component validator.
compiler::ir::expr::Expr random_expr(std::mt19937_64& rng, const RandomExprOptions& options);

// A random component whose every expression passes the component validator
// and whose every BindInput names an existing Free input.
compiler::ir::component::Component random_component(std::mt19937_64& rng,
                                                    const RandomComponentOptions& options);

// --------------------------------------------------- whole test programs
//
// Programs for end-to-end differential tests: a component together with
// input shapes that fit it and input data. Components come from two
// families: random combinator trees whose expressions are generated to fit
// the ranks of the values that reach them (repeated letters, broadcasting,
// scalars, reductions, random schedules), and online-reduction programs (a
// running maximum or a running sum consumed inside its own loop, with random
// pointwise stages between it and an accumulator).

struct RandomProgramOptions {
  std::size_t max_depth = 3;              // of the combinator tree
  double leaf_probability = 0.35;         // chance an inner position stops early
  double identity_probability = 0.1;      // chance a leaf is an identity
  double online_probability = 0.3;        // chance of an online-reduction program
  double repeat_probability = 0.03;       // chance an operand repeats a letter
  std::size_t max_rank = 3;               // letters per operand
  std::size_t max_letters = 4;            // distinct letters per expression
  std::size_t max_iterations = 6000;      // letter-space size of any expression
  bool prefixes = true;                   // -inf and zero prefixes in the data
  bool interchanged_split_levels = true;  // loop orders with a split's levels swapped
  bool corrected_divisors = true;         // online stages dividing by the corrected value
  bool computed_reductions = true;        // compute directives on reduction results (trees)
  bool general_running_sums = true;       // running sums over a split or non-last letter
  RandomExprOptions schedule;             // splits, permutations, directives
};

// Which family a program comes from, for reports.
enum class ProgramFamily { Tree, OnlineMax, OnlineSum };
const char* family_name(ProgramFamily family);

struct RandomProgram {
  compiler::ir::component::Component component;
  ProgramFamily family = ProgramFamily::Tree;
  std::vector<std::vector<std::size_t>> shapes;  // one per program input
  std::vector<std::vector<float>> data;          // dense, last dimension fastest
};

// A random program. Every expression passes the component validator, the
// shapes are consistent with every pattern (shared letters, repeated
// letters, values passed through combinators) and include extents 0 and 1;
// data are small integers (exact in float32), sometimes positive only,
// sometimes with -inf or zero prefixes along one axis (the leading entries
// of a running maximum or sum).
RandomProgram random_program(std::mt19937_64& rng, const RandomProgramOptions& options);

// Input shapes for `component`: letters that must agree share one extent;
// each extent is drawn by `draw`. Inputs that no expression reads get rank 1.
// Nothing when the ranks of the component do not fit together.
std::optional<std::vector<std::vector<std::size_t>>> infer_input_shapes(
    const compiler::ir::component::Component& component,
    const std::function<std::size_t(std::size_t)>& draw);

// Random data for an input of `shape` as random_program makes them.
std::vector<float> random_input_data(std::mt19937_64& rng, const std::vector<std::size_t>& shape,
                                     bool positive_only);

// Source form, as the library prints it: the expression as the parser
// reads it, and a component in the composition syntax, e.g.
// `chain(ij ~ i, -i ~ i)`.
std::string expr_source(const compiler::ir::expr::Expr& expr);
std::string component_source(const compiler::ir::component::Component& component);

}  // namespace quarn_test
