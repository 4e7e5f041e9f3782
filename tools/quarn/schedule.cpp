/*
 * Turns a component tree back into text in the composition syntax. source_text visits each node
 * kind: expressions go through expr_text and its pattern and order helpers, and two-child nodes go
 * through `two`. `two` is declared before source_text and defined after it, because the two
 * functions call each other recursively.
 */
#include "quarn/schedule.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "ir/common.h"

namespace quarn_tool::schedule {
namespace {

namespace ic = compiler::ir::component;
namespace ie = compiler::ir::expr;

// An empty pattern prints as "."; each char32_t is narrowed to char, so only single-byte
// characters come out as they were.
std::string pattern_text(const ie::Pattern& p) {
  if (p.empty()) return ".";
  std::string s;
  for (char32_t c : p) s += static_cast<char>(c);
  return s;
}

// An AxisPart prints its axis letter followed by one quote mark per prime, so axis i with 2 primes
// gives "i''". A Compute prints its operand; any other item prints "!".
std::string order_item_text(const ie::OrderItem& item) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ie::AxisPart>)
          return static_cast<char>(v.axis) + std::string(v.primes, '\'');
        else if constexpr (std::is_same_v<T, ie::Compute>)
          return fmt::format("{}", v.operand);
        else
          return "!";
      },
      item);
}

std::string expr_text(const ie::Expr& e) {
  const std::string token(compiler::ir::common::op_token(e.op));
  std::string s;
  // One input is prefixed with the operator token, except under Add, where the pattern stands
  // alone. Two or more inputs are joined with " token ". No inputs leaves nothing before " ~ ".
  if (e.inputs.size() == 1)
    s = (e.op == compiler::ir::common::Op::Add ? "" : token) + pattern_text(e.inputs[0]);
  for (std::size_t k = 0; e.inputs.size() != 1 && k < e.inputs.size(); ++k)
    s += (k > 0 ? " " + token + " " : "") + pattern_text(e.inputs[k]);
  s += " ~ " + pattern_text(e.output);
  // With neither splits nor order there is no "|" section. Otherwise both sections appear, even if
  // one is empty, e.g. splits of axis i by 4 and 2 with no order give " | i:4:2 |".
  if (e.splits.empty() && e.order.empty()) return s;
  s += " |";
  for (std::size_t i = 0; i < e.splits.size(); ++i) {
    s += i == 0 ? " " : ", ";
    s += static_cast<char>(e.splits[i].axis);
    for (std::size_t f : e.splits[i].factors) s += fmt::format(":{}", f);
  }
  s += " |";
  for (const ie::OrderItem& item : e.order) s += " " + order_item_text(item);
  return s;
}

// Declared here because source_text uses it before its definition.
template <class Two>
std::string two(const char* name, const Two& x);

}  // namespace

std::string source_text(const ic::Component& c) {
  struct Visitor {
    std::string operator()(const ic::Identity&) const { return "identity"; }
    std::string operator()(const ie::Expr& e) const { return expr_text(e); }
    std::string operator()(const ic::Compose& x) const { return two("compose", x); }
    std::string operator()(const ic::Chain& x) const { return two("chain", x); }
    std::string operator()(const ic::Fanout& x) const { return two("fanout", x); }
    std::string operator()(const ic::Pair& x) const { return two("pair", x); }
    std::string operator()(const ic::Swap& x) const {
      return fmt::format("swap({})", source_text(*x.inner));
    }
    std::string operator()(const ic::BindInput& x) const {
      return fmt::format("bind_input({}, {})", source_text(*x.inner), x.index);
    }
  };
  return std::visit(Visitor{}, c.node);
}

namespace {

// Both children are printed recursively through source_text.
template <class Two>
std::string two(const char* name, const Two& x) {
  return fmt::format("{}({}, {})", name, source_text(*x.first), source_text(*x.second));
}

}  // namespace

}  // namespace quarn_tool::schedule
