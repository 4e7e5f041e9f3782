/*
 * Evaluates expressions and components in double precision while carrying, for each element, an
 * absolute bound on the error of a float32 computation of the same value. Scalar helpers compute
 * one result and its bound, and `finish` turns NaNs, float overflow and near-subnormal values into
 * unknown elements. `apply1` and `apply2` map each operator onto these helpers. `evaluate_expr`
 * collects letters and extents, then walks the output in row-major order, folding the reduced
 * letters from the operator's identity. `evaluate_component` hands `evaluate_expr` to
 * `wire_component`, which relies on `reference_boundary` to know each part's input states and
 * output count.
 */
#include "support/reference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace quarn_test {

namespace {

using compiler::ir::common::Op;
using compiler::ir::expr::Expr;
using compiler::ir::expr::Pattern;
namespace component = compiler::ir::component;

// Serves both as the identity of max and min reductions and as the error bound that marks an
// element unknown.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The unit roundoff of float32, and the bound used for one libm call.
constexpr double kEps = 0x1.0p-24;
// Four times the float32 unit roundoff.
constexpr double kLibmEps = 4 * kEps;
// Magnitudes beyond which float32 and double results part ways (overflow,
// underflow into subnormals).
constexpr double kLarge = 1e30;
constexpr double kTiny = 1e-30;

// Only the infinite bound matters: `known()` is false, so the value 0 is never compared.
const RefValue kUnknown{0, kInf};

// The rounding error of storing `r` as a float32 result of one operation.
double rounding(double r, double eps = kEps) {
  // Infinite results get zero rounding error, so they stay exact; e.g. r = 8 gives 8 * 2^-24.
  return std::isfinite(r) ? eps * std::fabs(r) : 0;
}

// |x| * t without turning an exact operand (t == 0) into NaN when x is
// infinite.
double scaled(double x, double t) {
  // E.g. x = inf, t = 0 gives 0 instead of inf * 0 = NaN.
  return t == 0 ? 0 : std::fabs(x) * t;
}

// Finishes an element: NaN results, float overflow and values in the
// subnormal range are not predicted.
RefValue finish(double r, double error) {
  if (std::isnan(r) || std::isnan(error)) return kUnknown;
  // Infinities skip this test because they are not finite; exact zero is kept. E.g. 1e31 and 1e-31
  // both become unknown.
  if (std::isfinite(r) && (std::fabs(r) > kLarge || (r != 0 && std::fabs(r) < kTiny))) {
    return kUnknown;
  }
  return {r, error};
}

RefValue exact(double r) {
  return finish(r, 0);
}

// Whether `v` compares to zero in a predictable way: an inexact value close
// to zero may land on either side.
bool zero_test_known(const RefValue& v) {
  // E.g. value 1e-8 with error 1e-7 is not known, while any exact value (error 0), including zero,
  // is.
  return v.known() && !(v.error > 0 && std::fabs(v.value) <= v.error);
}

// A comparison of a and b, or unknown when inexact operands lie within their
// bounds of each other.
std::optional<int> compare(const RefValue& a, const RefValue& b) {
  if (!a.known() || !b.known()) return std::nullopt;
  const double bound = a.error + b.error;
  // Exact operands (bound 0) always get a definite answer. E.g. 1.0 with error 1e-7 against an
  // exact 1.0000001 differ by 1e-7 <= bound, so the result is unknown.
  if (bound > 0 && std::fabs(a.value - b.value) <= bound) return std::nullopt;
  if (a.value < b.value) return -1;
  if (a.value > b.value) return 1;
  return 0;
}

RefValue boolean(std::optional<bool> b) {
  return b ? exact(*b ? 1.0 : 0.0) : kUnknown;
}

RefValue add(const RefValue& a, const RefValue& b) {
  // The bound adds both operand bounds to the rounding of the result.
  const double r = a.value + b.value;
  // The rounding of the operands' magnitudes covers cancellation.
  return finish(r, a.error + b.error + rounding(r));
}

RefValue sub(const RefValue& a, const RefValue& b) {
  const double r = a.value - b.value;
  return finish(r, a.error + b.error + rounding(r));
}

RefValue mul(const RefValue& a, const RefValue& b) {
  const double r = a.value * b.value;
  // First-order terms |a|eb + |b|ea, the second-order ea*eb, then rounding; e.g. exact 2 times 3
  // with error 0.1 gives 6 with 2*0.1 + 6*2^-24.
  return finish(
      r, scaled(a.value, b.error) + scaled(b.value, a.error) + a.error * b.error + rounding(r));
}

RefValue div(const RefValue& a, const RefValue& b) {
  if (!a.known() || !b.known()) return kUnknown;
  // The sign of a zero divisor is not predicted (a max of -0 and +0, a sum
  // in a different order), so neither is the infinity it gives.
  if (b.value == 0 && a.value != 0) return kUnknown;
  // A divisor whose bound reaches half its magnitude may be near zero, so the quotient is not
  // predicted. An exact 0/0 passes both tests and becomes NaN, which `finish` marks unknown.
  if (b.error >= 0.5 * std::fabs(b.value) && b.error > 0) return kUnknown;
  const double r = a.value / b.value;
  // With eb < |b|/2, 1/(b ± eb) departs from 1/b by at most 2eb/|b| relatively, which bounds both
  // the dividend term and `rel`.
  const double rel = b.error == 0 ? 0 : 2 * b.error / std::fabs(b.value);
  return finish(
      r, (a.error == 0 ? 0 : 2 * a.error / std::fabs(b.value)) + scaled(r, rel) + rounding(r));
}

RefValue max(const RefValue& a, const RefValue& b) {
  if (!a.known() || !b.known()) return kUnknown;
  // The chosen value differs from the float32 choice by at most the larger of the two bounds.
  return finish(std::fmax(a.value, b.value), std::max(a.error, b.error));
}

RefValue min(const RefValue& a, const RefValue& b) {
  if (!a.known() || !b.known()) return kUnknown;
  return finish(std::fmin(a.value, b.value), std::max(a.error, b.error));
}

// powf(a, b): exact operands give a correctly rounded libm result; inexact
// ones propagate through the logarithmic derivative.
RefValue power(const RefValue& a, const RefValue& b) {
  if (!a.known() || !b.known()) return kUnknown;
  const double r = std::pow(a.value, b.value);
  // Exact operands cost one libm call, bounded by kLibmEps relative to the result.
  if (a.error == 0 && b.error == 0) return finish(r, rounding(r, kLibmEps));
  // An inexact base must be positive and within half of itself so its logarithm is defined over
  // its whole range.
  if (a.value <= 0 || a.error >= 0.5 * a.value) return kUnknown;
  const double rel =
      std::fabs(b.value) * 2 * a.error / a.value + scaled(std::log(a.value), b.error);
  if (rel > 0.5) return kUnknown;
  return finish(r, scaled(r, 2 * rel) + rounding(r, kLibmEps));
}

RefValue logarithm(const RefValue& a) {
  if (!a.known()) return kUnknown;
  const double r = std::log(a.value);
  // An exact negative argument gives NaN and an exact zero gives -inf with zero error, through
  // `finish`.
  if (a.error == 0) return finish(r, rounding(r, kLibmEps));
  if (a.value <= 0 || a.error >= 0.5 * a.value) return kUnknown;
  // Relative input error 2*ea/a becomes absolute error in the logarithm, plus rounding and a
  // further kLibmEps.
  return finish(r, 2 * a.error / a.value + rounding(r, kLibmEps) + kLibmEps);
}

// The float32 value of e the generated code raises to a power.
constexpr double kE = static_cast<double>(2.71828175f);

RefValue logic(Op op, const RefValue& a, const RefValue& b) {
  // Operands that may sit on either side of zero make the result unknown; otherwise the result is
  // an exact 0 or 1.
  if (!zero_test_known(a) || !zero_test_known(b)) return kUnknown;
  const bool x = a.value != 0;
  const bool y = b.value != 0;
  switch (op) {
    case Op::And:
      return exact(x && y ? 1 : 0);
    case Op::Or:
      return exact(x || y ? 1 : 0);
    case Op::Xor:
      return exact(x != y ? 1 : 0);
    default:
      break;
  }
  // Reached only for operators other than And, Or and Xor.
  return kUnknown;
}

// The two-operand meaning of `op`; also the step of a reduction, with the
// accumulator as the left operand.
RefValue apply2(Op op, const RefValue& a, const RefValue& b) {
  // Comparisons yield an exact 1 or 0, e.g. Gt on exact 3 and 2 gives 1, or unknown when `compare`
  // cannot decide.
  switch (op) {
    case Op::Add:
      return add(a, b);
    case Op::Mul:
      return mul(a, b);
    case Op::Div:
      return div(a, b);
    case Op::Sub:
      return sub(a, b);
    case Op::Max:
      return max(a, b);
    case Op::Min:
      return min(a, b);
    case Op::Pow:
      return power(a, b);
    case Op::Log:
      return kUnknown;  // rejected before evaluation; no meaning
    case Op::Gt: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c > 0) : std::nullopt);
    }
    case Op::Ge: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c >= 0) : std::nullopt);
    }
    case Op::Lt: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c < 0) : std::nullopt);
    }
    case Op::Le: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c <= 0) : std::nullopt);
    }
    case Op::Eq: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c == 0) : std::nullopt);
    }
    case Op::Ne: {
      const auto c = compare(a, b);
      return boolean(c ? std::optional<bool>(*c != 0) : std::nullopt);
    }
    case Op::And:
    case Op::Or:
    case Op::Xor:
      return logic(op, a, b);
    case Op::Not:
      return kUnknown;  // rejected before evaluation
  }
  // Reached only for a value outside the listed enumerators.
  return kUnknown;
}

// The one-operand meaning of `op`: reciprocal, negation, max or min with
// zero, e to the x, the logarithm, comparison with zero, logical not; the
// remaining operators pass their operand through.
RefValue apply1(Op op, const RefValue& x) {
  // Exact zero, used as the implicit second operand of the one-operand forms.
  const RefValue zero = exact(0);
  switch (op) {
    case Op::Add:
    case Op::Mul:
    case Op::And:
    case Op::Or:
    case Op::Xor:
      return x;
    case Op::Div:
      // An exact zero operand gives unknown through `div`, since the sign of the infinity is not
      // predicted.
      return div(exact(1), x);
    case Op::Sub:
      return sub(zero, x);
    case Op::Max:
      return max(zero, x);
    case Op::Min:
      return min(zero, x);
    case Op::Pow: {
      if (!x.known()) return kUnknown;
      // `kE` is e rounded to float32, so the result follows the constant the generated code uses.
      const double r = std::pow(kE, x.value);
      // d(e^x) = e^x dx; the argument's own float rounding adds eps * |x|.
      const double rel = 2 * x.error + rounding(x.value);
      // Doubling `rel` in the bound only holds for relative changes up to 0.5; beyond that the
      // element is unknown.
      if (rel > 0.5) return kUnknown;
      return finish(r, scaled(r, 2 * rel) + rounding(r, kLibmEps));
    }
    case Op::Log:
      return logarithm(x);
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
      // One-operand comparisons test against zero, e.g. Gt on x means x > 0.
      return apply2(op, x, zero);
    case Op::Not:
      if (!zero_test_known(x)) return kUnknown;
      // Not yields exact 1 only for a value known to be zero.
      return exact(x.value == 0 ? 1 : 0);
  }
  return kUnknown;
}

// The starting accumulator of a reduction; operators with no identity cannot reduce, and
// `evaluate_expr` rejects such reductions.
std::optional<double> identity(Op op) {
  switch (op) {
    case Op::Add:
      return 0.0;
    case Op::Mul:
      return 1.0;
    case Op::Max:
      return -kInf;
    case Op::Min:
      return kInf;
    case Op::And:
      return 1.0;
    case Op::Or:
      return 0.0;
    case Op::Xor:
      return 0.0;
    case Op::Div:
    case Op::Sub:
    case Op::Pow:
    case Op::Log:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::Not:
      return std::nullopt;
  }
  return std::nullopt;
}

// Row-major offset of `coords` in a tensor of `shape`.
std::size_t offset(const std::vector<std::size_t>& shape, const std::vector<std::size_t>& coords) {
  std::size_t flat = 0;
  // E.g. shape {2,3}, coords {1,2} gives (0*2+1)*3+2 = 5; a rank-0 shape gives 0.
  for (std::size_t d = 0; d < shape.size(); ++d) flat = flat * shape[d] + coords[d];
  return flat;
}

// Advances a row-major counter over `extents`; false after the last one.
bool next(std::vector<std::size_t>& counter, const std::vector<std::size_t>& extents) {
  // The last dimension moves fastest: extents {2,3}, counter {0,2} becomes {1,0}; {1,2} wraps to
  // {0,0} and returns false.
  for (std::size_t d = counter.size(); d-- > 0;) {
    if (++counter[d] < extents[d]) return true;
    counter[d] = 0;
  }
  return false;
}

}  // namespace

std::size_t element_count(const std::vector<std::size_t>& shape) {
  // An empty shape gives 1, matching a rank-0 tensor's single element; any zero extent gives 0.
  std::size_t n = 1;
  for (std::size_t e : shape) n *= e;
  return n;
}

bool matches(const RefValue& expected, float actual) {
  // Unknown elements match any result, even NaN.
  if (!expected.known()) return true;
  const double a = static_cast<double>(actual);
  if (std::isnan(a)) return false;
  // Infinities must match exactly, sign included.
  if (std::isinf(expected.value) || std::isinf(a)) return a == expected.value;
  // E.g. an exact expected 100 allows |a - 100| <= 1e-3 + kTiny.
  const double bound = 16 * expected.error + 1e-5 * std::fabs(expected.value) + kTiny;
  return std::fabs(a - expected.value) <= bound;
}

std::expected<RefTensor, std::string> evaluate_expr(const Expr& expr,
                                                    const std::vector<RefTensor>& inputs) {
  // The operand count must match the patterns before any letter is read.
  if (inputs.size() != expr.inputs.size()) {
    return std::unexpected(
        fmt::format("expression has {} operands, given {}", expr.inputs.size(), inputs.size()));
  }
  // Letters in order of first appearance: output first, then reduced ones.
  Pattern letters = expr.output;
  // Input letters absent from the output go after the output letters, so positions from out_rank
  // on are the reduced letters; e.g. output `i`, inputs `ij`, `j` gives letters i, j.
  for (const Pattern& p : expr.inputs) {
    for (char32_t c : p) {
      if (std::ranges::find(letters, c) == letters.end()) letters.push_back(c);
    }
  }
  std::map<char32_t, std::size_t> extent;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Pattern& p = expr.inputs[k];
    if (p.size() != inputs[k].shape.size()) {
      return std::unexpected(fmt::format("operand {} has rank {}, pattern needs {}", k,
                                         inputs[k].shape.size(), p.size()));
    }
    for (std::size_t d = 0; d < p.size(); ++d) {
      // The first operand using a letter fixes its extent; any later different extent is an error.
      auto [it, fresh] = extent.emplace(p[d], inputs[k].shape[d]);
      if (!fresh && it->second != inputs[k].shape[d]) {
        return std::unexpected(fmt::format("axis {} has extents {} and {}", static_cast<char>(p[d]),
                                           it->second, inputs[k].shape[d]));
      }
    }
  }
  const std::size_t out_rank = expr.output.size();
  std::vector<std::size_t> out_extents, red_extents;
  // Splits extents into output and reduced parts by position in `letters`.
  for (std::size_t l = 0; l < letters.size(); ++l) {
    (l < out_rank ? out_extents : red_extents).push_back(extent.at(letters[l]));
  }
  // Reduces exactly when some input letter is not in the output.
  const bool reduces = letters.size() > out_rank;
  RefTensor out{out_extents, {}};
  const std::size_t n = element_count(out_extents);
  out.data.resize(n);
  const auto id = identity(expr.op);
  // Checked before any element is computed.
  if (reduces && !id) return std::unexpected(std::string("reduction without identity"));

  // The value of operand k at the letter assignment `at` (indexed like
  // `letters`).
  std::vector<std::size_t> at(letters.size(), 0);
  // `positions[k][d]` is the index in `letters` of operand k's dimension d; a repeated letter maps
  // to one index, so `ii` reads the diagonal element (i, i).
  std::vector<std::vector<std::size_t>> positions(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    for (char32_t c : expr.inputs[k]) {
      positions[k].push_back(
          static_cast<std::size_t>(std::ranges::find(letters, c) - letters.begin()));
    }
  }
  // Reads operand k at the coordinates currently stored in `at`.
  auto operand = [&](std::size_t k) {
    std::vector<std::size_t> coords;
    for (std::size_t pos : positions[k]) coords.push_back(at[pos]);
    return inputs[k].data[offset(inputs[k].shape, coords)];
  };

  // Walked by `next` in step with `flat`, which is the row-major offset of the same coordinates in
  // the output.
  std::vector<std::size_t> out_counter(out_rank, 0);
  for (std::size_t flat = 0; flat < n; ++flat) {
    // The output coordinates fill the first out_rank slots of `at`.
    std::copy(out_counter.begin(), out_counter.end(), at.begin());
    if (!reduces) {
      // Without a reduction the operand count chooses the one- or two-operand meaning.
      out.data[flat] = inputs.size() == 1 ? apply1(expr.op, operand(0))
                                          : apply2(expr.op, operand(0), operand(1));
    } else {
      // Only operand 0 is folded; with no reduced elements the result is the exact identity, e.g.
      // -inf for Max.
      RefValue acc = exact(*id);
      // The do-while runs its body once before calling `next`, so a zero reduced extent must skip
      // it to avoid out-of-range reads.
      if (element_count(red_extents) != 0) {
        std::vector<std::size_t> red(red_extents.size(), 0);
        do {
          // Reduced coordinates fill the slots after the output letters.
          std::copy(red.begin(), red.end(), at.begin() + static_cast<std::ptrdiff_t>(out_rank));
          acc = apply2(expr.op, acc, operand(0));
        } while (next(red, red_extents));
      }
      out.data[flat] = acc;
    }
    // The false return after the last element is ignored; the loop ends on `flat`.
    next(out_counter, out_extents);
  }
  return out;
}

std::expected<std::vector<RefTensor>, std::string> evaluate_component(
    const component::Component& c, const std::vector<RefTensor>& inputs) {
  // The leaf evaluator for `wire_component`; errors from `evaluate_expr` propagate unchanged.
  const LeafFn<RefTensor> leaf = [](const Expr& e, const std::vector<RefTensor>& operands) {
    return evaluate_expr(e, operands);
  };
  // `wire_component` fails when the input count differs from the boundary.
  return wire_component(c, inputs, leaf);
}

std::expected<RefBoundary, std::string> reference_boundary(const component::Component& c) {
  using compiler::ir::graph::Input;
  using Result = std::expected<RefBoundary, std::string>;
  // Counts Free states only; Bound ones are skipped.
  auto free_count = [](const std::vector<Input>& s) {
    return static_cast<std::size_t>(std::ranges::count(s, Input::Free));
  };
  // `states` without its first `k` Free positions.
  auto drop_free = [](std::vector<Input> states, std::size_t k) {
    std::vector<Input> out;
    for (Input s : states) {
      if (s == Input::Free && k > 0) {
        --k;
        continue;
      }
      out.push_back(s);
    }
    return out;
  };
  // Holds references to the two lambdas, which outlive the visit.
  struct Visitor {
    decltype(free_count)& free;
    decltype(drop_free)& drop;
    // An identity has one Free input; an expression has one Free input per operand; each has one
    // output.
    Result operator()(const component::Identity&) const { return RefBoundary{{Input::Free}, 1}; }
    Result operator()(const Expr& e) const {
      return RefBoundary{std::vector<Input>(e.inputs.size(), Input::Free), 1};
    }
    Result operator()(const component::Pair& p) const {
      // Pair concatenates inputs, first's before second's, and adds the output counts.
      auto a = reference_boundary(*p.first);
      if (!a) return a;
      auto b = reference_boundary(*p.second);
      if (!b) return b;
      a->inputs.insert(a->inputs.end(), b->inputs.begin(), b->inputs.end());
      return RefBoundary{a->inputs, a->outputs + b->outputs};
    }
    Result operator()(const component::Chain& ch) const {
      auto a = reference_boundary(*ch.first);
      if (!a) return a;
      auto b = reference_boundary(*ch.second);
      if (!b) return b;
      // Chain feeds first's outputs into second's first Free inputs; e.g. 2 outputs into [Free,
      // Bound, Free, Free] with 1 output leaves [Bound, Free] and 2 + 1 - 2 = 1 output.
      const std::size_t k = std::min(a->outputs, free(b->inputs));
      auto rest = drop(b->inputs, k);
      a->inputs.insert(a->inputs.end(), rest.begin(), rest.end());
      return RefBoundary{a->inputs, a->outputs + b->outputs - k};
    }
    Result operator()(const component::Compose& co) const {
      auto a = reference_boundary(*co.first);
      if (!a) return a;
      auto b = reference_boundary(*co.second);
      if (!b) return b;
      // Compose mirrors Chain: second feeds first, and second's inputs lead.
      const std::size_t k = std::min(b->outputs, free(a->inputs));
      auto rest = drop(a->inputs, k);
      b->inputs.insert(b->inputs.end(), rest.begin(), rest.end());
      return RefBoundary{b->inputs, a->outputs + b->outputs - k};
    }
    Result operator()(const component::Fanout& f) const {
      auto a = reference_boundary(*f.first);
      if (!a) return a;
      auto b = reference_boundary(*f.second);
      if (!b) return b;
      // Fanout shares min(free a, free b) inputs, so b's first k Free positions are dropped; no
      // outputs are consumed.
      const std::size_t k = std::min(free(a->inputs), free(b->inputs));
      auto rest = drop(b->inputs, k);
      a->inputs.insert(a->inputs.end(), rest.begin(), rest.end());
      return RefBoundary{a->inputs, a->outputs + b->outputs};
    }
    // Swap reorders outputs only, so the boundary is its inner's.
    Result operator()(const component::Swap& s) const { return reference_boundary(*s.inner); }
    Result operator()(const component::BindInput& bi) const {
      auto inner = reference_boundary(*bi.inner);
      if (!inner) return inner;
      // The bound input keeps its position marked Bound, so the input count stays the same and
      // later feeding skips it.
      if (bi.index >= inner->inputs.size()) {
        return std::unexpected(fmt::format("cannot bind nonexistent input {}", bi.index));
      }
      if (inner->inputs[bi.index] == Input::Bound) {
        return std::unexpected(fmt::format("input {} is already bound", bi.index));
      }
      inner->inputs[bi.index] = Input::Bound;
      return inner;
    }
  };
  // Dispatches on the node kind; each combinator recurses into its parts.
  return std::visit(Visitor{free_count, drop_free}, c.node);
}

}  // namespace quarn_test
