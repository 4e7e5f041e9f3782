// The automatic scheduler: a coordinate search over loop orders and compute
// directives, guided by an estimate of the work and memory traffic of each
// candidate, where every candidate kept has been lowered through the
// pipeline.
//
// Cost model. Every index is assumed to have the same extent (kExtent), so
// the model compares the shape of loop nests, not sizes. The cost of a
// program is the sum, over every loop nest that runs (each materialised
// expression once; each expression computed inside a consumer's loops once
// per iteration of the enclosing consumer loops it does not run in step
// with), of its iterations times its cost per iteration:
//   - the operator: cheap arithmetic and comparisons 0.25, division and
//     max/min 1 (a library call each), exp/pow/log 12;
//   - each memory access, judged by the innermost loop running at that point:
//     a tensor that does not vary with it stays in a register (0.05); one
//     whose last dimension it walks is read or written with unit stride (1);
//     any other is strided (8: a cache line for one element);
//   - a reduction whose output does not vary with the innermost loop
//     accumulates in a register (0.05);
//   - a value computed inside the consumer's loops is handed over in a tile:
//     a scalar costs as a register, a tile of up to 4096 elements 0.1 (it
//     stays in the cache), a larger one as memory, judged as above;
// plus, for every intermediate tensor that is materialised and every large
// tile, its size once more (allocation and first touch). So fusing a producer into its
// consumer's loops is worth it when it saves the round trip through memory
// and does not repeat expensive work many times over, and among loop orders
// the one that walks the largest operands with unit stride wins.
//
// Search. Starting from the program as written, each unscheduled expression
// in turn (consumers before producers, a few sweeps) tries every loop order
// of its indexes with every compute site for each operand another
// expression produces; a producer computed inside a consumer has its loop
// order pulled into step with the consumer's enclosing loops, which the
// stage lowering requires. Candidates cheaper than the current program are
// lowered, cheapest first, and the first that lowers is kept. A budget of
// candidates costed and lowered bounds the whole search.
#include "schedule/auto.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ir/node.h"
#include "pipeline.h"

namespace compiler::schedule {
namespace {

using ir::component::Component;
using ir::expr::Expr;
using ir::node::Index;
using ir::node::LoopLevel;
using ir::node::MultiIndex;
using ir::node::Node;
using ir::node::NodeGraph;
using ir::node::Site;
using Clock = std::chrono::steady_clock;

constexpr double kExtent = 1024;
constexpr double kRegister = 0.05;
constexpr double kUnit = 1;
constexpr double kStrided = 8;
constexpr double kTile = 0.1;
// Tiles up to this many elements stay in the cache.
constexpr double kCachedTile = 4096;
constexpr double kInvalid = -1;
// Loop orders tried per expression: all permutations up to five indexes.
constexpr std::size_t kMaxPermutedRank = 5;
// A followed producer's own loops are permuted up to this many.
constexpr std::size_t kMaxFollowed = 3;
// Candidates lowered per expression and sweep, and sweeps at most.
constexpr std::size_t kLowersPerStep = 6;
constexpr int kSweeps = 3;
// Loop nests one estimate may visit (copies inside copies multiply).
constexpr std::size_t kMaxInstances = 4096;

// ------------------------------------------------------------ the leaves

// Expr leaves in the order the graph lowering numbers its nodes: a Compose
// lowers its second part first, every other combinator its first.
struct Leaves {
  std::vector<Expr*>& out;
  void walk(Component& c) const { std::visit(*this, c.node); }
  void operator()(ir::component::Identity&) const {}
  void operator()(Expr& e) const { out.push_back(&e); }
  void operator()(ir::component::Compose& c) const {
    walk(*c.second);
    walk(*c.first);
  }
  void operator()(ir::component::Chain& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Fanout& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Pair& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Swap& s) const { walk(*s.inner); }
  void operator()(ir::component::BindInput& b) const { walk(*b.inner); }
};

std::vector<Expr*> leaves_of(Component& c) {
  std::vector<Expr*> out;
  Leaves{out}.walk(c);
  return out;
}

bool scheduled(const Expr& e) {
  return !e.splits.empty() || !e.order.empty();
}

// The expression's letters numbered as the node lowering numbers them:
// output letters first, then the letters only the inputs use.
std::vector<char32_t> letter_table(const Expr& e) {
  std::vector<char32_t> out;
  auto add = [&](const ir::expr::Pattern& p) {
    for (char32_t c : p)
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  add(e.output);
  for (const auto& p : e.inputs) add(p);
  return out;
}

// ------------------------------------------------------------ the plan

// One expression's schedule in node terms.
struct Choice {
  std::vector<LoopLevel> order;
  std::vector<std::optional<Site>> compute;
  bool operator==(const Choice&) const = default;
};
using Plan = std::vector<Choice>;

std::optional<std::size_t> producer_of(const NodeGraph& g, std::size_t n, std::size_t j) {
  if (const auto* s = std::get_if<ir::graph::NodeSource>(&g.nodes[n].inputs[j])) return s->node;
  return std::nullopt;
}

std::optional<std::size_t> position(const std::vector<LoopLevel>& order, LoopLevel l) {
  auto it = std::find(order.begin(), order.end(), l);
  if (it == order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order.begin());
}

// How many loops of the consumer's order enclose a copy at `site`.
std::optional<std::size_t> prefix_end(const std::vector<LoopLevel>& order, const Site& site) {
  if (std::holds_alternative<ir::node::Root>(site)) return 0;
  auto p = position(order, std::get<ir::node::At>(site).level);
  if (!p) return std::nullopt;
  return *p + 1;
}

double loop_extent(const Node& node, LoopLevel l) {
  const auto& factors = node.splits[l.index];
  if (factors.empty()) return kExtent;
  if (l.level == 0) {
    double product = 1;
    for (std::size_t f : factors) product *= static_cast<double>(std::max<std::size_t>(f, 1));
    return std::max(1.0, kExtent / product);
  }
  return static_cast<double>(std::max<std::size_t>(factors[l.level - 1], 1));
}

// Whether level `level` of producer index `pi` and of consumer index `ci`
// have the same extent kind (unsplit, base of equal splits, equal factor).
bool same_kind(const Node& p, Index pi, const Node& c, Index ci, std::size_t level) {
  const auto& a = p.splits[pi];
  const auto& b = c.splits[ci];
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (level == 0) return a == b;
  return level <= a.size() && level <= b.size() && a[level - 1] == b[level - 1];
}

bool contains(const MultiIndex& m, Index x) {
  return std::find(m.begin(), m.end(), x) != m.end();
}

// For each loop of the producer's order, the position in the consumer's
// order of the loop it runs in step with when the producer is computed
// inside the consumer for operand j, as the stage lowering aligns them:
// output dimensions pair by position, level by level; a reduced index pairs
// with the one unaligned consumer loop of the same index number and extent.
// None when the stage lowering would refuse the pairing.
using Alignment = std::vector<std::optional<std::size_t>>;
std::optional<Alignment> align(const Node& p, const Choice& pc, const Node& c, const Choice& cc,
                               std::size_t j) {
  const MultiIndex& operand = c.inputs[j];
  if (operand.size() != p.output.size()) return std::nullopt;
  Alignment out(pc.order.size());
  std::vector<bool> taken(cc.order.size(), false);
  for (std::size_t d = 0; d < operand.size(); ++d) {
    const Index pi = p.output[d], ci = operand[d];
    if (p.splits[pi].size() != c.splits[ci].size()) return std::nullopt;
    for (std::size_t level = 0; level <= p.splits[pi].size(); ++level) {
      if (!same_kind(p, pi, c, ci, level)) return std::nullopt;
      auto k = position(pc.order, {pi, level});
      auto q = position(cc.order, {ci, level});
      if (!k || !q) return std::nullopt;
      out[*k] = q;
      taken[*q] = true;
    }
  }
  for (std::size_t k = 0; k < pc.order.size(); ++k) {
    const LoopLevel l = pc.order[k];
    if (contains(p.output, l.index) || out[k]) continue;
    std::optional<std::size_t> found;
    for (std::size_t q = 0; q < cc.order.size(); ++q) {
      const LoopLevel m = cc.order[q];
      if (taken[q] || m.index != l.index || m.level != l.level) continue;
      if (!same_kind(p, l.index, c, m.index, l.level)) continue;
      if (found) return std::nullopt;
      found = q;
    }
    if (found) {
      out[k] = found;
      taken[*found] = true;
    }
  }
  return out;
}

// ------------------------------------------------------------ the cost

double op_cost(ir::common::Op op) {
  using ir::common::Op;
  switch (op) {
    case Op::Div:
    case Op::Max:
    case Op::Min:
      return 1;
    case Op::Pow:
    case Op::Log:
      return 12;
    default:
      return 0.25;
  }
}

bool is_reduction(const Node& node) {
  for (Index x = 0; x < node.rank; ++x)
    if (!contains(node.output, x)) return true;
  return false;
}

// The cost of touching a tensor indexed by `pattern` once per iteration,
// where `inner` is the innermost loop running.
double access(const Node& node, const MultiIndex& pattern, std::optional<LoopLevel> inner) {
  if (!inner || !contains(pattern, inner->index)) return kRegister;
  if (pattern.back() != inner->index) return kStrided;
  return inner->level == node.splits[inner->index].size() ? kUnit : kStrided / 2;
}

// A producer computed inside a consumer's loops: how its copy runs.
struct Copy {
  std::size_t producer = 0;
  std::vector<double> enclosing;               // extents of the loops around it
  std::vector<std::optional<std::size_t>> at;  // per loop: the enclosing loop it runs as
  double tile = 1;                             // elements of the tile it hands over
  MultiIndex produced;                         // the tile's indexes, in producer numbering
  MultiIndex consumed;                         // and in consumer numbering
};

// The cost of touching a tile of `elements` once per iteration: a scalar
// stays in a register, a small tile in the cache, a large one is memory.
double tile_access(const Node& node, const MultiIndex& pattern, double elements,
                   std::optional<LoopLevel> inner) {
  if (elements <= 1) return kRegister;
  if (elements <= kCachedTile) return kTile;
  return pattern.empty() ? kRegister : access(node, pattern, inner);
}

// One loop nest's reads of a tensor in memory.
struct Read {
  ir::graph::Source source;
  double elements = 0;
  double cost = 0;     // per element
  bool local = false;  // a cache-sized slice per iteration of an enclosing loop
};

double product(const std::vector<double>& extents) {
  double p = 1;
  for (double e : extents) p *= e;
  return p;
}

struct Estimate {
  const NodeGraph& graph;
  const Plan& plan;
  double total = 0;
  bool valid = true;
  std::size_t instances = 0;
  std::vector<Read> reads;  // of the kernel being estimated

  Estimate(const NodeGraph& g, const Plan& p) : graph(g), plan(p) {}

  // One materialised expression's kernel: its nest and the copies inside.
  // A tensor that two nests of the kernel read, one of them a slice per
  // iteration of an enclosing loop small enough for the cache, comes from
  // memory once: the other reads find it in the cache.
  void kernel(std::size_t n) {
    reads.clear();
    instance(n, {}, std::vector<std::optional<std::size_t>>(plan[n].order.size()), nullptr);
    for (std::size_t r = 0; r < reads.size(); ++r) {
      bool shared = false, local = reads[r].local, first = true;
      for (std::size_t q = 0; q < reads.size(); ++q) {
        if (q == r || reads[q].source != reads[r].source) continue;
        shared = true;
        local = local || reads[q].local;
        if (q < r && reads[q].cost >= kUnit) first = false;
      }
      const bool cached = shared && local && !first && reads[r].cost >= kUnit;
      total += reads[r].elements * (cached ? kTile : reads[r].cost);
    }
  }

  // One run of node n's loop nest inside `enclosing` loops; `at` names, for
  // each loop of its order, the enclosing loop it runs as, if any. `tile` is
  // the copy it runs as, or none for a materialised expression.
  void instance(std::size_t n, const std::vector<double>& enclosing,
                const std::vector<std::optional<std::size_t>>& at, const Copy* tile) {
    if (!valid || ++instances > kMaxInstances) {
      valid = false;
      return;
    }
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    std::vector<double> stack = enclosing;
    std::vector<std::size_t> pos(ch.order.size());
    std::optional<LoopLevel> inner;
    for (std::size_t k = 0; k < ch.order.size(); ++k) {
      if (at[k]) {
        pos[k] = *at[k];
        continue;
      }
      stack.push_back(loop_extent(node, ch.order[k]));
      pos[k] = stack.size() - 1;
      inner = ch.order[k];
    }
    for (std::size_t k = 0; k < ch.order.size() && !inner && !enclosing.empty(); ++k)
      if (at[k] == enclosing.size() - 1) inner = ch.order[k];
    const double iterations = product(stack);
    std::vector<std::optional<Copy>> copies(node.inputs.size());
    for (std::size_t j = 0; j < node.inputs.size() && valid; ++j)
      if (ch.compute[j]) copies[j] = copy(n, j, enclosing.size(), stack, pos);
    if (!valid) return;
    double per = op_cost(node.op);
    if (tile != nullptr)
      per += tile_access(node, tile->produced, tile->tile, inner);
    else if (is_reduction(node) && !(inner && contains(node.output, inner->index)))
      per += kRegister;
    else
      per += access(node, node.output, inner);
    for (std::size_t j = 0; j < node.inputs.size(); ++j) {
      if (copies[j]) {
        per += tile_access(node, copies[j]->consumed, copies[j]->tile, inner);
        continue;
      }
      double slice = 1;
      for (std::size_t k = 0; k < ch.order.size(); ++k)
        if (!at[k] && contains(node.inputs[j], ch.order[k].index))
          slice *= loop_extent(node, ch.order[k]);
      reads.push_back({graph.nodes[n].inputs[j], iterations, access(node, node.inputs[j], inner),
                       !enclosing.empty() && slice <= kCachedTile});
    }
    total += iterations * per;
    for (auto& c : copies) {
      if (!c || !valid) continue;
      if (c->tile > kCachedTile) total += c->tile;
      instance(c->producer, c->enclosing, c->at, &*c);
    }
  }

  // How operand j of node n, computed inside n's loops, runs. `outer` loops
  // of `stack` enclose n; `pos` places n's loops in the stack.
  std::optional<Copy> copy(std::size_t n, std::size_t j, std::size_t outer,
                           const std::vector<double>& stack, const std::vector<std::size_t>& pos) {
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    auto p = producer_of(graph, n, j);
    auto end = p ? prefix_end(ch.order, *ch.compute[j]) : std::nullopt;
    auto al = end ? align(graph.nodes[*p].value, plan[*p], node, ch, j) : std::nullopt;
    if (!al) {
      valid = false;
      return std::nullopt;
    }
    const Node& pnode = graph.nodes[*p].value;
    const Choice& pc = plan[*p];
    // The copy sits inside every loop of the prefix: the enclosing loops up
    // to the innermost of them (hoisted out of any others).
    std::size_t depth = *end == 0 ? outer : 0;
    for (std::size_t q = 0; q < *end; ++q) depth = std::max(depth, pos[q] + 1);
    Copy out{*p,
             {stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(depth)},
             std::vector<std::optional<std::size_t>>(al->size()),
             1,
             {},
             {}};
    std::optional<std::size_t> last;
    for (std::size_t k = 0; k < al->size(); ++k) {
      if (!(*al)[k] || *(*al)[k] >= *end) continue;
      if (last && *(*al)[k] < *last) {
        valid = false;  // the copy would reorder loops it shares
        return std::nullopt;
      }
      last = (*al)[k];
      out.at[k] = pos[*(*al)[k]];
    }
    for (std::size_t k = 0; k < al->size(); ++k)
      if (!out.at[k] && contains(pnode.output, pc.order[k].index))
        out.tile *= loop_extent(pnode, pc.order[k]);
    for (std::size_t d = 0; d < pnode.output.size(); ++d) {
      bool fixed = true;
      for (std::size_t k = 0; k < al->size(); ++k)
        if (pc.order[k].index == pnode.output[d] && !out.at[k]) fixed = false;
      if (fixed) continue;
      out.produced.push_back(pnode.output[d]);
      out.consumed.push_back(node.inputs[j][d]);
    }
    return out;
  }
};

double output_size(const Node& node) {
  double s = 1;
  for (std::size_t d = 0; d < node.output.size(); ++d) s *= kExtent;
  return s;
}

// The estimated cost of the whole program, or kInvalid when the model sees
// that the stage lowering would refuse it.
double estimate(const NodeGraph& g, const Plan& plan, const std::vector<bool>& is_output) {
  std::vector<bool> materialized = is_output;
  for (std::size_t n = 0; n < g.nodes.size(); ++n)
    for (std::size_t j = 0; j < g.nodes[n].inputs.size(); ++j)
      if (auto p = producer_of(g, n, j); p && !plan[n].compute[j]) materialized[*p] = true;
  Estimate e(g, plan);
  for (std::size_t n = 0; n < g.nodes.size() && e.valid; ++n) {
    if (!materialized[n]) continue;
    e.kernel(n);
    if (!is_output[n]) e.total += output_size(g.nodes[n].value);
  }
  return e.valid ? e.total : kInvalid;
}

// ------------------------------------------------------------ the search

struct Search {
  const NodeGraph& graph;
  std::vector<bool> is_output;
  std::vector<bool> free;
  Plan initial;
  const Component& source;
  const AutoOptions& options;
  AutoReport& report;

  bool out_of_time() const {
    return report.costed >= options.max_costed || report.lowered >= options.max_lowered;
  }

  // The component with the plan's schedules written into the expressions
  // whose choice differs from the one they were written with.
  Component write(const Plan& plan) const {
    Component out = source;
    auto leaves = leaves_of(out);
    for (std::size_t n = 0; n < leaves.size(); ++n) {
      if (!free[n] || plan[n] == initial[n]) continue;
      Expr& e = *leaves[n];
      const auto letters = letter_table(e);
      const Choice& ch = plan[n];
      auto computes_at = [&](const std::optional<LoopLevel>& l) {
        for (std::size_t j = 0; j < ch.compute.size(); ++j) {
          if (!ch.compute[j]) continue;
          const auto* at = std::get_if<ir::node::At>(&*ch.compute[j]);
          if (l ? at != nullptr && at->level == *l : at == nullptr)
            e.order.emplace_back(ir::expr::Compute{static_cast<std::uint8_t>(j)});
        }
      };
      computes_at(std::nullopt);
      for (LoopLevel l : ch.order) {
        e.order.emplace_back(ir::expr::AxisPart{l.level, letters[l.index]});
        computes_at(l);
      }
    }
    return out;
  }

  bool lowers(const Component& c) {
    ++report.lowered;
    return pipeline::lower_for(c, options.cuda ? pipeline::Target::Cuda : pipeline::Target::Cpu)
        .has_value();
  }

  // Pulls a free producer's loops that run in step with the consumer's
  // enclosing loops to the front of its order, in the consumer's order; its
  // other loops take the order, among their permutations, that the model
  // finds cheapest, and a compute site of its own that was at its innermost
  // loop moves to the new innermost loop.
  void follow(Plan& plan, std::size_t n, std::size_t j) {
    auto p = producer_of(graph, n, j);
    if (!p || !free[*p]) return;
    const Node& c = graph.nodes[n].value;
    auto al = align(graph.nodes[*p].value, plan[*p], c, plan[n], j);
    auto end = prefix_end(plan[n].order, *plan[n].compute[j]);
    if (!al || !end) return;
    std::vector<std::pair<std::size_t, LoopLevel>> pulled;
    std::vector<LoopLevel> rest;
    for (std::size_t k = 0; k < al->size(); ++k) {
      const LoopLevel l = plan[*p].order[k];
      if ((*al)[k] && *(*al)[k] < *end)
        pulled.emplace_back(*(*al)[k], l);
      else
        rest.push_back(l);
    }
    std::sort(pulled.begin(), pulled.end());
    std::vector<LoopLevel> front;
    for (const auto& [q, l] : pulled) front.push_back(l);
    const bool nested = !plan[*p].order.empty();
    const LoopLevel innermost = nested ? plan[*p].order.back() : LoopLevel{};
    std::sort(rest.begin(), rest.end());
    Choice best = plan[*p];
    double best_cost = kInvalid;
    do {
      Choice trial = plan[*p];
      trial.order = front;
      trial.order.insert(trial.order.end(), rest.begin(), rest.end());
      for (auto& site : trial.compute) {
        const auto* at = site ? std::get_if<ir::node::At>(&*site) : nullptr;
        if (at != nullptr && nested && at->level == innermost)
          site = Site{ir::node::At{trial.order.back()}};
      }
      std::swap(plan[*p], trial);
      ++report.costed;
      const double cost = rest.size() > kMaxFollowed ? 0 : estimate(graph, plan, is_output);
      std::swap(plan[*p], trial);
      if (cost != kInvalid && (best_cost == kInvalid || cost < best_cost)) {
        best = std::move(trial);
        best_cost = cost;
      }
    } while (rest.size() <= kMaxFollowed && std::next_permutation(rest.begin(), rest.end()));
    plan[*p] = std::move(best);
  }

  // The compute sites operand j of node n may take under `order`.
  std::vector<std::optional<Site>> sites(std::size_t n, std::size_t j,
                                         const std::vector<LoopLevel>& order) const {
    std::vector<std::optional<Site>> out{std::nullopt};
    if (!producer_of(graph, n, j)) return out;
    for (LoopLevel l : order) out.emplace_back(Site{ir::node::At{l}});
    return out;
  }

  // Every candidate for node n cheaper than `bound`, with its cost.
  std::vector<std::pair<double, Plan>> candidates(const Plan& plan, std::size_t n, double bound) {
    std::vector<std::pair<double, Plan>> out;
    std::vector<std::vector<LoopLevel>> orders{plan[n].order};
    if (plan[n].order.size() <= kMaxPermutedRank) {
      auto sorted = plan[n].order;
      std::sort(sorted.begin(), sorted.end());
      do {
        if (sorted != plan[n].order) orders.push_back(sorted);
      } while (std::next_permutation(sorted.begin(), sorted.end()));
    }
    const std::size_t operands = plan[n].compute.size();
    for (const auto& order : orders) {
      if (out_of_time()) break;
      std::vector<std::vector<std::optional<Site>>> choices;
      for (std::size_t j = 0; j < operands; ++j) choices.push_back(sites(n, j, order));
      std::vector<std::size_t> pick(operands, 0);
      while (true) {
        Plan next = plan;
        next[n].order = order;
        for (std::size_t j = 0; j < operands; ++j) next[n].compute[j] = choices[j][pick[j]];
        for (std::size_t j = 0; j < operands; ++j)
          if (next[n].compute[j]) follow(next, n, j);
        ++report.costed;
        const double cost = estimate(graph, next, is_output);
        if (cost != kInvalid && cost < bound) out.emplace_back(cost, std::move(next));
        std::size_t j = 0;
        while (j < operands && ++pick[j] == choices[j].size()) pick[j++] = 0;
        if (j == operands) break;
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // Coordinate descent from the plan as written.
  Plan run(double& cost) {
    Plan best = initial;
    for (int sweep = 0; sweep < kSweeps && !out_of_time(); ++sweep) {
      bool improved = false;
      for (std::size_t n = graph.nodes.size(); n-- > 0 && !out_of_time();) {
        if (!free[n]) continue;
        auto found = candidates(best, n, cost * (1 - 1e-9));
        std::size_t tried = 0;
        for (auto& [c, plan] : found) {
          if (tried++ == kLowersPerStep || out_of_time()) break;
          if (!lowers(write(plan))) continue;
          best = std::move(plan);
          cost = c;
          improved = true;
          break;
        }
      }
      if (!improved) break;
    }
    return best;
  }
};

}  // namespace

Component autoschedule(const Component& component, const AutoOptions& options, AutoReport* report) {
  const auto start = Clock::now();
  AutoReport local;
  AutoReport& r = report != nullptr ? *report : local;
  r = AutoReport{};
  auto finish = [&](Component c) {
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return c;
  };
  Component copy = component;
  auto leaves = leaves_of(copy);
  r.expressions = leaves.size();
  std::vector<bool> free;
  for (const Expr* e : leaves) free.push_back(!scheduled(*e));
  r.free = static_cast<std::size_t>(std::count(free.begin(), free.end(), true));
  if (r.free == 0) return finish(component);
  auto graph = pipeline::to_node_graph(component);
  if (!graph || graph->nodes.size() != leaves.size()) return finish(component);
  std::vector<bool> is_output(graph->nodes.size(), false);
  for (const auto& s : graph->outputs)
    if (const auto* ns = std::get_if<ir::graph::NodeSource>(&s)) is_output[ns->node] = true;
  Plan initial;
  for (const auto& node : graph->nodes) initial.push_back({node.value.order, node.value.compute});
  Search search{*graph, is_output, free, initial, component, options, r};
  r.cost_before = estimate(*graph, initial, is_output);
  r.cost_after = r.cost_before;
  if (r.cost_before == kInvalid || !search.lowers(component)) return finish(component);
  double cost = r.cost_before;
  Plan best = search.run(cost);
  r.cost_after = cost;
  return finish(search.write(best));
}

}  // namespace compiler::schedule
