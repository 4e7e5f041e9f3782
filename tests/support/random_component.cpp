#include "support/random_component.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "component/boundary.h"
#include "component/build.h"
#include "front/composition.h"
#include "ir/common.h"
#include "support/reference.h"

namespace quarn_test {

namespace {

using compiler::ir::common::Op;
using compiler::ir::component::Component;
using compiler::ir::expr::AxisPart;
using compiler::ir::expr::Compute;
using compiler::ir::expr::Expr;
using compiler::ir::expr::OrderItem;
using compiler::ir::expr::OutputInit;
using compiler::ir::expr::Pattern;
using compiler::ir::expr::SplitEntry;
namespace build = compiler::component::build;

// Uniform in [0, n); the modulo bias is irrelevant for test generation and
// keeps the sequence identical across standard libraries.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
  assert(n > 0);
  return static_cast<std::size_t>(rng() % n);
}

std::size_t between(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  return lo + below(rng, hi - lo + 1);
}

bool chance(std::mt19937_64& rng, double p) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53 < p;
}

template <class T>
void shuffle(std::mt19937_64& rng, std::vector<T>& v) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(rng, i)]);
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[below(rng, v.size())];
}

const std::vector<Op> kReducible = {Op::Add, Op::Mul, Op::Max, Op::Min, Op::And, Op::Or, Op::Xor};

// Not and Log have no two-operand form.
std::vector<Op> binary_ops() {
  std::vector<Op> out;
  for (Op op : compiler::ir::common::kAllOps) {
    if (op != Op::Not && op != Op::Log) out.push_back(op);
  }
  return out;
}

// A random subset of `axes` of size at least `min_size`, in random order.
Pattern random_subset(std::mt19937_64& rng, const Pattern& axes, std::size_t min_size) {
  Pattern out = axes;
  shuffle(rng, out);
  out.resize(between(rng, std::min(min_size, axes.size()), axes.size()));
  return out;
}

void random_patterns(std::mt19937_64& rng, const RandomExprOptions& options, const Pattern& axes,
                     Expr& e) {
  Pattern all = axes;
  shuffle(rng, all);
  if (chance(rng, options.two_input_probability)) {
    // Every axis goes to one operand or both; the output lists them all.
    Pattern a, b;
    for (char32_t c : axes) {
      switch (below(rng, 3)) {
        case 0:
          a.push_back(c);
          break;
        case 1:
          b.push_back(c);
          break;
        default:
          a.push_back(c);
          b.push_back(c);
      }
    }
    shuffle(rng, a);
    shuffle(rng, b);
    e.inputs = {a, b};
    e.output = all;
    static const std::vector<Op> kBinary = binary_ops();
    e.op = pick(rng, kBinary);
    return;
  }
  // One operand: half of the time pointwise (any operator), otherwise a
  // reduction over a random subset with a reducible operator.
  e.inputs = {all};
  static const std::vector<Op> kAll(compiler::ir::common::kAllOps.begin(),
                                    compiler::ir::common::kAllOps.end());
  e.output = chance(rng, 0.5) ? random_subset(rng, axes, axes.size()) : random_subset(rng, axes, 0);
  const bool reduces = e.output.size() < axes.size();
  e.op = reduces ? pick(rng, kReducible) : pick(rng, kAll);
}

std::size_t factor_count(const Expr& e, char32_t axis) {
  for (const SplitEntry& s : e.splits) {
    if (s.axis == axis) return s.factors.size();
  }
  return 0;
}

// A permutation of every axis part, with compute directives anywhere and an
// init directive (reductions only) after the last output part.
std::vector<OrderItem> random_permutation(std::mt19937_64& rng, const RandomExprOptions& options,
                                          const Pattern& axes, const Expr& e) {
  std::vector<AxisPart> parts;
  for (char32_t c : axes) {
    for (std::size_t l = 0; l <= factor_count(e, c); ++l) parts.push_back({l, c});
  }
  shuffle(rng, parts);
  if (options.ordered_split_levels) {
    // Reassign each axis's slots to its levels in increasing order.
    for (char32_t c : axes) {
      std::size_t level = 0;
      for (AxisPart& p : parts) {
        if (p.axis == c) p.primes = level++;
      }
    }
  }
  // directives[p] are written after the first p parts.
  std::vector<std::vector<OrderItem>> directives(parts.size() + 1);
  for (std::size_t k = 0; k < e.inputs.size(); ++k) {
    if (chance(rng, options.directive_probability)) {
      directives[below(rng, parts.size() + 1)].push_back(Compute{static_cast<std::uint8_t>(k)});
    }
  }
  const bool reduces = e.output.size() < axes.size();
  if (reduces && chance(rng, options.directive_probability)) {
    std::size_t after_outputs = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (std::ranges::find(e.output, parts[p].axis) != e.output.end()) after_outputs = p + 1;
    }
    directives[between(rng, after_outputs, parts.size())].push_back(OutputInit{});
  }
  std::vector<OrderItem> order;
  for (std::size_t p = 0; p <= parts.size(); ++p) {
    shuffle(rng, directives[p]);
    for (OrderItem& d : directives[p]) order.push_back(d);
    if (p < parts.size()) order.push_back(parts[p]);
  }
  return order;
}

struct Generator {
  std::mt19937_64& rng;
  const RandomComponentOptions& options;

  Component leaf() {
    if (chance(rng, options.identity_probability)) return compiler::ir::component::Identity{};
    return random_expr(rng, options.expr);
  }

  Component node(std::size_t depth) {
    if (depth >= options.max_depth || (depth > 0 && chance(rng, options.leaf_probability))) {
      return leaf();
    }
    // Children are generated first to second, in statements, so the
    // sequence does not depend on argument evaluation order.
    switch (below(rng, 6)) {
      case 0:
        return two(depth, build::pair);
      case 1:
        return two(depth, build::chain);
      case 2:
        return two(depth, build::fanout);
      case 3:
        return two(depth, build::compose);
      case 4:
        return build::swap(node(depth + 1));
      default:
        return bind_some_input(node(depth + 1));
    }
  }

  Component two(std::size_t depth, Component (*combine)(Component, Component)) {
    Component first = node(depth + 1);
    Component second = node(depth + 1);
    return combine(std::move(first), std::move(second));
  }

  // Binds a random Free input; a component without one is returned as is.
  Component bind_some_input(Component inner) {
    const auto boundary = compiler::component::boundary::component_boundary(inner);
    assert(boundary);
    std::vector<std::size_t> free;
    for (std::size_t j = 0; j < boundary->inputs.size(); ++j) {
      if (boundary->inputs[j] == compiler::ir::graph::Input::Free) free.push_back(j);
    }
    if (free.empty()) return inner;
    return build::bind_input(std::move(inner), pick(rng, free));
  }
};

}  // namespace

Expr random_expr(std::mt19937_64& rng, const RandomExprOptions& options) {
  Pattern chosen;
  for (char32_t c = 'a'; c <= 'z'; ++c) chosen.push_back(c);
  shuffle(rng, chosen);
  chosen.resize(between(rng, 0, std::min(options.max_axes, chosen.size())));
  Expr e;
  random_patterns(rng, options, chosen, e);
  for (char32_t c : chosen) {
    if (!chance(rng, options.split_probability) || options.max_split_factors == 0) continue;
    SplitEntry s{c, {}};
    const std::size_t n = between(rng, 1, options.max_split_factors);
    for (std::size_t f = 0; f < n; ++f) {
      s.factors.push_back(between(rng, options.min_factor, options.max_factor));
    }
    e.splits.push_back(std::move(s));
  }
  if (chance(rng, options.permutation_probability)) {
    e.order = random_permutation(rng, options, chosen, e);
  }
  return e;
}

Component random_component(std::mt19937_64& rng, const RandomComponentOptions& options) {
  return Generator{rng, options}.node(0);
}

// ================================================== whole test programs

namespace {

using compiler::ir::graph::Input;

// Union-find over dimension variables: letters that must have one extent.
struct DimClasses {
  std::vector<std::size_t> parent;
  std::size_t fresh() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
  std::size_t find(std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void unite(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// A value flowing through the component: its dimension variables, unknown
// until some expression reads it (an identity passes the same value on).
struct SymValue {
  std::shared_ptr<std::optional<std::vector<std::size_t>>> dims =
      std::make_shared<std::optional<std::vector<std::size_t>>>();
  bool produced = false;  // the output of an expression, not a program input
  bool reduced = false;   // the output of a reduction
};

// A placeholder leaf: an expression with `n` operands, each the invalid
// pattern [0], filled in when the values reaching it are known.
Expr placeholder(std::size_t n) {
  return Expr{std::vector<Pattern>(n, Pattern{0}), {}, {}, {}, Op::Add};
}
bool is_placeholder(const Expr& e) {
  return !e.inputs.empty() && e.inputs[0] == Pattern{0};
}

std::vector<char32_t> shuffled_letters(std::mt19937_64& rng) {
  std::vector<char32_t> out;
  for (char32_t c = 'a'; c <= 'z'; ++c) out.push_back(c);
  shuffle(rng, out);
  return out;
}

Pattern distinct_letters(const Expr& e) {
  Pattern out = e.output;
  for (const Pattern& p : e.inputs) {
    for (char32_t c : p) {
      if (std::ranges::find(out, c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

// Random splits and a random permutation (with directives) for `e`;
// compute directives only for the operands in `computable` (those an
// expression produces).
void random_schedule(std::mt19937_64& rng, const RandomExprOptions& base, Expr& e,
                     const std::vector<bool>& computable, bool interchange) {
  RandomExprOptions options = base;
  options.ordered_split_levels = !interchange || chance(rng, 0.5);
  const Pattern axes = distinct_letters(e);
  for (char32_t c : axes) {
    if (!chance(rng, options.split_probability) || options.max_split_factors == 0) continue;
    SplitEntry split{c, {}};
    const std::size_t n = between(rng, 1, options.max_split_factors);
    for (std::size_t f = 0; f < n; ++f) {
      split.factors.push_back(between(rng, options.min_factor, options.max_factor));
    }
    e.splits.push_back(std::move(split));
  }
  if (chance(rng, options.permutation_probability)) {
    e.order = random_permutation(rng, options, axes, e);
    std::erase_if(e.order, [&](const OrderItem& item) {
      const auto* c = std::get_if<Compute>(&item);
      return c != nullptr && !computable[c->operand];
    });
  }
}

struct Inference {
  DimClasses classes;
  // The dimension variables of every expression's distinct letters, to
  // bound the work of each one.
  std::vector<std::vector<std::size_t>> expr_letters;
  std::mt19937_64* rng = nullptr;  // set when placeholders are filled
  const RandomProgramOptions* options = nullptr;

  std::vector<std::size_t> fresh_dims(std::size_t rank) {
    std::vector<std::size_t> out;
    for (std::size_t d = 0; d < rank; ++d) out.push_back(classes.fresh());
    return out;
  }

  // Binds the operands' dimensions to the expression's letters and returns
  // the output value; fails on a rank that does not fit.
  std::expected<SymValue, std::string> bind(const Expr& e, const std::vector<SymValue>& operands) {
    std::map<char32_t, std::size_t> letter_var;
    for (std::size_t k = 0; k < operands.size(); ++k) {
      auto& dims = *operands[k].dims;
      if (!dims) dims = fresh_dims(e.inputs[k].size());
      if (dims->size() != e.inputs[k].size()) return std::unexpected(std::string("rank mismatch"));
      for (std::size_t d = 0; d < dims->size(); ++d) {
        auto [it, fresh] = letter_var.emplace(e.inputs[k][d], (*dims)[d]);
        if (!fresh) classes.unite(it->second, (*dims)[d]);
      }
    }
    SymValue out;
    out.produced = true;
    out.reduced = distinct_letters(e).size() > e.output.size();
    std::vector<std::size_t> out_dims;
    for (char32_t c : e.output) out_dims.push_back(letter_var.at(c));
    *out.dims = out_dims;
    std::vector<std::size_t> all;
    for (const auto& [c, v] : letter_var) all.push_back(v);
    expr_letters.push_back(all);
    return out;
  }

  // A new expression for the placeholder `e` whose operands have the given
  // (possibly unknown) ranks.
  Expr generate(std::size_t n, const std::vector<SymValue>& operands) {
    auto& g = *rng;
    const RandomProgramOptions& o = *options;
    std::vector<char32_t> pool = shuffled_letters(g);
    std::size_t used = 0;
    Pattern letters;  // distinct letters so far
    auto fresh_letter = [&]() {
      letters.push_back(pool[used++]);
      return letters.back();
    };
    Expr e;
    for (std::size_t k = 0; k < n; ++k) {
      const auto& dims = *operands[k].dims;
      const std::size_t rank = dims ? dims->size() : between(g, 0, o.max_rank);
      Pattern p;
      for (std::size_t d = 0; d < rank; ++d) {
        Pattern unused;
        for (char32_t c : letters) {
          if (std::ranges::find(p, c) == p.end()) unused.push_back(c);
        }
        const bool full = letters.size() >= o.max_letters;
        if (!p.empty() && chance(g, o.repeat_probability)) {
          // A repeated letter within the operand (a diagonal).
          p.push_back(pick(g, p));
        } else if (k == 1 && !unused.empty() && (full || chance(g, 0.6))) {
          // A letter shared with the first operand (broadcast when the
          // other operand lacks some letters).
          p.push_back(pick(g, unused));
        } else {
          p.push_back(fresh_letter());
        }
      }
      e.inputs.push_back(std::move(p));
    }
    Pattern all = letters;
    shuffle(g, all);
    static const std::vector<Op> kBinary = binary_ops();
    static const std::vector<Op> kAll(compiler::ir::common::kAllOps.begin(),
                                      compiler::ir::common::kAllOps.end());
    if (n == 2) {
      e.output = all;
      e.op = pick(g, kBinary);
    } else if (all.empty() || chance(g, 0.45)) {
      e.output = all;
      e.op = pick(g, kAll);
    } else {
      e.output = all;
      e.output.resize(below(g, all.size()));
      e.op = pick(g, kReducible);
    }
    std::vector<bool> computable;
    for (const SymValue& v : operands) {
      computable.push_back(v.produced && (o.computed_reductions || !v.reduced));
    }
    random_schedule(g, o.schedule, e, computable, o.interchanged_split_levels);
    return e;
  }

  LeafFn<SymValue> leaf() {
    return [this](const Expr& e,
                  const std::vector<SymValue>& operands) -> std::expected<SymValue, std::string> {
      if (is_placeholder(e)) {
        if (rng == nullptr) return std::unexpected(std::string("unfilled placeholder"));
        // The tree is the generator's own; filling a placeholder in place
        // keeps its operand count, so the wiring around it is unchanged.
        Expr& slot = const_cast<Expr&>(e);
        slot = generate(e.inputs.size(), operands);
      }
      return bind(e, operands);
    };
  }
};

// Draws input shapes for `component` after inference; extents per class.
std::optional<std::vector<std::vector<std::size_t>>> shapes_after(
    Inference& inf, const std::vector<SymValue>& inputs,
    const std::function<std::size_t(std::size_t)>& draw,
    std::map<std::size_t, std::size_t>& drawn) {
  std::vector<std::vector<std::size_t>> shapes;
  auto extent = [&](std::size_t var) {
    const std::size_t root = inf.classes.find(var);
    auto it = drawn.find(root);
    if (it == drawn.end()) it = drawn.emplace(root, draw(root)).first;
    return it->second;
  };
  for (const SymValue& v : inputs) {
    if (!*v.dims) *v.dims = inf.fresh_dims(1);
    std::vector<std::size_t> shape;
    for (std::size_t var : **v.dims) shape.push_back(extent(var));
    shapes.push_back(shape);
  }
  for (const auto& letters : inf.expr_letters) {
    for (std::size_t var : letters) extent(var);
  }
  return shapes;
}

std::size_t largest_iteration_space(Inference& inf,
                                    const std::map<std::size_t, std::size_t>& drawn) {
  std::size_t worst = 0;
  for (const auto& letters : inf.expr_letters) {
    std::size_t n = 1;
    for (std::size_t var : letters) n *= std::max<std::size_t>(1, drawn.at(inf.classes.find(var)));
    worst = std::max(worst, n);
  }
  return worst;
}

std::size_t random_extent(std::mt19937_64& rng) {
  const std::size_t r = below(rng, 100);
  if (r < 5) return 0;
  if (r < 22) return 1;
  if (r < 72) return between(rng, 2, 5);
  if (r < 92) return between(rng, 6, 12);
  return between(rng, 13, 40);
}

struct SkeletonGenerator {
  std::mt19937_64& rng;
  const RandomProgramOptions& options;

  Component leaf() {
    if (chance(rng, options.identity_probability)) return compiler::ir::component::Identity{};
    return placeholder(chance(rng, 0.35) ? 2 : 1);
  }

  Component node(std::size_t depth) {
    if (depth >= options.max_depth || (depth > 0 && chance(rng, options.leaf_probability))) {
      return leaf();
    }
    switch (below(rng, 8)) {
      case 0:
        return two(depth, build::pair);
      case 1:
      case 2:
      case 3:
        return two(depth, build::chain);
      case 4:
        return two(depth, build::fanout);
      case 5:
        return two(depth, build::compose);
      case 6:
        return build::swap(node(depth + 1));
      default: {
        Component inner = node(depth + 1);
        const auto boundary = reference_boundary(inner);
        assert(boundary);
        std::vector<std::size_t> free;
        for (std::size_t j = 0; j < boundary->inputs.size(); ++j) {
          if (boundary->inputs[j] == Input::Free) free.push_back(j);
        }
        if (free.empty()) return inner;
        return build::bind_input(std::move(inner), pick(rng, free));
      }
    }
  }

  Component two(std::size_t depth, Component (*combine)(Component, Component)) {
    Component first = node(depth + 1);
    Component second = node(depth + 1);
    return combine(std::move(first), std::move(second));
  }
};

Expr parse_free(Pattern in0, std::optional<Pattern> in1, Pattern out, Op op) {
  Expr e;
  e.inputs.push_back(std::move(in0));
  if (in1) e.inputs.push_back(std::move(*in1));
  e.output = std::move(out);
  e.op = op;
  return e;
}

// One schedule for the stages of an online program: splits and a loop
// order over the row letters, and where a compute directive goes.
struct OnlinePlan {
  std::vector<SplitEntry> splits;
  std::vector<AxisPart> parts;
  std::size_t directive_at = 0;  // after this many parts
  bool interchange = true;       // whether split levels may be swapped
  bool fixed = false;            // every stage takes this plan
};

OnlinePlan online_plan(std::mt19937_64& rng, const Pattern& row, char32_t reduced,
                       bool interchange) {
  OnlinePlan plan;
  if (chance(rng, 0.3)) plan.splits.push_back({reduced, {between(rng, 2, 4)}});
  if (chance(rng, 0.15) && row.size() > 1) {
    const char32_t other = row[0] == reduced ? row[1] : row[0];
    plan.splits.push_back({other, {between(rng, 2, 3)}});
  }
  for (char32_t c : row) {
    plan.parts.push_back({0, c});
    for (const SplitEntry& s : plan.splits) {
      if (s.axis == c) plan.parts.push_back({1, c});
    }
  }
  // Mostly the reduced index innermost, as a consumer of a running value
  // needs; sometimes any order.
  if (chance(rng, 0.15)) {
    shuffle(rng, plan.parts);
    if (!interchange) {
      for (char32_t c : row) {
        std::size_t level = 0;
        for (AxisPart& p : plan.parts) {
          if (p.axis == c) p.primes = level++;
        }
      }
    }
  } else {
    std::stable_partition(plan.parts.begin(), plan.parts.end(),
                          [&](const AxisPart& p) { return p.axis != reduced; });
    const std::size_t n = plan.parts.size();
    if (n >= 2 && plan.parts[n - 1].axis == reduced && plan.parts[n - 2].axis == reduced &&
        interchange && chance(rng, 0.3)) {
      std::swap(plan.parts[n - 1], plan.parts[n - 2]);  // interchanged split levels
    }
  }
  plan.interchange = interchange;
  plan.directive_at = chance(rng, 0.15) ? below(rng, plan.parts.size() + 1) : plan.parts.size();
  return plan;
}

// Gives `e` the program's plan (or now and then a plan of its own) with
// the compute directive for `operand`.
void online_schedule(std::mt19937_64& rng, Expr& e, const OnlinePlan& shared, const Pattern& row,
                     char32_t reduced, std::optional<std::uint8_t> operand) {
  const OnlinePlan plan = chance(rng, 0.85) || shared.fixed
                              ? shared
                              : online_plan(rng, row, reduced, shared.interchange);
  e.splits = plan.splits;
  for (std::size_t p = 0; p <= plan.parts.size(); ++p) {
    if (operand && p == plan.directive_at) e.order.push_back(Compute{*operand});
    if (p < plan.parts.size()) e.order.push_back(plan.parts[p]);
  }
}

// An online-reduction program: the rows of x with their running maximum
// (or sum) consumed inside the reduction loop, random pointwise stages, and
// a sum over the same index.
Component online_component(std::mt19937_64& rng, const RandomProgramOptions& options,
                           bool running_max, std::vector<bool>& positive,
                           std::size_t& reduced_axis) {
  std::vector<char32_t> pool = shuffled_letters(rng);
  const std::size_t outer_count = below(rng, 3);
  Pattern outer(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(outer_count));
  const char32_t k = pool[outer_count];
  Pattern row = outer;
  std::size_t k_at = chance(rng, 0.6) ? row.size() : below(rng, row.size() + 1);
  if (!running_max && !options.general_running_sums) k_at = row.size();
  row.insert(row.begin() + static_cast<std::ptrdiff_t>(k_at), k);
  reduced_axis = k_at;
  OnlinePlan plan = online_plan(rng, row, k, options.interchanged_split_levels);
  if (!running_max && !options.general_running_sums) {
    // The running sum over the last letter of the row, unsplit, innermost.
    std::erase_if(plan.splits, [&](const SplitEntry& s) { return s.axis == k; });
    std::erase_if(plan.parts, [&](const AxisPart& p) { return p.axis == k; });
    plan.parts.push_back({0, k});
    plan.directive_at = plan.parts.size();
    plan.fixed = true;
  }
  Expr running = parse_free(row, std::nullopt, outer, running_max ? Op::Max : Op::Add);
  if (chance(rng, 0.5)) online_schedule(rng, running, plan, row, k, std::nullopt);
  Component c = build::fanout(compiler::ir::component::Identity{}, std::move(running));
  positive = {!running_max};
  // Use of the running value: x - m, or x / s (the running value as a
  // divisor).
  Expr use =
      running_max ? parse_free(row, outer, row, Op::Sub) : parse_free(row, outer, row, Op::Div);
  online_schedule(rng, use, plan, row, k, 1);
  c = build::chain(std::move(c), std::move(use));
  if (running_max) {
    Expr ex = parse_free(row, std::nullopt, row, Op::Pow);
    online_schedule(rng, ex, plan, row, k, 0);
    c = build::chain(std::move(c), std::move(ex));
  }
  // Random pointwise stages, some proportional to their corrected operand
  // (a copy, a negation, a product) and some not.
  const std::size_t stages = below(rng, 3);
  for (std::size_t s = 0; s < stages; ++s) {
    Expr stage;
    switch (below(rng, 8)) {
      case 0:
        stage = parse_free(row, std::nullopt, row, Op::Sub);
        break;
      case 1:
        stage = parse_free(row, Pattern{}, row, Op::Mul);
        break;
      case 2:
        stage = parse_free(row, outer, row, Op::Mul);
        break;
      case 3:
        stage = parse_free(row, Pattern{}, row, Op::Div);
        break;
      case 4:
        stage = parse_free(row, Pattern{}, row, Op::Add);
        break;
      case 5:
        stage = parse_free(row, std::nullopt, row, Op::Log);
        break;
      case 6:
        stage = options.corrected_divisors ? parse_free(Pattern{}, row, row, Op::Div)
                                           : parse_free(row, Pattern{}, row, Op::Div);
        break;
      default:
        stage = parse_free(row, std::nullopt, row, Op::Max);
        break;
    }
    // The corrected value is the first input of the stage unless the
    // stage divides a scalar by it.
    const bool two_inputs = stage.inputs.size() == 2;
    const bool flipped = two_inputs && stage.inputs[0].empty();
    if (flipped) {
      // The chained value feeds the stage's first Free input, so the
      // scalar is bound and stays a program input.
      online_schedule(rng, stage, plan, row, k, 1);
      Component bound = build::bind_input(std::move(stage), 0);
      c = build::chain(std::move(c), std::move(bound));
    } else {
      online_schedule(rng, stage, plan, row, k, 0);
      c = build::chain(std::move(c), std::move(stage));
    }
    if (two_inputs) positive.push_back(true);
  }
  Expr acc = parse_free(row, std::nullopt, outer, Op::Add);
  online_schedule(rng, acc, plan, row, k, 0);
  return build::chain(std::move(c), std::move(acc));
}

}  // namespace

const char* family_name(ProgramFamily family) {
  switch (family) {
    case ProgramFamily::Tree:
      return "tree";
    case ProgramFamily::OnlineMax:
      return "online max";
    case ProgramFamily::OnlineSum:
      return "online sum";
  }
  return "?";
}

namespace {

// Random data; prefixes run along `prefix_axis` when given (and often
// present), else along a random axis now and then.
std::vector<float> input_data(std::mt19937_64& rng, const std::vector<std::size_t>& shape,
                              bool positive_only, std::optional<std::size_t> prefix_axis,
                              bool prefixes) {
  const std::size_t n = element_count(shape);
  std::vector<float> data(n);
  const bool wide = chance(rng, 0.1);
  for (float& x : data) {
    if (positive_only) {
      x = static_cast<float>(between(rng, 1, 4));
    } else if (wide) {
      x = static_cast<float>(between(rng, 0, 160)) - 80.0f;
    } else {
      x = static_cast<float>(between(rng, 0, 6)) - 3.0f;
    }
  }
  if (shape.empty() || n == 0 || !prefixes) return data;
  // Prefixes along one axis: the leading entries -inf (a running maximum
  // starting from masked entries) or zero (a running sum starting at 0).
  const std::size_t r = below(rng, 100);
  if (r >= (prefix_axis ? 50 : 30)) return data;
  const bool minus_infinity = prefix_axis ? !positive_only : r < 15;
  const float special = minus_infinity ? -std::numeric_limits<float>::infinity() : 0.0f;
  const std::size_t axis = prefix_axis ? *prefix_axis : below(rng, shape.size());
  const std::size_t len = chance(rng, 0.5) ? shape[axis] - 1 : below(rng, shape[axis]);
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  for (std::size_t flat = 0; flat < n; ++flat) {
    if ((flat / inner) % shape[axis] < len) data[flat] = special;
  }
  return data;
}

}  // namespace

std::vector<float> random_input_data(std::mt19937_64& rng, const std::vector<std::size_t>& shape,
                                     bool positive_only) {
  return input_data(rng, shape, positive_only, std::nullopt, true);
}

std::optional<std::vector<std::vector<std::size_t>>> infer_input_shapes(
    const Component& component, const std::function<std::size_t(std::size_t)>& draw) {
  auto boundary = reference_boundary(component);
  if (!boundary) return std::nullopt;
  Inference inf;
  std::vector<SymValue> inputs(boundary->inputs.size());
  if (!wire_component(component, inputs, inf.leaf())) return std::nullopt;
  std::map<std::size_t, std::size_t> drawn;
  return shapes_after(inf, inputs, draw, drawn);
}

RandomProgram random_program(std::mt19937_64& rng, const RandomProgramOptions& options) {
  RandomProgram out{compiler::ir::component::Identity{}, ProgramFamily::Tree, {}, {}};
  std::vector<bool> positive;
  std::optional<std::size_t> prefix_axis;
  Inference inf;
  std::vector<SymValue> inputs;
  // A tree whose expressions, filled in as values reach them, cannot agree
  // on the rank of some value (a fanout feeding one input to two ranks) is
  // drawn again: its unfilled placeholders are not a program.
  for (;;) {
    positive.clear();
    prefix_axis.reset();
    if (chance(rng, options.online_probability)) {
      const bool running_max = chance(rng, 0.6);
      out.family = running_max ? ProgramFamily::OnlineMax : ProgramFamily::OnlineSum;
      std::size_t reduced_axis = 0;
      out.component = online_component(rng, options, running_max, positive, reduced_axis);
      prefix_axis = reduced_axis;
    } else {
      out.family = ProgramFamily::Tree;
      out.component = SkeletonGenerator{rng, options}.node(0);
    }
    inf = Inference{};
    inf.rng = &rng;
    inf.options = &options;
    auto boundary = reference_boundary(out.component);
    assert(boundary);
    inputs.assign(boundary->inputs.size(), SymValue{});
    if (wire_component(out.component, inputs, inf.leaf())) break;
  }
  // Extents, redrawn while some expression's iteration space is too large.
  std::map<std::size_t, std::size_t> drawn;
  for (std::size_t attempt = 0;; ++attempt) {
    drawn.clear();
    auto draw = [&](std::size_t) {
      const std::size_t e = random_extent(rng);
      return attempt < 8 ? e : std::min<std::size_t>(e, 2);
    };
    out.shapes = *shapes_after(inf, inputs, draw, drawn);
    if (largest_iteration_space(inf, drawn) <= options.max_iterations) break;
  }
  for (std::size_t j = 0; j < out.shapes.size(); ++j) {
    const bool pos = j < positive.size() ? positive[j] : chance(rng, 0.2);
    out.data.push_back(
        input_data(rng, out.shapes[j], pos, j == 0 ? prefix_axis : std::nullopt, options.prefixes));
  }
  return out;
}

std::string expr_source(const Expr& e) {
  return compiler::front::composition::expr_text(e);
}

std::string component_source(const Component& c) {
  return compiler::front::composition::component_text(c);
}

}  // namespace quarn_test
