// The printer of the composition syntax. Every component the parser or the
// combinators build prints to a text that parses back to it: letters are
// 'a'..'z' (the only ones the expression parser makes), a one-input `+` is
// written without its operator (the parser reads both forms as the same
// expression), and an empty schedule is left out (likewise).
#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "front/composition.h"
#include "visit.h"

namespace compiler::front::composition {

namespace {

namespace ic = ir::component;
using ir::common::Op;
using ir::expr::Expr;
using ir::expr::Pattern;

void append_pattern(std::string& out, const Pattern& pattern) {
  if (pattern.empty()) {
    out += '.';
    return;
  }
  for (char32_t letter : pattern) out += static_cast<char>(letter);
}

// ` | i:4, j:2:2 | i j' 0 !`, or nothing for an unscheduled expression.
void append_schedule(std::string& out, const Expr& expr) {
  if (expr.splits.empty() && expr.order.empty()) return;
  out += " |";
  for (std::size_t i = 0; i < expr.splits.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += static_cast<char>(expr.splits[i].axis);
    for (std::size_t factor : expr.splits[i].factors) out += fmt::format(":{}", factor);
  }
  out += " |";
  for (const ir::expr::OrderItem& item : expr.order) {
    out += ' ';
    std::visit(overloaded{
                   [&](const ir::expr::AxisPart& part) {
                     out += static_cast<char>(part.axis);
                     out.append(part.primes, '\'');
                   },
                   [&](const ir::expr::Compute& compute) {
                     out += fmt::format("{}", static_cast<unsigned>(compute.operand));
                   },
                   [&](const ir::expr::OutputInit&) { out += '!'; },
               },
               item);
  }
}

void append_component(std::string& out, const ic::Component& component);

// A two-part combinator node and its left-nested run of the same kind as
// one call: `chain(chain(a, b), c)` prints `chain(a, b, c)`. The run is
// walked in a loop, so a long list costs no recursion.
template <class Node>
void append_list(std::string& out, std::string_view name, const Node& node) {
  std::vector<const ic::Component*> parts;
  const Node* at = &node;
  while (true) {
    parts.push_back(&*at->second);
    const Node* inner = std::get_if<Node>(&at->first->node);
    if (inner == nullptr) break;
    at = inner;
  }
  parts.push_back(&*at->first);
  std::ranges::reverse(parts);
  out += name;
  out += '(';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    append_component(out, *parts[i]);
  }
  out += ')';
}

void append_component(std::string& out, const ic::Component& component) {
  struct Visitor {
    std::string& out;
    void operator()(const ic::Identity&) const { out += "identity"; }
    void operator()(const Expr& expr) const { out += expr_text(expr); }
    void operator()(const ic::Compose& node) const { append_list(out, "compose", node); }
    void operator()(const ic::Chain& node) const { append_list(out, "chain", node); }
    void operator()(const ic::Fanout& node) const { append_list(out, "fanout", node); }
    void operator()(const ic::Pair& node) const { append_list(out, "pair", node); }
    void operator()(const ic::Swap& node) const {
      out += "swap(";
      append_component(out, *node.inner);
      out += ')';
    }
    void operator()(const ic::BindInput& node) const {
      out += "bind_input(";
      append_component(out, *node.inner);
      out += fmt::format(", {})", node.index);
    }
  };
  std::visit(Visitor{out}, component.node);
}

}  // namespace

std::string expr_text(const Expr& expr) {
  std::string out;
  const std::string_view token = ir::common::op_token(expr.op);
  if (expr.inputs.size() == 1) {
    if (expr.op != Op::Add) out += token;
    append_pattern(out, expr.inputs[0]);
  } else {
    for (std::size_t k = 0; k < expr.inputs.size(); ++k) {
      if (k > 0) out += fmt::format(" {} ", token);
      append_pattern(out, expr.inputs[k]);
    }
  }
  out += " ~ ";
  append_pattern(out, expr.output);
  append_schedule(out, expr);
  return out;
}

std::string component_text(const ic::Component& component) {
  std::string out;
  append_component(out, component);
  return out;
}

}  // namespace compiler::front::composition
