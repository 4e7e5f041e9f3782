#include "check/wiring.h"

#include <fmt/format.h>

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

std::expected<void, std::string> check_expr(const Leaf& leaf) {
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

std::expected<void, std::string> check_ranks(const ir::node::NodeGraph& graph,
                                             const std::vector<Leaf>& leaves) {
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

}  // namespace

std::expected<void, std::string> check_wiring(const Component& component,
                                              const ir::node::NodeGraph& graph) {
  std::size_t counter = 0;
  std::vector<Leaf> leaves;
  collect(component, counter, leaves);
  // The graph has one node per expression, in this order; anything else is
  // a defect of the lowering.
  if (leaves.size() != graph.nodes.size()) std::abort();
  for (const Leaf& leaf : leaves)
    if (auto ok = check_expr(leaf); !ok) return ok;
  return check_ranks(graph, leaves);
}

}  // namespace compiler::check::wiring
