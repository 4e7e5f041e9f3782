// Checks, in order, for each expression:
//   1. every input and output letter is an axis 'a'..'z';
//   2. the output pattern names no axis twice;
//   3. operator form: one input (output axes come from the input; `Not` only
//      pointwise; reductions only with a reducible operator), two inputs
//      (pointwise, not `Not`), any other arity is rejected;
//   4. split entries name valid local axes, at most once each;
//   5. a non-empty permutation lists every level of every local axis exactly
//      once, names only existing operands in compute directives (once each),
//      and places one output init directive, in reductions only, after every
//      level of every output axis.
#include "check/component.h"
#include "outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace compiler::check::component {

using ir::common::Op;
using ir::expr::AxisPart;
using ir::expr::Compute;
using ir::expr::Expr;
using ir::expr::OutputInit;
using ir::expr::Pattern;

namespace {

// Only the 26 ASCII lowercase letters count as axes. Uppercase letters, digits and non-ASCII
// letters all fail here, so every letter check in this file rejects them.
bool is_axis(char32_t c) {
  return c >= U'a' && c <= U'z';
}

// The character as UTF-8; a value that is no Unicode scalar value (a
// surrogate or beyond U+10FFFF) shows as U+FFFD.
std::string letter_text(char32_t c) {
  // Code points that are surrogates or above U+10FFFF are replaced first, so the shifts below
  // never carry bits past 21 and messages stay valid UTF-8. The encoding uses one byte below 0x80,
  // two below 0x800, three below 0x10000 and four otherwise. For example, U+00E9 gives 0xC0 |
  // (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Repeated letters collapse, so an input pattern such as "ii" contributes one axis.
std::set<char32_t> letters_of(const Pattern& pattern) {
  return {pattern.begin(), pattern.end()};
}

// The checks share state and must run in run's order. check_patterns fills in_, out_ and local_,
// which every later check reads. check_splits fills split_counts_, which check_order reads.
// Members only accumulate, so validate_expr builds a fresh instance for each expression.
class ExprValidator {
 public:
  ExprValidator(const Expr& expr, std::size_t number) : expr_(expr), number_(number) {}

  // Stops at the first failure, so later checks may assume every earlier rule holds.
  Outcome<void, ExprError> run() {
    if (auto r = check_patterns(); !r) return r;
    if (auto r = check_form(); !r) return r;
    if (auto r = check_splits(); !r) return r;
    return check_order();
  }

 private:
  // Every failure carries number_ so the caller can name the expression without further context.
  std::unexpected<ExprError> fail(std::string message) const {
    return std::unexpected(ExprError{number_, std::move(message)});
  }

  Outcome<void, ExprError> check_letters(const Pattern& pattern, const std::string& kind) const {
    for (char32_t c : pattern) {
      if (!is_axis(c)) {
        return fail(
            fmt::format("{} uses invalid axis `{}`; axes must be [a-z]", kind, letter_text(c)));
      }
    }
    return {};
  }

  // Letters are checked before repeats, so a repeat message only ever names a valid axis. For
  // inputs "ij" and "jk" with output "ik", this yields in_ = {i,j,k}, out_ = {i,k} and local_ =
  // {i,j,k}.
  Outcome<void, ExprError> check_patterns() {
    for (std::size_t i = 0; i < expr_.inputs.size(); ++i) {
      const PatternKind kind{PatternKind::Input{i}};
      if (auto r = check_letters(expr_.inputs[i], display(kind)); !r) return r;
    }
    if (auto r = check_letters(expr_.output, display(PatternKind{PatternKind::Output{}})); !r) {
      return r;
    }
    std::set<char32_t> seen;
    for (char32_t c : expr_.output) {
      if (!seen.insert(c).second) {
        return fail(fmt::format("output pattern repeats axis `{}`", letter_text(c)));
      }
    }

    // The axis sets are built only after every letter has passed, so they hold only 'a'..'z'.
    for (const Pattern& input : expr_.inputs) in_.insert(input.begin(), input.end());
    out_ = letters_of(expr_.output);
    local_ = in_;
    local_.insert(out_.begin(), out_.end());
    return {};
  }

  // pointwise compares letter sets, not orders. For one input, output "ji" from input "ij" is
  // pointwise, while output "i" is a reduction and needs a reducible operator.
  Outcome<void, ExprError> check_form() const {
    const bool pointwise = in_ == out_;
    const std::string_view name = ir::common::op_name(expr_.op);
    switch (expr_.inputs.size()) {
      case 1: {
        // The sets iterate in ascending order, so the message names the smallest output letter
        // missing from the input.
        const auto missing =
            std::ranges::find_if(out_, [&](char32_t c) { return !in_.contains(c); });
        if (missing != out_.end()) {
          return fail(
              fmt::format("output axis `{}` does not appear in the input", letter_text(*missing)));
        }
        // Not is rejected before the reducibility test, so it gets its own message instead of "not
        // reducible".
        if (expr_.op == Op::Not && !pointwise) {
          return fail("operator `Not` is only valid in unary pointwise form");
        }
        if (!pointwise && !ir::common::op_reducible(expr_.op)) {
          return fail(fmt::format("operator `{}` is not reducible", name));
        }
        return {};
      }
      // With two inputs, pointwise means the output set equals the union. Inputs "ij" and "jk"
      // pass with output "ijk" but fail with output "ik".
      case 2:
        if (expr_.op == Op::Not)
          return fail("operator `Not` is only valid in unary pointwise form");
        // No code generator defines a two-operand logarithm: rendering one
        // would silently drop the second operand.
        if (expr_.op == Op::Log) return fail("operator `Log` is only valid in unary form");
        if (!pointwise) {
          return fail(fmt::format(
              "binary operator `{}` must be pointwise; output axes must match the union of input "
              "axes",
              name));
        }
        return {};
      // Reached for zero inputs or for three or more.
      default:
        return fail(fmt::format("operator `{}` expects one or two inputs, found {}", name,
                                expr_.inputs.size()));
    }
  }

  // Records each axis's factor count. A second entry for the same axis is reported as a duplicate
  // when its count matches and as contradictory when it differs; the factor values themselves are
  // never compared.
  Outcome<void, ExprError> check_splits() {
    for (const auto& entry : expr_.splits) {
      const std::string axis = letter_text(entry.axis);
      if (!is_axis(entry.axis)) {
        return fail(fmt::format("split uses invalid axis `{}`; axes must be [a-z]", axis));
      }
      if (!local_.contains(entry.axis)) {
        return fail(fmt::format("split references unknown local axis `{}`", axis));
      }
      // try_emplace keeps the first entry's count, which is the one split_count reports later.
      const auto [it, inserted] = split_counts_.try_emplace(entry.axis, entry.factors.size());
      if (inserted) continue;
      if (it->second == entry.factors.size()) {
        return fail(fmt::format("duplicate split entry for axis `{}`", axis));
      }
      return fail(fmt::format("contradictory split entries for axis `{}`", axis));
    }
    return {};
  }

  // An unsplit axis reports 0, so only level 0 of it is valid.
  std::size_t split_count(char32_t axis) const {
    const auto it = split_counts_.find(axis);
    return it == split_counts_.end() ? 0 : it->second;
  }

  // Checks run in order: letter, membership in local_, level range, then uniqueness. An axis with
  // 2 split factors has levels 0 to 2, so a part with 3 primes fails.
  Outcome<void, ExprError> check_axis_part(const AxisPart& part) {
    const std::string axis = letter_text(part.axis);
    if (!is_axis(part.axis)) {
      return fail(fmt::format("permutation uses invalid axis `{}`; axes must be [a-z]", axis));
    }
    if (!local_.contains(part.axis)) {
      return fail(fmt::format("permutation references unknown local axis `{}`", axis));
    }
    const AxisRef ref{part.axis, part.primes};
    if (part.primes > split_count(part.axis)) {
      return fail(fmt::format("permutation references nonexistent split part `{}`", display(ref)));
    }
    // seen_ keeps every part accepted so far, which is what check_output_init uses to know what
    // came before it.
    if (!seen_.insert(ref).second) {
      return fail(fmt::format("permutation repeats axis part `{}`", display(ref)));
    }
    return {};
  }

  // The bounds test must come first: it keeps the index into computed_ in range. Directives are
  // optional, but each operand may have at most one.
  Outcome<void, ExprError> check_compute(const Compute& compute) {
    if (compute.operand >= expr_.inputs.size()) {
      return fail(fmt::format("permutation references nonexistent input {}", compute.operand));
    }
    if (computed_[compute.operand]) {
      return fail(fmt::format("duplicate compute directive for input {}", compute.operand));
    }
    computed_[compute.operand] = true;
    return {};
  }

  // A reduction here means local_ differs from out_, that is, some input axis is missing from the
  // output. Example: out_ = {i} with i split once gives output_parts {i, i'}, so the order "i,
  // init, i'" fails naming i'.
  Outcome<void, ExprError> check_output_init(const std::set<AxisRef>& output_parts) {
    if (output_init_seen_) return fail("duplicate output init directive");
    if (local_ == out_) return fail("output init directive is only valid for reductions");
    for (const AxisRef& ref : output_parts) {
      if (!seen_.contains(ref)) {
        return fail(
            fmt::format("output init cannot appear before output axis part `{}`", display(ref)));
      }
    }
    output_init_seen_ = true;
    return {};
  }

  // An empty order means no schedule, so nothing is checked. Items are checked in sequence, so at
  // an init directive seen_ holds exactly the parts listed before it.
  Outcome<void, ExprError> check_order() {
    if (expr_.order.empty()) return {};
    const std::set<AxisRef> expected = expected_axis_refs(local_, split_counts_);
    const std::set<AxisRef> output_parts = expected_axis_refs(out_, split_counts_);
    for (const auto& item : expr_.order) {
      const Outcome<void, ExprError> r = std::visit(
          [&](const auto& v) -> Outcome<void, ExprError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AxisPart>) {
              return check_axis_part(v);
            } else if constexpr (std::is_same_v<T, Compute>) {
              return check_compute(v);
            } else {
              static_assert(std::is_same_v<T, OutputInit>);
              return check_output_init(output_parts);
            }
          },
          item);
      if (!r) return r;
    }
    // Every accepted part lies in `expected`, so equal sizes mean equal sets.
    if (seen_.size() != expected.size()) {
      return fail(fmt::format(
          "permutation must list each local axis part exactly once; expected {}, found {}",
          expected.size(), seen_.size()));
    }
    return {};
  }

  // A reference: the Expr must outlive the validator.
  const Expr& expr_;
  std::size_t number_;
  std::set<char32_t> in_;
  std::set<char32_t> out_;
  std::set<char32_t> local_;
  // Maps each split axis to the factor count of its first split entry.
  std::map<char32_t, std::size_t> split_counts_;
  // Axis parts accepted so far, each one at most once.
  std::set<AxisRef> seen_;
  // Compute directives are indexed by operand; the operand is an 8-bit value.
  std::array<bool, 256> computed_{};
  // Set by the first output init directive; a second one fails.
  bool output_init_seen_ = false;
};

}  // namespace

std::string display(const PatternKind& kind) {
  struct Visitor {
    std::string operator()(const PatternKind::Input& input) const {
      return fmt::format("input {}", input.index);
    }
    std::string operator()(const PatternKind::Output&) const { return "output"; }
  };
  return std::visit(Visitor{}, kind.kind);
}

// Example: axis 'k' at level 2 displays as "k''".
std::string display(const AxisRef& ref) {
  return letter_text(ref.axis) + std::string(ref.level, '\'');
}

// Levels are inclusive of the count. Axes {i,j} with split_counts {j:2} give (i,0), (j,0), (j,1)
// and (j,2): four refs.
std::set<AxisRef> expected_axis_refs(const std::set<char32_t>& axes,
                                     const std::map<char32_t, std::size_t>& split_counts) {
  std::set<AxisRef> refs;
  for (char32_t axis : axes) {
    const auto it = split_counts.find(axis);
    const std::size_t levels = it == split_counts.end() ? 0 : it->second;
    for (std::size_t level = 0; level <= levels; ++level) refs.insert(AxisRef{axis, level});
  }
  return refs;
}

// A fresh validator per expression keeps state from carrying between expressions.
Outcome<void, ExprError> validate_expr(const Expr& expr, std::size_t number) {
  return ExprValidator(expr, number).run();
}

// Visits depth-first, first child before second, and stops at the first failure. Identity takes no
// number. Chain(A, Compose(B, C)) starting from 0 numbers A 0, B 1 and C 2.
Outcome<void, ExprError> validate_component_inner(const ir::component::Component& component,
                                                  std::size_t& counter) {
  namespace c = ir::component;
  struct Visitor {
    std::size_t& counter;
    // first is fully walked before second, so second's leaves are numbered after all of first's.
    Outcome<void, ExprError> both(const c::Component& first, const c::Component& second) const {
      if (auto r = validate_component_inner(first, counter); !r) return r;
      return validate_component_inner(second, counter);
    }
    Outcome<void, ExprError> operator()(const c::Identity&) const { return {}; }
    // Post-increment: the expression gets the current number, then counter moves to the next.
    Outcome<void, ExprError> operator()(const Expr& e) const { return validate_expr(e, counter++); }
    Outcome<void, ExprError> operator()(const c::Compose& n) const {
      return both(*n.first, *n.second);
    }
    Outcome<void, ExprError> operator()(const c::Chain& n) const {
      return both(*n.first, *n.second);
    }
    Outcome<void, ExprError> operator()(const c::Fanout& n) const {
      return both(*n.first, *n.second);
    }
    Outcome<void, ExprError> operator()(const c::Pair& n) const {
      return both(*n.first, *n.second);
    }
    Outcome<void, ExprError> operator()(const c::Swap& n) const {
      return validate_component_inner(*n.inner, counter);
    }
    Outcome<void, ExprError> operator()(const c::BindInput& n) const {
      return validate_component_inner(*n.inner, counter);
    }
  };
  return std::visit(Visitor{counter}, component.node);
}

}  // namespace compiler::check::component
