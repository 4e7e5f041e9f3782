/*
 * Derives a component's boundary, meaning the state of each input (Free or Bound) and its output
 * count, by recursing over the component tree. Leaves give one Free input per operand and one
 * output. Each combinator merges the boundaries of its two children: feed wires one part's outputs
 * into the other's leading Free inputs, and append_unconsumed drops the inputs so taken. BindInput
 * marks one input Bound through bind_input_state, and the first error met, left child first, is
 * returned. component_depth measures nesting with an explicit stack, and check_depth compares it,
 * plus the levels a caller adds, with kMaxComponentDepth.
 */
#include "component/boundary.h"
#include "outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace compiler::component::boundary {

using namespace ir::component;
using ir::graph::Input;

namespace {

// Bound inputs are not counted; only Free ones can be fed by another part.
std::size_t free_count(const std::vector<Input>& states) {
  return static_cast<std::size_t>(std::ranges::count(states, Input::Free));
}

// `head` followed by `tail` without its first `consumed` Free entries: the
// inputs of `tail` that `consumed` values fed by the other part take away.
std::vector<Input> append_unconsumed(std::vector<Input> head, const std::vector<Input>& tail,
                                     std::size_t consumed) {
  head.reserve(head.size() + tail.size());
  for (Input state : tail) {
    // Bound entries are kept in place and never consumed. Head [Free], tail [Bound, Free, Free]
    // and consumed 1 give [Free, Bound, Free].
    if (state == Input::Free && consumed > 0) {
      --consumed;
      continue;
    }
    head.push_back(state);
  }
  return head;
}

// `feeder`'s outputs feed the first Free inputs of `fed`; outputs beyond the
// consumed inputs remain outputs of the result.
ComponentBoundary feed(const ComponentBoundary& feeder, const ComponentBoundary& fed) {
  // consumed never exceeds feeder.outputs, so the output count cannot underflow. A feeder with 3
  // outputs into a fed part with 1 Free input and 1 output gives consumed 1 and 3 + 1 - 1 = 3
  // outputs.
  const std::size_t consumed = std::min(feeder.outputs, free_count(fed.inputs));
  return {append_unconsumed(feeder.inputs, fed.inputs, consumed),
          feeder.outputs + fed.outputs - consumed};
}

// Declared ahead because combine_children and boundary_of call each other.
Outcome<ComponentBoundary> boundary_of(const Component& component);

// Computes both children in order (the first failure wins) and combines them.
template <class Combine>
Outcome<ComponentBoundary> combine_children(const Component& first, const Component& second,
                                            Combine combine) {
  // The first child is evaluated first so that its error wins; after a failure the second is not
  // examined.
  auto a = boundary_of(first);
  if (!a) return a;
  auto b = boundary_of(second);
  if (!b) return b;
  return combine(*a, *b);
}

Outcome<ComponentBoundary> boundary_of(const Component& component) {
  struct Visitor {
    Outcome<ComponentBoundary> operator()(const Identity&) const {
      // Identity passes one value through: one Free input and one output.
      return ComponentBoundary{{Input::Free}, 1};
    }
    Outcome<ComponentBoundary> operator()(const ir::expr::Expr& e) const {
      // One Free input per input pattern and a single output.
      return ComponentBoundary{std::vector<Input>(e.inputs.size(), Input::Free), 1};
    }
    Outcome<ComponentBoundary> operator()(const Compose& c) const {
      // The arguments are swapped: the second part feeds the first, so the second part's inputs
      // come first in the result.
      return combine_children(*c.first, *c.second,
                              [](const auto& a, const auto& b) { return feed(b, a); });
    }
    Outcome<ComponentBoundary> operator()(const Chain& c) const {
      return combine_children(*c.first, *c.second,
                              [](const auto& a, const auto& b) { return feed(a, b); });
    }
    Outcome<ComponentBoundary> operator()(const Fanout& c) const {
      return combine_children(
          *c.first, *c.second, [](const ComponentBoundary& a, const ComponentBoundary& b) {
            // Both parts read their leading Free inputs from the same values. a with [Free, Free]
            // and b with [Free, Free, Free] share 2, giving inputs [Free, Free, Free], and the
            // outputs add.
            const std::size_t shared = std::min(free_count(a.inputs), free_count(b.inputs));
            return ComponentBoundary{append_unconsumed(a.inputs, b.inputs, shared),
                                     a.outputs + b.outputs};
          });
    }
    Outcome<ComponentBoundary> operator()(const Pair& c) const {
      return combine_children(*c.first, *c.second,
                              [](const ComponentBoundary& a, const ComponentBoundary& b) {
                                // Nothing is shared: the inputs are concatenated and the outputs
                                // added.
                                return ComponentBoundary{append_unconsumed(a.inputs, b.inputs, 0),
                                                         a.outputs + b.outputs};
                              });
    }
    // A boundary records only input states and an output count, and Swap leaves both as they are
    // in its inner component.
    Outcome<ComponentBoundary> operator()(const Swap& s) const { return boundary_of(*s.inner); }
    Outcome<ComponentBoundary> operator()(const BindInput& b) const {
      auto inner = boundary_of(*b.inner);
      if (!inner) return inner;
      // The index counts positions in the inner component's whole input list, Bound ones included.
      // The error message is passed on without a prefix.
      if (auto bound = bind_input_state(inner->inputs, b.index); !bound)
        return std::unexpected(bound.error());
      return inner;
    }
  };
  return std::visit(Visitor{}, component.node);
}

}  // namespace

Outcome<void> bind_input_state(std::vector<Input>& inputs, std::size_t index) {
  // For inputs [Free, Bound], index 1 fails as already bound and index 2 as nonexistent. On
  // success the vector is changed in place.
  if (index >= inputs.size())
    return std::unexpected(fmt::format("cannot bind nonexistent input {}", index));
  if (inputs[index] == Input::Bound)
    return std::unexpected(fmt::format("input {} is already bound", index));
  inputs[index] = Input::Bound;
  return {};
}

Outcome<ComponentBoundary> component_boundary(const Component& component) {
  return boundary_of(component);
}

std::size_t component_depth(const Component& component) {
  std::size_t deepest = 0;
  // The root counts as level 1 and each child is pushed one level deeper, so a Chain of an Expr
  // and a Swap of an Expr has depth 3. The explicit stack avoids recursion.
  std::vector<std::pair<const Component*, std::size_t>> pending = {{&component, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    // The order of visits does not matter, since only the maximum depth is kept.
    deepest = std::max(deepest, depth);
    struct Children {
      std::vector<std::pair<const Component*, std::size_t>>& pending;
      std::size_t depth;
      void operator()(const Identity&) const {}
      void operator()(const ir::expr::Expr&) const {}
      void operator()(const Compose& c) const { two(*c.first, *c.second); }
      void operator()(const Chain& c) const { two(*c.first, *c.second); }
      void operator()(const Fanout& c) const { two(*c.first, *c.second); }
      void operator()(const Pair& c) const { two(*c.first, *c.second); }
      void operator()(const Swap& s) const { pending.emplace_back(&*s.inner, depth + 1); }
      void operator()(const BindInput& b) const { pending.emplace_back(&*b.inner, depth + 1); }
      void two(const Component& first, const Component& second) const {
        pending.emplace_back(&first, depth + 1);
        pending.emplace_back(&second, depth + 1);
      }
    };
    std::visit(Children{pending, depth}, node->node);
  }
  return deepest;
}

Outcome<void> check_depth(const Component& component, std::size_t added) {
  // `added` is the number of levels a caller will place around the component. Reaching the limit
  // is allowed; only exceeding it fails.
  if (component_depth(component) + added > kMaxComponentDepth)
    return std::unexpected(fmt::format("component nesting exceeds {} levels", kMaxComponentDepth));
  return {};
}

}  // namespace compiler::component::boundary
