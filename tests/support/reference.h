// A reference evaluator for components, independent of the compiler's
// lowerings: every expression is evaluated directly over dense tensors with
// the scalar meaning of its operator, and the combinators are wired by their
// boundary rules. Schedules (splits, loop orders, compute and init
// directives) never change a result, so they are ignored here.
//
// Values are computed in double precision and each element carries an
// absolute error bound for a float32 computation of the same value in any
// order: a result computed by the library in single precision matches
// when it lies within that bound (times a safety factor, see `matches`).
// Elements whose float32 value cannot be predicted (a comparison of two
// inexact operands that lie within their bounds, a float overflow, a NaN) are
// marked unknown and not compared.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ir/component.h"
#include "ir/expr.h"
#include "ir/graph.h"

namespace quarn_test {

// One element: its value and an absolute bound on the float32 error.
// An infinite bound marks an element whose float32 value is not predicted.
struct RefValue {
  double value = 0;
  double error = 0;
  bool known() const { return error != std::numeric_limits<double>::infinity(); }
};

// A dense tensor, last dimension fastest; a rank-0 tensor holds one element.
struct RefTensor {
  std::vector<std::size_t> shape;
  std::vector<RefValue> data;
};

std::size_t element_count(const std::vector<std::size_t>& shape);

// The meaning of one expression over its operands, or a message when the
// operands do not fit its patterns (wrong operand count or rank, or one
// letter with two different extents).
std::expected<RefTensor, std::string> evaluate_expr(const compiler::ir::expr::Expr& expr,
                                                    const std::vector<RefTensor>& inputs);

// The meaning of a component on its inputs (in program-input order).
std::expected<std::vector<RefTensor>, std::string> evaluate_component(
    const compiler::ir::component::Component& component, const std::vector<RefTensor>& inputs);

// Whether a float32 result matches the reference element: unknown elements
// match anything; NaN never matches a known element; otherwise the
// difference must lie within a multiple of the error bound (plus a tiny
// absolute floor for values near the float underflow range).
bool matches(const RefValue& expected, float actual);

// ---------------------------------------------------------------- wiring

// The boundary of a component as the combinators define it: one state per
// input and the output count. Fails like the binding rule does.
struct RefBoundary {
  std::vector<compiler::ir::graph::Input> inputs;
  std::size_t outputs = 0;
};
std::expected<RefBoundary, std::string> reference_boundary(
    const compiler::ir::component::Component& component);

// Wires a component over values of any type: `leaf` evaluates one
// expression on its operands, identities pass values through, and the
// combinators route values by the boundary rules. Used by the evaluator and
// by the generator's shape inference.
template <class V>
using LeafFn = std::function<std::expected<V, std::string>(const compiler::ir::expr::Expr&,
                                                           const std::vector<V>&)>;

template <class V>
std::expected<std::vector<V>, std::string> wire_component(
    const compiler::ir::component::Component& component, const std::vector<V>& inputs,
    const LeafFn<V>& leaf);

// ------------------------------------------------------- implementation

namespace reference_detail {

using compiler::ir::graph::Input;

inline std::vector<std::size_t> free_positions(const std::vector<Input>& states) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < states.size(); ++j) {
    if (states[j] == Input::Free) out.push_back(j);
  }
  return out;
}

// The inputs of `part` when the values `fed` go to its positions `taken`
// and its other inputs come, in order, from `rest` starting at `next`.
template <class V>
std::vector<V> feed(std::size_t count, const std::vector<std::size_t>& taken,
                    const std::vector<V>& fed, const std::vector<V>& rest, std::size_t next) {
  std::vector<std::optional<V>> slots(count);
  for (std::size_t t = 0; t < taken.size(); ++t) slots[taken[t]] = fed[t];
  std::vector<V> out;
  for (std::size_t j = 0; j < count; ++j) {
    if (slots[j]) {
      out.push_back(*slots[j]);
    } else {
      out.push_back(rest[next++]);
    }
  }
  return out;
}

}  // namespace reference_detail

template <class V>
std::expected<std::vector<V>, std::string> wire_component(
    const compiler::ir::component::Component& component, const std::vector<V>& inputs,
    const LeafFn<V>& leaf) {
  namespace c = compiler::ir::component;
  using reference_detail::feed;
  using reference_detail::free_positions;
  using Result = std::expected<std::vector<V>, std::string>;
  auto boundary = reference_boundary(component);
  if (!boundary) return std::unexpected(boundary.error());
  if (boundary->inputs.size() != inputs.size()) {
    return std::unexpected(std::string("wrong number of inputs"));
  }
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<V>(inputs.begin() + static_cast<std::ptrdiff_t>(from),
                          inputs.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  struct Visitor {
    const std::vector<V>& inputs;
    const LeafFn<V>& leaf;
    decltype(slice)& sub;

    Result operator()(const c::Identity&) const { return std::vector<V>{inputs[0]}; }
    Result operator()(const compiler::ir::expr::Expr& e) const {
      auto v = leaf(e, inputs);
      if (!v) return std::unexpected(v.error());
      return std::vector<V>{std::move(*v)};
    }
    Result operator()(const c::Pair& p) const {
      const auto a = reference_boundary(*p.first);
      auto outs = wire_component(*p.first, sub(0, a->inputs.size()), leaf);
      if (!outs) return outs;
      auto b =
          wire_component(*p.second, sub(a->inputs.size(), inputs.size() - a->inputs.size()), leaf);
      if (!b) return b;
      outs->insert(outs->end(), b->begin(), b->end());
      return outs;
    }
    // `first` runs, its outputs feed the first Free inputs of `second`.
    Result feed_forward(const c::Component& first, const c::Component& second,
                        bool first_outputs_lead) const {
      const auto a = reference_boundary(first);
      const auto b = reference_boundary(second);
      const std::size_t na = a->inputs.size();
      auto outs_a = wire_component(first, sub(0, na), leaf);
      if (!outs_a) return outs_a;
      auto taken = free_positions(b->inputs);
      const std::size_t k = std::min(outs_a->size(), taken.size());
      taken.resize(k);
      auto outs_b =
          wire_component(second, feed(b->inputs.size(), taken, *outs_a, inputs, na), leaf);
      if (!outs_b) return outs_b;
      std::vector<V> left(outs_a->begin() + static_cast<std::ptrdiff_t>(k), outs_a->end());
      std::vector<V> out;
      // Chain lists the unconsumed outputs of the feeding part first,
      // compose lists the fed part's outputs first.
      if (first_outputs_lead) {
        out = std::move(left);
        out.insert(out.end(), outs_b->begin(), outs_b->end());
      } else {
        out = std::move(*outs_b);
        out.insert(out.end(), left.begin(), left.end());
      }
      return out;
    }
    Result operator()(const c::Chain& ch) const {
      return feed_forward(*ch.first, *ch.second, true);
    }
    Result operator()(const c::Compose& co) const {
      return feed_forward(*co.second, *co.first, false);
    }
    Result operator()(const c::Fanout& f) const {
      const auto a = reference_boundary(*f.first);
      const auto b = reference_boundary(*f.second);
      const std::size_t na = a->inputs.size();
      auto fa = free_positions(a->inputs);
      auto fb = free_positions(b->inputs);
      const std::size_t k = std::min(fa.size(), fb.size());
      fb.resize(k);
      std::vector<V> shared;
      for (std::size_t t = 0; t < k; ++t) shared.push_back(inputs[fa[t]]);
      auto outs = wire_component(*f.first, sub(0, na), leaf);
      if (!outs) return outs;
      auto outs_b = wire_component(*f.second, feed(b->inputs.size(), fb, shared, inputs, na), leaf);
      if (!outs_b) return outs_b;
      outs->insert(outs->end(), outs_b->begin(), outs_b->end());
      return outs;
    }
    Result operator()(const c::Swap& s) const {
      auto outs = wire_component(*s.inner, inputs, leaf);
      if (outs && outs->size() >= 2) std::swap((*outs)[0], (*outs)[1]);
      return outs;
    }
    Result operator()(const c::BindInput& b) const {
      return wire_component(*b.inner, inputs, leaf);
    }
  };
  return std::visit(Visitor{inputs, leaf, slice}, component.node);
}

}  // namespace quarn_test
