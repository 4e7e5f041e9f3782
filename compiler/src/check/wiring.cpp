#include "check/wiring.h"
#include "outcome.h"
#include "visit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace compiler::check::wiring {

namespace {

using namespace ir::component;
using ir::graph::InputSource;
using ir::graph::NodeSource;

// The expressions in the order the graph lowering appends their nodes,
// each with its number (Expr leaves numbered depth-first, first child
// before second). A composition's second part runs first, so its nodes come
// first.
struct Leaf {
  std::size_t number = 0;
  const ir::expr::Expr* expr = nullptr;
};

void collect(const Component& component, std::size_t& counter, std::vector<Leaf>& nodes) {
  struct Visitor {
    std::size_t& counter;
    std::vector<Leaf>& nodes;
    void operator()(const Identity&) const {}
    void operator()(const ir::expr::Expr& e) const { nodes.push_back({counter++, &e}); }
    void operator()(const Compose& c) const {
      std::vector<Leaf> fed;
      collect(*c.first, counter, fed);
      collect(*c.second, counter, nodes);
      nodes.insert(nodes.end(), fed.begin(), fed.end());
    }
    void both(const Component& first, const Component& second) const {
      collect(first, counter, nodes);
      collect(second, counter, nodes);
    }
    void operator()(const Chain& c) const { both(*c.first, *c.second); }
    void operator()(const Fanout& c) const { both(*c.first, *c.second); }
    void operator()(const Pair& c) const { both(*c.first, *c.second); }
    void operator()(const Swap& s) const { collect(*s.inner, counter, nodes); }
    void operator()(const BindInput& b) const { collect(*b.inner, counter, nodes); }
  };
  std::visit(Visitor{counter, nodes}, component.node);
}

std::string letter(char32_t axis) {
  // validate_component_inner accepted only the letters a to z.
  return std::string(1, static_cast<char>(axis));
}

Outcome<void> check_expr(const Leaf& leaf) {
  const auto& inputs = leaf.expr->inputs;
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    for (std::size_t k = 1; k < inputs[j].size(); ++k) {
      if (std::find(inputs[j].begin(), inputs[j].begin() + static_cast<std::ptrdiff_t>(k),
                    inputs[j][k]) == inputs[j].begin() + static_cast<std::ptrdiff_t>(k))
        continue;
      return std::unexpected(
          fmt::format("expr {}: input {} repeats axis `{}`", leaf.number, j, letter(inputs[j][k])));
    }
  }
  for (const auto& split : leaf.expr->splits) {
    std::size_t product = 1;
    for (std::size_t factor : split.factors) {
      if (factor == 0)
        return std::unexpected(
            fmt::format("expr {}: split factor of `{}` is 0", leaf.number, letter(split.axis)));
      if (product > kMaxSplitProduct / factor) {
        return std::unexpected(
            fmt::format("expr {}: split factors of `{}` multiply to more than {}", leaf.number,
                        letter(split.axis), kMaxSplitProduct));
      }
      product *= factor;
    }
  }
  return {};
}

// The first expression, in expression order, that reads each program input,
// with the rank it reads it at.
struct Reader {
  std::size_t expr = 0;
  std::size_t rank = 0;
};

std::vector<std::optional<Reader>> first_readers(const ir::node::NodeGraph& graph,
                                                 const std::vector<Leaf>& leaves,
                                                 const std::vector<std::size_t>& by_number) {
  std::vector<std::optional<Reader>> readers(graph.inputs.size());
  for (std::size_t node : by_number) {
    const auto& n = graph.nodes[node];
    for (std::size_t j = 0; j < n.inputs.size(); ++j) {
      const auto* input = std::get_if<InputSource>(&n.inputs[j]);
      if (input == nullptr || readers[input->index]) continue;
      readers[input->index] = Reader{leaves[node].number, n.value.inputs[j].size()};
    }
  }
  return readers;
}

Outcome<void> check_ranks(const ir::node::NodeGraph& graph, const std::vector<Leaf>& leaves) {
  std::vector<std::size_t> by_number(leaves.size());
  for (std::size_t node = 0; node < leaves.size(); ++node) by_number[leaves[node].number] = node;
  const auto readers = first_readers(graph, leaves, by_number);
  for (std::size_t e = 0; e < by_number.size(); ++e) {
    const auto& n = graph.nodes[by_number[e]];
    for (std::size_t j = 0; j < n.inputs.size(); ++j) {
      const std::size_t rank = n.value.inputs[j].size();
      if (const auto* from = std::get_if<NodeSource>(&n.inputs[j])) {
        const std::size_t fed = graph.nodes[from->node].value.output.size();
        if (fed == rank) continue;
        return std::unexpected(fmt::format(
            "expr {}: input {} has rank {} but is fed by the output of expr {}, which has rank {}",
            e, j, rank, leaves[from->node].number, fed));
      }
      const auto& input = std::get<InputSource>(n.inputs[j]);
      const Reader& first = *readers[input.index];
      if (first.rank == rank) continue;
      return std::unexpected(fmt::format(
          "expr {}: input {} has rank {} but is program input {}, which expr {} reads at rank {}",
          e, j, rank, input.index, first.expr, first.rank));
    }
  }
  return {};
}

// The split factors `expr` gives `axis`, empty when it splits it not.
std::vector<std::size_t> factors_of(const ir::expr::Expr& expr, char32_t axis) {
  for (const auto& split : expr.splits)
    if (split.axis == axis) return split.factors;
  return {};
}

// "expr 0 splits `j` as `j:4`", or "expr 0 does not split `j`".
std::string split_phrase(std::size_t number, char32_t axis,
                         const std::vector<std::size_t>& factors) {
  if (factors.empty()) return fmt::format("expr {} does not split `{}`", number, letter(axis));
  std::string text = letter(axis);
  for (std::size_t f : factors) text += fmt::format(":{}", f);
  return fmt::format("expr {} splits `{}` as `{}`", number, letter(axis), text);
}

// Input `k` of expression `e` is computed inside its loops: something must
// produce it, and each of its dimensions must be split by the producer as
// the consumer splits the letter it reads it by, level for level, so that
// the two loop nests can share those loops.
Outcome<void> check_computed_input(const ir::node::NodeGraph& graph,
                                   const std::vector<Leaf>& leaves, std::size_t node,
                                   std::size_t k) {
  const std::size_t e = leaves[node].number;
  const auto& source = graph.nodes[node].inputs[k];
  const Outcome<std::size_t> produced = std::visit(
      overloaded{
          [&](const InputSource& input) -> Outcome<std::size_t> {
            return std::unexpected(fmt::format(
                "expr {}: input {} is computed inside its loops (`{}` in its order), but it is "
                "program input {}, which no expression produces",
                e, k, k, input.index));
          },
          [](const NodeSource& from) -> Outcome<std::size_t> { return from.node; },
      },
      source);
  if (!produced) return std::unexpected(produced.error());
  const std::size_t producer = *produced;
  const ir::expr::Expr& consumer_expr = *leaves[node].expr;
  const ir::expr::Expr& producer_expr = *leaves[producer].expr;
  const auto& read = consumer_expr.inputs[k];
  // check_ranks has made the producer's output as long as the pattern read.
  for (std::size_t d = 0; d < read.size(); ++d) {
    const char32_t p = producer_expr.output[d];
    const auto fp = factors_of(producer_expr, p);
    const auto fc = factors_of(consumer_expr, read[d]);
    if (fp == fc) continue;
    return std::unexpected(fmt::format(
        "expr {}: input {} is computed inside its loops, but {} and {}; give both the same split",
        e, k, split_phrase(leaves[producer].number, p, fp), split_phrase(e, read[d], fc)));
  }
  return {};
}

Outcome<void> check_computed_inputs(const ir::node::NodeGraph& graph,
                                    const std::vector<Leaf>& leaves) {
  std::vector<std::size_t> by_number(leaves.size());
  for (std::size_t node = 0; node < leaves.size(); ++node) by_number[leaves[node].number] = node;
  for (std::size_t node : by_number) {
    for (const auto& item : leaves[node].expr->order) {
      const auto* compute = std::get_if<ir::expr::Compute>(&item);
      if (compute == nullptr) continue;
      if (auto ok = check_computed_input(graph, leaves, node, compute->operand); !ok) return ok;
    }
  }
  return {};
}

// Node inputs name earlier nodes only, so one pass in node order finds the
// longest run of expressions feeding one another that ends at each.
Outcome<void> check_runs(const ir::node::NodeGraph& graph, const std::vector<Leaf>& leaves) {
  std::vector<std::size_t> run(graph.nodes.size(), 1);
  for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
    for (const auto& source : graph.nodes[n].inputs) {
      if (const auto* from = std::get_if<NodeSource>(&source))
        run[n] = std::max(run[n], run[from->node] + 1);
    }
    if (run[n] <= kMaxExpressionRun) continue;
    return std::unexpected(fmt::format(
        "expr {}: more than {} expressions feed one another in a row up to this one; compile "
        "the program in parts of at most {} and run them one after the other",
        leaves[n].number, kMaxExpressionRun, kMaxExpressionRun));
  }
  return {};
}

// The loop order of `expr` as written, or the default one (the output's
// letters, then the other letters in order of first appearance, each with
// its levels), as text: "i k j j'". With `until`, only the loops written
// before that compute directive.
// `rename` maps letters to the letters written in their place.
std::string order_text(const ir::expr::Expr& expr, std::optional<std::size_t> until,
                       const std::vector<std::pair<char32_t, char32_t>>& rename = {}) {
  std::vector<std::string> parts;
  auto add = [&](char32_t axis, std::size_t primes) {
    for (const auto& [from, to] : rename) {
      if (from != axis) continue;
      axis = to;
      break;
    }
    parts.push_back(letter(axis) + std::string(primes, '\''));
  };
  if (expr.order.empty()) {
    std::vector<char32_t> letters(expr.output.begin(), expr.output.end());
    for (const auto& pattern : expr.inputs)
      for (char32_t a : pattern)
        if (std::find(letters.begin(), letters.end(), a) == letters.end()) letters.push_back(a);
    for (char32_t a : letters)
      for (std::size_t level = 0; level <= factors_of(expr, a).size(); ++level) add(a, level);
  }
  for (const auto& item : expr.order) {
    const bool stop = std::visit(
        overloaded{
            [&](const ir::expr::AxisPart& part) {
              add(part.axis, part.primes);
              return false;
            },
            [&](const ir::expr::Compute& compute) { return until && compute.operand == *until; },
            [](const ir::expr::OutputInit&) { return false; },
        },
        item);
    if (stop) break;
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace

std::vector<std::size_t> expression_numbers(const Component& component) {
  std::size_t counter = 0;
  std::vector<Leaf> leaves;
  collect(component, counter, leaves);
  std::vector<std::size_t> numbers;
  numbers.reserve(leaves.size());
  for (const Leaf& leaf : leaves) numbers.push_back(leaf.number);
  return numbers;
}

std::string fused_order_message(const Component& component, const ir::node::NodeGraph& graph,
                                std::size_t consumer, std::size_t operand) {
  std::size_t counter = 0;
  std::vector<Leaf> leaves;
  collect(component, counter, leaves);
  // check_wiring has seen that a node produces this input.
  const std::size_t producer = std::get<NodeSource>(graph.nodes[consumer].inputs[operand]).node;
  const Leaf& c = leaves[consumer];
  const Leaf& p = leaves[producer];
  // The producer's output letters are the consumer's input letters, by
  // position; its loops are shown in the consumer's letters.
  std::vector<std::pair<char32_t, char32_t>> rename;
  const auto& read = c.expr->inputs[operand];
  for (std::size_t d = 0; d < read.size(); ++d) rename.emplace_back(p.expr->output[d], read[d]);
  const std::string own = order_text(*p.expr, std::nullopt);
  const std::string shown = order_text(*p.expr, std::nullopt, rename);
  return fmt::format(
      "expr {}: input {} is computed inside its loops `{}`, but expr {}, which produces it, runs "
      "the loops they share in another order: `{}`{}; write its order to run them as expr {} "
      "does",
      c.number, operand, order_text(*c.expr, operand), p.number, shown,
      shown == own ? "" : fmt::format(" (`{}` in its own letters)", own), c.number);
}

Outcome<void> check_wiring(const Component& component, const ir::node::NodeGraph& graph) {
  std::size_t counter = 0;
  std::vector<Leaf> leaves;
  collect(component, counter, leaves);
  // The graph has one node per expression, in this order; anything else is
  // a defect of the lowering.
  if (leaves.size() != graph.nodes.size()) std::abort();
  for (const Leaf& leaf : leaves)
    if (auto ok = check_expr(leaf); !ok) return ok;
  if (auto ok = check_ranks(graph, leaves); !ok) return ok;
  if (auto ok = check_computed_inputs(graph, leaves); !ok) return ok;
  return check_runs(graph, leaves);
}

}  // namespace compiler::check::wiring
